// The confirmations of what cannot be undone, as the application shows them in its library
// window over the production state (a library in a temporary folder): Return, pressed where the
// keyboard is when the confirmation comes up, answers with the safe choice and nothing is
// deleted, forgotten or cleared.
#include "OrvellaAppLibraryFixture.h"
#include "support/AwaitTask.h"

#include "app/SpeakerServices.h"
#include "core/library/LibraryViewModel.h"
#include "core/library/SessionIndex.h"
#include "core/library/SpeakerMemoryService.h"
#include "library/LibraryContentSlot.h"
#include "library/LibraryView.h"
#include "sessions/SessionDeleteConfirmation.h"
#include "settings/RetentionTab.h"
#include "settings/SettingsView.h"
#include "speakerlibrary/SpeakerDetailView.h"
#include "speakerlibrary/SpeakerListView.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <functional>

using namespace orvella;
using namespace orvella::test;

namespace {

// Gives the test its ways into the running window: finding the view in a named slot, finding a
// menu entry by object name, finding whichever confirmation is visible, and switching section.
// Everything is looked up again on each call, since changing the section or selection may replace
// the views.
class OrvellaAppDestructiveConfirmationsTest : public OrvellaAppSessionsFixture
{
protected:
    QWidget *slotView(const char *name) const
    {
        auto *slot = app->libraryView()->findChild<LibraryContentSlot *>(QLatin1String(name));
        return slot ? slot->view() : nullptr;
    }

    // Entries are matched by object name, so the wording of a menu can change without breaking the
    // test. A null menu is treated as an empty one and gives null.
    static QAction *action(QMenu *menu, const char *name)
    {
        for (QAction *candidate : menu ? menu->actions() : QList<QAction *>()) {
            if (candidate->objectName() == QLatin1String(name))
                return candidate;
        }
        return nullptr;
    }

    // The confirmation on screen: an alert, or the window's session delete sheet.
    static QWidget *shownConfirmation()
    {
        // A message box may be a top-level window itself or a child of one, so both are checked.
        // Hidden boxes are passed over, because an answered confirmation can still exist as an
        // object when the next case looks.
        for (QWidget *window : QApplication::topLevelWidgets()) {
            if (auto *box = qobject_cast<QMessageBox *>(window); box && box->isVisible())
                return box;
            for (auto *box : window->findChildren<QMessageBox *>()) {
                if (box->isVisible())
                    return box;
            }
            for (auto *sheet : window->findChildren<SessionDeleteConfirmation *>()) {
                if (sheet->isVisible())
                    return sheet;
            }
        }
        return nullptr;
    }

    void showSection(core::LibrarySection section)
    {
        app->libraryView()->model()->setSelectedSidebarItem(core::LibrarySidebarItem::smartView(section, core::LibrarySmartViewKind::all));
        settle();
    }
};

} // namespace

TEST_F(OrvellaAppDestructiveConfirmationsTest, ReturnAnswersEachWithTheSafeChoice)
{
    // The library must be open before sessions, audio and speakers are written to it below.
    startApp({.trayAvailable = true, .waitUntilLibraryIsReady = true});
    AppState *state = app->appState();
    const QStringList sessions = fill(2);
    // 16000 zero samples, 64000 bytes as floats. The content does not matter; the session only
    // needs retained audio that a wrong answer could clear.
    const std::vector<float> audio(16000, 0.0f);
    awaitTask(state->makeSessionService()->writeRetainedAudio(
        sessions.first(), QByteArray(reinterpret_cast<const char *>(audio.data()), qsizetype(audio.size() * sizeof(float)))));
    auto memory = state->speakerServices()->memoryService();
    const core::StoredSpeaker anna = awaitTask(memory->enrollSpeaker(QStringLiteral("Anna"), {1, 0}, QStringLiteral("extractor-v1"), 42));
    awaitTask(memory->enrollSpeaker(QStringLiteral("Bob"), {0, 1}, QStringLiteral("extractor-v1"), 12));
    app->openLibraryWindow();
    LibraryView *view = app->libraryView();
    ASSERT_NE(view, nullptr);
    view->window()->resize(1200, 800);
    core::LibraryViewModel *model = view->model();
    // The cases select speakers and sessions through the model, so both lists must have arrived
    // before the first one runs.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->speakers().size() == 2 && model->sessions().size() == 2; }, 10000));

    const auto speakerList = [&] { return qobject_cast<SpeakerListView *>(slotView("library-content")); };
    const auto speakerPage = [&] {
        model->setSelectedSpeakerIds({anna.id});
        settle();
        return qobject_cast<SpeakerDetailView *>(slotView("library-detail"));
    };
    // Reads the stores and not the window, so a deletion that the views have not shown yet is
    // still caught. Forgetting may leave the speaker's record in place, which is why the withdrawn
    // flag is checked besides the count of two.
    const auto everythingKept = [&] {
        const auto stored = awaitTask(memory->listSpeakers());
        const bool speakersKept = stored.size() == 2 && std::none_of(stored.cbegin(), stored.cend(), [](const core::StoredSpeaker &s) {
                                      return s.isWithdrawn;
                                  });
        const bool sessionsKept = std::all_of(sessions.cbegin(), sessions.cend(),
                                              [&](const QString &id) { return state->sessionIndex()->containsSession(id); });
        const bool audioKept = awaitTask(state->makeSessionService()->audioPayloadFormat(sessions.first())).has_value();
        return speakersKept && sessionsKept && audioKept;
    };

    struct Case
    {
        const char *what;
        std::function<void()> ask;
    };
    // The order matters. The first case switches to the speakers section and the next four stay in
    // it; the page cases select Anna, and the Delete command that follows sets no selection of its
    // own.
    const Case cases[] = {
        {"speaker list: Forget Speaker…",
         [&] {
             showSection(core::LibrarySection::speakers);
             action(speakerList()->makeContextMenu({anna.id}), "speaker-menu-forget")->trigger();
         }},
        {"speaker list: Remove Speaker…", [&] { action(speakerList()->makeContextMenu({anna.id}), "speaker-menu-remove")->trigger(); }},
        {"speaker page: Forget", [&] { action(speakerPage()->moreMenu(), "speaker-detail-forget")->trigger(); }},
        {"speaker page: Remove", [&] { action(speakerPage()->moreMenu(), "speaker-detail-remove")->trigger(); }},
        {"speakers: the Delete command", [&] { view->confirmDeleteForCurrentSection(); }},
        {"sessions: the Delete command",
         [&] {
             showSection(core::LibrarySection::sessions);
             for (const core::LibrarySession &session : model->sessions()) {
                 if (session.id == sessions.first())
                     model->selectSession(session);
             }
             settle();
             view->confirmDeleteForCurrentSection();
         }},
        {"settings: Clear All Audio",
         [&] {
             // The wanted tab is set before the request to open the library, so that it is already
             // there when the request is handled.
             state->pendingLibrarySettingsTab = SettingsTab::Output;
             state->setShouldOpenLibrary(true);
             settle();
             auto *settings = view->findChild<SettingsView *>(QStringLiteral("settingsView"));
             ASSERT_NE(settings, nullptr);
             auto *tab = qobject_cast<RetentionTab *>(settings->currentTab());
             ASSERT_NE(tab, nullptr);
             auto *clear = tab->findChild<QPushButton *>(QStringLiteral("clearAllAudioButton"));
             ASSERT_NE(clear, nullptr);
             ASSERT_TRUE(QTest::qWaitFor([&] { return clear->isEnabled(); }, 30000)) << "the retained audio is surveyed";
             clear->click();
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.ask();
        // An ASSERT inside a lambda returns only from that lambda. Without this check the loop
        // would go on to wait for a confirmation that was never asked for.
        if (HasFatalFailure())
            return;
        // Answering may destroy the confirmation. The guarded pointer then turns null, which the
        // wait after Return accepts just like a hidden one.
        QPointer<QWidget> confirmation;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (confirmation = shownConfirmation()) != nullptr; }, 10000)) << "the confirmation shows";
        settle();
        // Return goes where the keyboard is: in the confirmation, on its safe choice.
        QWidget *focus = confirmation->window()->focusWidget();
        ASSERT_NE(focus, nullptr);
        // Checked before the key is sent: if the focus were outside the confirmation, Return would
        // go elsewhere and everything would be kept for the wrong reason.
        EXPECT_TRUE(focus == confirmation || confirmation->isAncestorOf(focus))
            << "the keyboard is on " << focus->objectName().toStdString();
        QTest::keyClick(focus, Qt::Key_Return);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !confirmation || !confirmation->isVisible(); }, 5000)) << "Return answers it";
        settle();
        EXPECT_TRUE(everythingKept());
        // Reached with a visible confirmation only when Return failed to close it. Without Escape,
        // the next case would find this old confirmation and test it in place of its own.
        if (confirmation && confirmation->isVisible()) {
            // Leave it as the user would, so the next case starts alone.
            QTest::keyClick(confirmation, Qt::Key_Escape);
            settle();
        }
    }
}
