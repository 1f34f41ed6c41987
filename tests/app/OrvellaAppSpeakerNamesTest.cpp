// A speaker's name wherever the library window shows it, through the application object over
// the production application state (a library in a temporary folder): the session's row, the
// inspector, the timeline's lanes, the transcript, the Identify Speakers sheet and the exports,
// for the session open in the viewer and for an older one that is not. Before anyone names the
// voices, after the sheet names them, and after the stored speaker is renamed.
#include "OrvellaAppLibraryFixture.h"
#include "support/TestSession.h"
#include "../core/audio/SpeechFixture.h"

#include "core/config/ConfigurationManager.h"
#include "core/exporting/ExportFormat.h"
#include "core/library/LibrarySession.h"
#include "core/library/LibraryViewModel.h"
#include "core/timeline/SessionSpeakerRegistry.h"
#include "core/timeline/SpeakerTimelineColorToken.h"
#include "library/LibraryContentSlot.h"
#include "speakerlibrary/SpeakerListView.h"
#include "library/LibraryView.h"
#include "sessions/SessionListModel.h"
#include "support/AwaitTask.h"
#include "support/FakeNotificationService.h"
#include "viewer/SessionViewerViewModel.h"
#include "viewer/SessionViewerWindow.h"
#include "viewer/SpeakerTimelineView.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QDBusConnection>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

#include <algorithm>

using namespace orvella;
using namespace orvella::test;

namespace {

// Seeds sessions through the application's own session service, hands a speaker analysis to its
// identification handler, and then compares the names and colours that the window and the exports
// show. The reading helpers flatten what they find into one string, or into a bracketed
// placeholder such as "<no row>", so a test can poll them and a timeout says what was missing.
// Sessions are seeded before the window opens, and a session has to be opened in the viewer before
// its lanes, transcript or registry can be read. Names are entered through the real sheet, which
// is reached by the fake notification service's callback.
const QString myWords = QStringLiteral("Good morning everyone.");
// Neither sentence may end with the other: transcriptSpeakers recognises a line by its ending and
// would otherwise report two cues for it.
const QString theirWords = QStringLiteral("Thanks for having me.");

// The helpers hold no state of their own. They look widgets up afresh on each call, so they can be
// polled while the window rebuilds its content.
class OrvellaAppSpeakerNames : public OrvellaAppConfiguredFixture
{
protected:
    void SetUp() override
    {
        OrvellaAppConfiguredFixture::SetUp();
        // A fatal failure or skip in the base SetUp returns only from that function, so it has to
        // be checked here before the application is started on a half-built fixture.
        if (HasFatalFailure() || IsSkipped())
            return;
        OrvellaAppStart start;
        start.trayAvailable = true;
        // The setting is turned off before the start, and the tests bring the sheet up themselves
        // in nameInTheSheet.
        startConfigured([](core::OrvellaConfiguration &value) { value.general.autoShowSpeakerIdentification = false; }, start);
    }

    // A recorded meeting: the user on the microphone first, then a voice of the call, which
    // the recorder's analysis labels "speaker-2" (the transcript carries no label for it).
    QString recordedSession(const QString &title, int hoursAgo)
    {
        std::shared_ptr<SessionServiceProtocol> store = app->appState()->makeSessionService();
        // Counts back in whole seconds: 26 hours ago is 93,600 seconds before now.
        const QDateTime start = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() - hoursAgo * 3600);
        // The session is created first because its id ties together the saved record, the retained
        // audio and the speaker bundle.
        const QString id = awaitTask(store->createSession(start));
        core::LibrarySession stored;
        stored.id = id;
        stored.title = title;
        stored.startedAt = start;
        stored.duration = 4;
        // Offsets are seconds from the start of the session; an entry at 0.5 gets a timestamp 500
        // ms after it.
        auto entry = [&](int number, core::AudioSource source, double at, double length, const QString &text) {
            core::TranscriptEntry made;
            made.id = number;
            made.timestamp = start.addMSecs(qint64(at * 1000));
            made.start = at;
            made.duration = length;
            made.phase = core::TranscriptEntryPhase::final;
            made.source = source;
            made.text = text;
            return made;
        };
        // The entries span 0.5 to 1.5 and 2.0 to 3.5 seconds, the same spans the voices get below,
        // so each line of transcript falls within one voice's activity.
        awaitTask(store->saveSession(stored, {entry(1, core::AudioSource::microphone, 0.5, 1.0, myWords),
                                              entry(2, core::AudioSource::systemAudio, 2.0, 1.5, theirWords)}));
        // Four seconds to match the stored duration, at 16000 values a second: 64,000 floats, or
        // 256,000 bytes.
        const std::vector<float> silence(16000 * 4, 0.0f);
        // The size is given in bytes, not samples, and QByteArray copies the buffer.
        awaitTask(store->writeRetainedAudio(id, QByteArray(reinterpret_cast<const char *>(silence.data()),
                                                           qsizetype(silence.size() * sizeof(float)))));

        core::SessionSpeakerBundle bundle;
        bundle.sessionId = id;
        bundle.analyzedDuringRecording = true;
        // Records one voice in both halves of the bundle, the speaker data and the activity
        // intervals, under the same label. The two must agree on label, source and times.
        auto voice = [&](const char *label, core::AudioSource source, double from, double to, const QString &text) {
            core::SpeakerSessionData speaker;
            speaker.speakerId = QLatin1String(label);
            speaker.source = source;
            // Both voices carry the same unit-length vector (0.36 + 0.64 = 1), so within a session
            // only the label, the source and the times tell them apart.
            speaker.embedding = {0.6f, 0.8f};
            speaker.totalSpeechDuration = to - from;
            speaker.segments = {{QUuid::createUuid(), from, to, text}};
            bundle.speakerData.append(speaker);
            core::SpeakerActivityInterval interval;
            interval.start = from;
            interval.end = to;
            interval.speakerId = speaker.speakerId;
            interval.source = source;
            bundle.activityIntervals.append(interval);
        };
        voice("speaker-1", core::AudioSource::microphone, 0.5, 1.5, myWords);
        voice("speaker-2", core::AudioSource::systemAudio, 2.0, 3.5, theirWords);
        AppState *state = app->appState();
        EXPECT_TRUE(state->speakerIdentification && state->speakerIdentification->handleSessionEndWithSpeakers);
        // Waiting here means the handler has finished with the analysis before a test opens the
        // window or the sheet.
        awaitTask(state->speakerIdentification->handleSessionEndWithSpeakers(bundle, false));
        settle();
        return id;
    }

    // An imported call of `voices` people taking turns of a second, analysed but not named.
    QString callSession(int voices)
    {
        std::shared_ptr<SessionServiceProtocol> store = app->appState()->makeSessionService();
        const QDateTime start = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() - 3600);
        const QString id = awaitTask(store->createSession(start));
        core::LibrarySession stored;
        stored.id = id;
        stored.title = QStringLiteral("Round table");
        stored.startedAt = start;
        // One second more than there are voices, so the last one fits: with three voices the
        // session lasts 4 seconds and the third stops at 3.3.
        stored.duration = voices + 1;
        // The session is saved without transcript entries; the voices' words exist only in the
        // bundle's segments.
        awaitTask(store->saveSession(stored, {}));
        const std::vector<float> silence(size_t(16000 * (voices + 1)), 0.0f);
        awaitTask(store->writeRetainedAudio(id, QByteArray(reinterpret_cast<const char *>(silence.data()),
                                                           qsizetype(silence.size() * sizeof(float)))));
        core::SessionSpeakerBundle bundle;
        bundle.sessionId = id;
        // Voice i speaks from i - 0.5 to i + 0.3, so voice 1 has 0.5 to 1.3 and voice 2 has 1.5 to
        // 2.3. The 0.2 second gap keeps the turns from overlapping. No source is set, unlike in
        // recordedSession, and the sheet is expected to offer "Speaker 1" here instead of "Me".
        for (int i = 1; i <= voices; ++i) {
            core::SpeakerSessionData speaker;
            speaker.speakerId = QStringLiteral("speaker-%1").arg(i);
            // The second component stays 1 while the first grows, so no two voices point in the
            // same direction.
            speaker.embedding = {float(i), 1.0f};
            speaker.totalSpeechDuration = 0.8;
            speaker.segments = {{QUuid::createUuid(), i - 0.5, i + 0.3, QStringLiteral("words of voice %1").arg(i)}};
            bundle.speakerData.append(speaker);
            core::SpeakerActivityInterval interval;
            interval.start = i - 0.5;
            interval.end = i + 0.3;
            interval.speakerId = speaker.speakerId;
            bundle.activityIntervals.append(interval);
        }
        awaitTask(app->appState()->speakerIdentification->handleSessionEndWithSpeakers(bundle, false));
        settle();
        return id;
    }

    // Null until the library window has been opened, so the tests assert on it before they use the
    // readers below.
    LibraryView *window() const { return app->libraryView(); }

    // Finds the row by session id and not by position, so the order of the list does not matter.
    QString rowSpeakers(const QString &id) const
    {
        auto *list = window()->findChild<QAbstractItemView *>(QStringLiteral("session-list"));
        if (!list || !list->model())
            return QStringLiteral("<no list>");
        for (int row = 0; row < list->model()->rowCount(); ++row) {
            const QModelIndex index = list->model()->index(row, 0);
            if (index.data(SessionListModel::SessionIdRole).toString() == id)
                return index.data(SessionListModel::SpeakerTextRole).toString();
        }
        return QStringLiteral("<no row>");
    }

    // The window can hold more than one viewer content; the visible one is what the user sees.
    // Null when none is shown, which the callers turn into a placeholder or keep waiting on.
    SessionViewerContent *viewer() const
    {
        for (auto *content : window()->findChildren<SessionViewerContent *>()) {
            if (content->isVisible())
                return content;
        }
        return nullptr;
    }

    QString inspectorSpeakers() const
    {
        // Rows that are hidden are skipped, so a leftover inspector row cannot answer for the one
        // on screen.
        for (auto *row : window()->findChildren<QWidget *>(QStringLiteral("session-detail-speakers"))) {
            if (!row->isVisible())
                continue;
            if (auto *value = row->findChild<QLabel *>(QStringLiteral("session-detail-value")))
                return value->text();
        }
        return QStringLiteral("<no inspector>");
    }

    // The lanes top to bottom: each button's title, and its accessible name where it differs.
    QString laneNames() const
    {
        SessionViewerContent *content = viewer();
        if (!content)
            return QStringLiteral("<no viewer>");
        QList<SpeakerTimelineLaneButton *> buttons;
        for (auto *button : content->findChildren<SpeakerTimelineLaneButton *>()) {
            if (button->isVisible())
                buttons.append(button);
        }
        // findChildren follows the object tree, not the layout, so the buttons are put in order by
        // their height on the screen.
        std::sort(buttons.begin(), buttons.end(),
                  [](QWidget *a, QWidget *b) { return a->mapToGlobal(QPoint()).y() < b->mapToGlobal(QPoint()).y(); });
        QStringList names;
        for (auto *button : buttons) {
            QString name = button->title();
            // Differences are appended to the name instead of being checked separately. A plain
            // "Me, Speaker 2" therefore also proves that the accessible names equal the titles and
            // that the help texts contain them.
            if (button->accessibleName() != name)
                name += QStringLiteral(" / ") + button->accessibleName();
            if (!button->help().contains(button->title()))
                name += QStringLiteral(" (help: ") + button->help() + QLatin1Char(')');
            names.append(name);
        }
        return names.join(QStringLiteral(", "));
    }

    // The transcript's speaker cue of each line, in order.
    QString transcriptSpeakers() const
    {
        SessionViewerContent *content = viewer();
        auto *text = content ? content->findChild<QTextEdit *>(QStringLiteral("session-viewer-transcript")) : nullptr;
        if (!text)
            return QStringLiteral("<no transcript>");
        QStringList cues;
        for (const QString &line : text->toPlainText().split(QLatin1Char('\n'))) {
            for (const QString &words : {myWords, theirWords}) {
                // Lines that end in neither sentence, such as blank ones, add nothing to the
                // result.
                if (!line.endsWith(words))
                    continue;
                const QString before = line.left(line.size() - words.size());
                // The cue is whatever stands between the round marker and the spoken words: "● Me
                // Good morning everyone." yields "Me". Text before the marker is dropped.
                const qsizetype marker = before.indexOf(QChar(0x25CF));
                cues.append(marker < 0 ? QStringLiteral("<no marker>") : before.mid(marker + 1).trimmed());
            }
        }
        return cues.join(QStringLiteral(", "));
    }

    // Opens `id` in the viewer as a click on its row does, and waits until its speakers show.
    void open(const QString &id)
    {
        core::LibraryViewModel *model = window()->model();
        // An id the model does not list selects nothing, and the wait below then fails by timing
        // out.
        for (const core::LibrarySession &session : model->sessions()) {
            if (session.id == id)
                model->selectSession(session);
        }
        // The viewer may still show the previous session, so the id is compared as well as the
        // loading state. The registry and at least one lane button must exist too, or the readers
        // could run before there are speakers to read. A failure here returns only from this
        // helper, which is why callers check HasFatalFailure afterwards.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                SessionViewerContent *content = viewer();
                return content && content->sessionId() == id && content->model() && !content->model()->isLoading()
                       && content->model()->speakerRegistry().has_value()
                       && !content->findChildren<SpeakerTimelineLaneButton *>().isEmpty();
            },
            10000))
            << "the viewer shows " << id.toStdString();
    }

    // Gives every format as searchable text. The text formats are decoded as they are, while a PDF
    // takes a detour through a temporary file and pdftotext.
    QString exported(const QString &id, core::ExportFormat format)
    {
        const QByteArray bytes = awaitTask(window()->model()->renderSessionExport(id, format, QStringLiteral("1.0")));
        if (format != core::ExportFormat::pdf)
            return QString::fromUtf8(bytes);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("session.pdf"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return QStringLiteral("<pdf not written>");
        // Closing flushes the data to disk before another process reads the file.
        file.close();
        QProcess text;
        // The final "-" sends the extracted text to standard output, where it is read before the
        // temporary folder is removed at the end of the function.
        text.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), path, QStringLiteral("-")});
        // waitForFinished also returns false when the program could not be started, so that case
        // ends in the same placeholder.
        if (!text.waitForFinished(30000) || text.exitCode() != 0)
            return QStringLiteral("<pdftotext failed>");
        return QString::fromUtf8(text.readAllStandardOutput());
    }

    // Where `name` first stands as words of its own in `text`; -1 when it never does.
    static qsizetype wordAt(const QString &text, const QString &name)
    {
        // The word boundaries keep "Me" from matching inside "Meeting", and escaping keeps any
        // special character in a name literal.
        return text.indexOf(QRegularExpression(QStringLiteral("\\b") + QRegularExpression::escape(name) + QStringLiteral("\\b")));
    }

    // Serves for waiting both ways: non-null once the dialog is visible with its attribution view
    // inside, null again once it is hidden or gone. The window itself may also be absent.
    QDialog *sheet() const
    {
        auto *dialog = window() ? window()->findChild<QDialog *>(QStringLiteral("library-speaker-attribution-sheet")) : nullptr;
        return dialog && dialog->isVisible() && dialog->findChild<QWidget *>(QStringLiteral("speaker-attribution-view")) ? dialog
                                                                                                                      : nullptr;
    }

    // Goes slot by slot, so the titles come out in the order of the card slots and a slot without
    // a title adds nothing.
    QStringList cardTitles(QDialog *dialog) const
    {
        QStringList titles;
        for (auto *slot : dialog->findChildren<QWidget *>(QStringLiteral("speaker-card-slot"))) {
            for (auto *title : slot->findChildren<QLabel *>(QStringLiteral("speaker-card-title")))
                titles.append(title->text());
        }
        return titles;
    }

    // Names voices in the sheet the notification's click opens, as the user does: types each
    // name into its card's field and saves.
    void nameInTheSheet(const QString &id, const QList<QPair<QString, QString>> &names, const QStringList &titles)
    {
        // The application installs this callback on the notification service; calling it stands in
        // for the user's click.
        ASSERT_TRUE(notifications->onIdentifySpeakers);
        notifications->onIdentifySpeakers(id);
        ASSERT_TRUE(QTest::qWaitFor([&] { return sheet() != nullptr; }, 10000)) << "the sheet of " << id.toStdString();
        QDialog *dialog = sheet();
        settle();
        EXPECT_EQ(cardTitles(dialog), titles) << "the sheet of " << id.toStdString();
        for (const auto &[voice, name] : names) {
            // Cards are found by the analysis label, not by the title shown: "speaker-2" leads to
            // "speaker-card-speaker-2".
            auto *card = dialog->findChild<QWidget *>(QStringLiteral("speaker-card-") + voice);
            ASSERT_NE(card, nullptr) << voice.toStdString();
            auto *field = card->findChild<QLineEdit *>(QStringLiteral("speaker-card-name"));
            ASSERT_NE(field, nullptr);
            field->setFocus();
            // Key events make the field report edits as it does for a user, which setting its text
            // directly would not do.
            QTest::keyClicks(field, name);
        }
        auto *save = dialog->findChild<QAbstractButton *>(QStringLiteral("speaker-attribution-save"));
        ASSERT_NE(save, nullptr);
        // The button may become enabled some time after the last key, and clicking a disabled
        // button does nothing.
        ASSERT_TRUE(QTest::qWaitFor([&] { return save->isEnabled(); }, 5000));
        save->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return sheet() == nullptr; }, 10000)) << "the names are saved";
        // A closed sheet is not enough: the session must also leave the list of those needing
        // identification, so that what the caller reads next comes after the save took effect.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !app->appState()->sessionsNeedingSpeakerIdentification().contains(id); }, 10000));
    }

};

} // namespace

TEST_F(OrvellaAppSpeakerNames, EveryPlaceNamesTheSpeakersAlikeBeforeAndAfterNamingAndAfterARename)
{
    // Checked before anything is built, since the PDF part of every stage depends on the tool.
    if (!orvella::testing::hasCommand(QStringLiteral("pdftotext")))
        ORVELLA_MISSING_SERVICE() << "pdftotext (poppler-utils) reads the PDF export";
    // Both sessions are stored before the window opens; 26 hours and 1 hour ago set them well
    // apart in time.
    const QString older = recordedSession(QStringLiteral("Standup"), 26);
    const QString newer = recordedSession(QStringLiteral("Planning"), 1);
    app->openLibraryWindow();
    ASSERT_NE(window(), nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window()->model()->filteredSessions().size() == 2; }, 10000));

    // Each place for each session, the session open in the viewer or not: `names` in the order
    // the voices are first heard, none of `never` anywhere.
    // The transcript's cue shortens a stored speaker's first name to its initial ("B Moreno").
    const auto check = [&](const QString &stage, const QStringList &names, const QStringList &never, const QStringList &cues) {
        const QString listed = names.join(QStringLiteral(", "));
        // Each session takes a turn as the open one, so the row of the other is read both for the
        // newer and for the older.
        for (const QString &shown : {newer, older}) {
            SCOPED_TRACE((stage + QStringLiteral(", open: ") + (shown == newer ? QStringLiteral("newer") : QStringLiteral("older"))).toStdString());
            open(shown);
            // Returning leaves only the lambda, so the test body repeats this check after each
            // stage.
            if (HasFatalFailure())
                return;
            const QString other = shown == newer ? older : newer;
            const struct
            {
                const char *place;
                // A function and not a stored string, because the place is read again on every
                // poll until it settles.
                std::function<QString()> read;
            } places[] = {
                {"row of the open session", [&] { return rowSpeakers(shown); }},
                {"row of the other session", [&] { return rowSpeakers(other); }},
                {"inspector", [&] { return inspectorSpeakers(); }},
                {"timeline lanes", [&] { return laneNames(); }},
            };
            // These are EXPECTs, so one place with a wrong name does not hide the results of the
            // others.
            for (const auto &place : places) {
                EXPECT_TRUE(QTest::qWaitFor([&] { return place.read() == listed; }, 10000))
                    << place.place << ": " << place.read().toStdString() << " (expected " << listed.toStdString() << ")";
            }
            // Compared with its own list, since a cue may be shorter than the name shown
            // elsewhere.
            const QString cued = cues.join(QStringLiteral(", "));
            EXPECT_TRUE(QTest::qWaitFor([&] { return transcriptSpeakers() == cued; }, 10000))
                << "transcript: " << transcriptSpeakers().toStdString() << " (expected " << cued.toStdString() << ")";
        }
        const struct
        {
            core::ExportFormat format;
        } exports[] = {{core::ExportFormat::markdown}, {core::ExportFormat::plainText}, {core::ExportFormat::srt},
                       {core::ExportFormat::vtt},      {core::ExportFormat::csv},       {core::ExportFormat::jsonl},
                       {core::ExportFormat::pdf}};
        // The older session is the one left open by the loop above, so the newer one's exports are
        // rendered while it is not in the viewer.
        for (const QString &id : {newer, older}) {
            for (const auto &exporting : exports) {
                const QString text = exported(id, exporting.format);
                SCOPED_TRACE((stage + QStringLiteral(", export ") + core::rawValue(exporting.format)).toStdString());
                for (const QString &name : names)
                    EXPECT_GE(wordAt(text, name), 0) << name.toStdString() << " missing in\n" << text.toStdString();
                // A plain substring search, stricter than wordAt: a forbidden name counts even
                // inside a longer word.
                for (const QString &name : never)
                    EXPECT_FALSE(text.contains(name)) << name.toStdString() << " in\n" << text.toStdString();
                // Who speaks first is named first.
                EXPECT_LT(wordAt(text, names.first()), wordAt(text, names.last())) << text.toStdString();
            }
        }
    };

    // The analysis labels must not reach the user, and neither may "Speaker 1", because the
    // microphone's voice is shown as "Me".
    const QStringList raw{QStringLiteral("speaker-1"), QStringLiteral("speaker-2"), QStringLiteral("Speaker 1")};
    check(QStringLiteral("before naming"), {QStringLiteral("Me"), QStringLiteral("Speaker 2")}, raw,
          {QStringLiteral("Me"), QStringLiteral("Speaker 2")});
    if (HasFatalFailure())
        return;

    // The sheet offers the voices as the viewer names them; the user names the call's voice in
    // the newer session, then the same person in the older one.
    const QStringList offered{QStringLiteral("Me"), QStringLiteral("Speaker 2")};
    nameInTheSheet(newer, {{QStringLiteral("speaker-2"), QStringLiteral("Avery")}}, offered);
    if (HasFatalFailure())
        return;
    // The older session still offers "Speaker 2": naming the voice in one session does not name it
    // in the other.
    nameInTheSheet(older, {{QStringLiteral("speaker-2"), QStringLiteral("Avery")}}, offered);
    if (HasFatalFailure())
        return;
    const QList<core::StoredSpeaker> stored = window()->model()->speakers();
    // Exactly one also means that the voice shown as "Me", whose card was left untouched, did not
    // become a stored speaker.
    ASSERT_EQ(stored.size(), 1) << "one person, named twice";
    ASSERT_EQ(stored.first().name, QStringLiteral("Avery"));
    // The forbidden names grow with each stage: "Speaker 2" joins them here and "Avery" after the
    // rename, so a place that kept an outdated name fails.
    check(QStringLiteral("after naming"), {QStringLiteral("Me"), QStringLiteral("Avery")},
          raw + QStringList{QStringLiteral("Speaker 2")}, {QStringLiteral("Me"), QStringLiteral("Avery")});
    if (HasFatalFailure())
        return;

    // Renamed in the speakers' library, as its rename sheet does.
    awaitTask(window()->model()->renameSpeaker(stored.first().id, QStringLiteral("Blake Moreno")));
    check(QStringLiteral("after the rename"), {QStringLiteral("Me"), QStringLiteral("Blake Moreno")},
          raw + QStringList{QStringLiteral("Speaker 2"), QStringLiteral("Avery")}, {QStringLiteral("Me"), QStringLiteral("B Moreno")});
}

// As many people as the palette has colours, named in one sheet: no two of them share a colour
// in the Speakers list or on the session's timeline, and each has the same colour in both.
TEST_F(OrvellaAppSpeakerNames, PeopleNamedTogetherLookApartInTheListAndOnTheTimeline)
{
    // The largest group that can still be told apart; with one person more, two would have to
    // share a colour.
    const int count = core::SpeakerTimelineColorToken::kPaletteSize;
    const QString id = callSession(count);
    app->openLibraryWindow();
    ASSERT_NE(window(), nullptr);
    core::LibraryViewModel *model = window()->model();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->filteredSessions().size() == 1; }, 10000));
    QList<QPair<QString, QString>> names;
    QStringList titles;
    for (int i = 1; i <= count; ++i) {
        // Letters count from A, so voice 1 becomes "Person A" and voice 2 "Person B". The names
        // must differ, because the colours are looked up by name below.
        names.append({QStringLiteral("speaker-%1").arg(i), QStringLiteral("Person %1").arg(QChar(u'A' + i - 1))});
        titles.append(QStringLiteral("Speaker %1").arg(i));
    }
    nameInTheSheet(id, names, titles);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->speakers().size() == count; }, 10000));

    model->setSelectedSidebarItem(core::LibrarySidebarItem::smartView(core::LibrarySection::speakers, core::LibrarySmartViewKind::all));
    settle();
    auto *slot = window()->findChild<LibraryContentSlot *>(QStringLiteral("library-content"));
    auto *list = slot ? qobject_cast<SpeakerListView *>(slot->view()) : nullptr;
    ASSERT_NE(list, nullptr);
    // The model knowing the speakers does not mean that the list has its rows yet, so the rows are
    // awaited separately.
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->rows()->rowCount() == count; }, 10000));
    QHash<QString, QRgb> listed;
    for (int row = 0; row < count; ++row) {
        const QModelIndex index = list->rows()->index(row);
        listed.insert(index.data().toString(), index.data(SpeakerListModel::colorRole).value<QColor>().rgb());
    }
    // Equal colours collapse in a set, so its size falls below the count as soon as two rows
    // match.
    EXPECT_EQ(QSet<QRgb>(listed.cbegin(), listed.cend()).size(), count) << "the list shows two speakers alike";

    // Back to the sessions, since the viewer has to be on screen for open to find it.
    model->setSelectedSidebarItem(core::LibrarySidebarItem::smartView(core::LibrarySection::sessions, core::LibrarySmartViewKind::all));
    settle();
    open(id);
    if (HasFatalFailure())
        return;
    const std::optional<core::SessionSpeakerRegistry> registry = viewer()->model()->speakerRegistry();
    ASSERT_TRUE(registry);
    QSet<QRgb> lanes;
    for (const core::SessionSpeakerRegistry::Person &person : registry->identifiedPeople()) {
        lanes.insert(person.color.color().rgb());
        // Asserted first because looking up an absent name would give a default value, and the
        // failure would then read as a colour mismatch.
        ASSERT_TRUE(listed.contains(person.name)) << person.name.toStdString();
        EXPECT_EQ(person.color.color().rgb(), listed.value(person.name)) << person.name.toStdString() << ": one colour in both";
    }
    // Without this an empty or short registry would pass the loop above unnoticed.
    EXPECT_EQ(registry->identifiedPeople().size(), count);
    EXPECT_EQ(lanes.size(), count) << "the timeline shows two speakers alike";
}
