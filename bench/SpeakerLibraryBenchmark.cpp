// The Speakers pane of the library window over a library of 500 known speakers (offscreen), with
// the pane's views installed as the application installs them: from choosing "All Speakers" in
// the window open on its sessions until the speaker list is painted with every row; and one
// keystroke of the speaker search until the list has redrawn.
#include "support/BenchmarkLibrary.h"

#include "library/LibraryView.h"
#include "library/LibraryViewFactories.h"
#include "platform/UserDefaults.h"
#include "speakerlibrary/SpeakerLibraryViews.h"
#include "speakerlibrary/SpeakerListView.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLabel>
#include <QListView>
#include "support/BenchmarkMain.h"

using namespace orvella;
using namespace orvella::bench;

namespace {

// The fill loop and the wait in openSpeakers share this count, so the wait ends once the list has
// a row for each speaker written here.
constexpr int knownSpeakers = 500;

// 500 speakers (half in folders, each seen in a few of 1,000 sessions), written once for the run.
struct SpeakerLibrary
{
    SpeakerLibrary()
    {
        {
            // This handle lives in its own block, so it is gone before openBlocking opens the same
            // folder below.
            auto index = SessionIndex::open(disk.path(), keys->deriveKey(SessionIndex::keyContext()));
            QStringList folders;
            for (int i = 0; i < 10; ++i)
                folders.append(index->createFolder(QStringLiteral("Team %1").arg(i), std::nullopt, LibraryFolderDomain::speakers).id);
            const QStringList names{QStringLiteral("Ada"), QStringLiteral("Bo"), QStringLiteral("Chen"), QStringLiteral("Dara"),
                                    QStringLiteral("Emil"), QStringLiteral("Fatima"), QStringLiteral("Goran"), QStringLiteral("Hana")};
            QStringList labels;
            for (int i = 0; i < knownSpeakers; ++i) {
                StoredSpeaker speaker;
                speaker.id = QUuid::createUuid();
                speaker.name = names.at(i % names.size()) + QStringLiteral(" %1").arg(i);
                speaker.createdAt = QDateTime::currentDateTimeUtc().addDays(-i);
                speaker.lastSeenAt = speaker.createdAt.addSecs(3600);
                speaker.embedding = QList<float>(192, 0.1f);
                speaker.modelIdentifier = QStringLiteral("extractor-v1");
                speaker.totalSpeechSeconds = 20 + i % 400;
                index->upsertSpeaker(speaker);
                // Only even numbers pass, so i % 10 picks folders 0, 2, 4, 6 and 8, with 50
                // speakers each; the other five folders stay empty.
                if (i % 2 == 0)
                    index->assignSpeakers({speaker.id}, folders.at(i % folders.size()));
                labels.append(QStringLiteral("uuid:") + speaker.id.toString(QUuid::WithoutBraces));
            }
            const QByteArray wrapped = EnvelopeCrypto::wrapDataKey(EnvelopeCrypto::generateDataKey(), keys->master,
                                                                   QStringLiteral("20200101-000000"));
            const QDateTime start(QDate(2024, 1, 1), QTime(9, 0), Qt::LocalTime);
            for (int i = 0; i < 1000; ++i) {
                const QString id = index->insertNewSession(start.addSecs(qint64(i) * 3600), [&](const QString &) { return wrapped; });
                LibrarySession session = *index->session(id);
                session.title = QStringLiteral("Meeting %1").arg(i);
                session.duration = 1800;
                // Session 0 gets speakers 0 and 3, session 1 gets 1 and 10. The two never
                // coincide, as 6 * i + 3 is odd and so no multiple of 500; over 1,000 sessions
                // each speaker turns up in exactly four.
                session.speakerLabels = {labels.at(i % knownSpeakers), labels.at((i * 7 + 3) % knownSpeakers)};
                session.isActive = false;
                index->upsertSession(session, std::nullopt);
            }
        }
        stores = LibraryStartup::openBlocking(disk.path(), *keys, memory.get());
        service = std::make_shared<SessionService>(stores.sessionIndex, keys);
    }

    static SpeakerLibrary &instance()
    {
        // Built on the first call and then shared, so the fill is paid once, before the timed loop
        // of whichever benchmark runs first.
        static SpeakerLibrary library;
        return library;
    }

    QTemporaryDir disk;
    std::shared_ptr<BenchmarkKeys> keys = std::make_shared<BenchmarkKeys>();
    std::shared_ptr<SpeakerMemoryService> memory = std::make_shared<SpeakerMemoryService>();
    EncryptedLibraryStores stores;
    std::shared_ptr<SessionService> service;
};

// A library window over the shared library, with a defaults file of its own. Its constructor
// returns once the sessions are counted and painted, so a benchmark starts from a settled window.
struct Window
{
    explicit Window(const SpeakerLibrary &library)
        : defaults(folder.filePath(QStringLiteral("defaults.ini")))
    {
        installSpeakerLibraryViews(factories, {});
        LibraryView::Inputs inputs;
        inputs.model = std::make_unique<LibraryViewModel>(library.service, library.keys, library.keys, library.stores.sessionIndex,
                                                          library.memory, nullptr, nullptr, nullptr, nullptr);
        inputs.sessionService = library.service;
        inputs.libraryReady = true;
        inputs.defaults = &defaults;
        view = std::make_unique<LibraryView>(std::move(inputs), factories);
        view->resize(1400, 850);
        view->show();
        auto *footer = view->findChild<QLabel *>(QStringLiteral("library-status-text"));
        // The footer writes the count in the locale's own grouping, such as "1,000 sessions" in US
        // English. The number must match the sessions SpeakerLibrary inserts, as nothing else ends
        // this loop.
        while (!footer->text().startsWith(QLocale().toString(1000) + QStringLiteral(" sessions")))
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // Renders the whole window now, so that its first paint does not fall into the time of a
        // later step.
        view->grab();
    }

    // The shown speaker list once it holds `rows` rows, else null.
    SpeakerListView *listWith(int rows) const
    {
        auto *list = view->findChild<SpeakerListView *>();
        return list && list->isVisible() && list->list()->model() && list->list()->model()->rowCount() == rows ? list : nullptr;
    }

    // Chooses "All Speakers" and returns once the list is painted with every speaker.
    void openSpeakers()
    {
        view->model()->setSelectedSidebarItem(
            LibrarySidebarItem::smartView(LibrarySection::speakers, LibrarySmartViewKind::all));
        SpeakerListView *list = nullptr;
        while (!(list = listWith(knownSpeakers)))
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        // Painting happens in this call rather than in a later turn of the event loop, so the
        // measured time includes it.
        list->list()->viewport()->grab();
    }

    // The order matters: defaults keeps its file in folder, and view, declared last, is destroyed
    // first, while the defaults and factories it was given still exist.
    QTemporaryDir folder;
    UserDefaults defaults;
    LibraryViewFactories factories;
    std::unique_ptr<LibraryView> view;
};

// Each iteration gets a new window, since a pane opened before would not show the cost of a first
// opening. Building and destroying the window happen with the clock paused.
void BM_OpenSpeakersPaneToFirstPaintedFrame(benchmark::State &state)
{
    auto &library = SpeakerLibrary::instance();
    for (auto _ : state) {
        state.PauseTiming();
        auto window = std::make_unique<Window>(library);
        state.ResumeTiming();
        window->openSpeakers();
        state.PauseTiming();
        window.reset();
        // Carries out pending deleteLater calls while the clock is stopped, so that leftovers of
        // this window are not destroyed during the next timed part.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
    state.counters["speakers"] = knownSpeakers;
}
BENCHMARK(BM_OpenSpeakersPaneToFirstPaintedFrame)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_SpeakerSearchKeystrokeToRedrawnList(benchmark::State &state)
{
    auto &library = SpeakerLibrary::instance();
    Window window(library);
    window.openSpeakers();
    LibraryViewModel *model = window.view->model();
    // "Ada 1" matches the Ada speakers whose number starts with 1; one more or one fewer letter
    // each time, as typing and deleting does.
    const QString texts[] = {QStringLiteral("Ada 1"), QStringLiteral("Ada ")};
    // Even turns search "Ada 1", odd turns "Ada ". Of the 63 Ada speakers (every eighth number
    // from 0 to 496), 13 have a number starting with 1: 16 and the twelve from 104 to 192.
    int turn = 0;
    int rows = 0;
    for (auto _ : state) {
        model->setSpeakerSearchText(texts[turn++ % 2]);
        auto *list = window.view->findChild<SpeakerListView *>();
        QCoreApplication::sendPostedEvents();
        list->list()->viewport()->grab();
        rows = list->list()->model()->rowCount();
    }
    // This is the count of the last iteration alone, so it depends on whether the number of turns
    // was odd ("Ada 1") or even ("Ada ").
    state.counters["rows"] = rows;
}
BENCHMARK(BM_SpeakerSearchKeystrokeToRedrawnList)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // Qt picks its platform plugin while QApplication is constructed, so the variable has to be
    // set before that. A value already in the environment wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    return runRegisteredBenchmarks(argc, argv);
}
