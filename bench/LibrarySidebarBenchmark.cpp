// The library sidebar over a library of 10,000 sessions, 500 session folders (100 at the top
// level, each with four sub-folders) and 50 speakers in 10 folders: building the rows from the
// library model, the outline's full update (new tree, reset, expansion of every folder and the
// selection) and the Ctrl relabelling that must not rebuild.
#include "core/library/EnvelopeCrypto.h"
#include "core/library/KeyProviding.h"
#include "core/library/LibraryStartup.h"
#include "core/library/LibraryViewModel.h"
#include "core/library/SessionIndex.h"
#include "core/library/SessionService.h"
#include "core/library/SpeakerMemoryService.h"
#include "platform/UserDefaults.h"
#include "sidebar/LibrarySidebarOutline.h"
#include "sidebar/LibrarySidebarOutlineNode.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QTemporaryDir>

#include <QCoroTask>
#include "support/BenchmarkMain.h"

using namespace orvella;
using namespace orvella::core;

namespace {

// All benchmarks read one SidebarLibrary, which writes folders, speakers and sessions straight
// into the index, then opens the stores, builds the service and view model over them and waits for
// the model to load. The tree benchmark needs just the model, while the other two put a real
// outline widget on top of it and force painting inside the timed loop. The library is created on
// first use and needs the application object from main, because loading runs an event loop. The
// folder constants give 100 + 100 * 4 = 500 session folders.
constexpr int librarySessions = 10000;
constexpr int topLevelFolders = 100;
constexpr int subFoldersEach = 4;
constexpr int librarySpeakers = 50;

// Serves both key interfaces from one fixed master key, so the same object can be handed to the
// index, the session service and the view model.
class BenchmarkKeys : public SessionKeyProviding, public KeyDerivationProviding
{
public:
    QByteArray libraryMasterKey() const override { return master; }
    QByteArray deriveKey(const QByteArray &context) const override
    {
        return QMessageAuthenticationCode::hash(context, master, QCryptographicHash::Sha256);
    }
    QByteArray master = QByteArray(32, '\x5a');
};

// Blocks until the coroutine has finished while still processing events, which lets a constructor
// wait for asynchronous loading.
void await(QCoro::Task<> task)
{
    QEventLoop loop;
    bool done = false;
    // The lambda captures nothing and takes its state as parameters, because parameters are kept
    // in the coroutine frame, while captures would vanish with the temporary lambda at the end of
    // this statement. The pointers stay valid since the function waits for the task.
    auto runner = [](QCoro::Task<> inner, bool *finished, QEventLoop *l) -> QCoro::Task<> {
        co_await std::move(inner);
        *finished = true;
        l->quit();
    }(std::move(task), &done, &loop);
    // A task that finishes without suspending has already called quit() before the loop started,
    // which has no effect, so entering the loop then would wait forever.
    if (!done)
        loop.exec();
}

struct SidebarLibrary
{
    SidebarLibrary()
    {
        QStringList folderIds;
        {
            // The filling index is confined to this scope, so it is released before LibraryStartup
            // opens the same folder.
            auto index = SessionIndex::open(disk.path(), keys->deriveKey(SessionIndex::keyContext()));
            for (int top = 0; top < topLevelFolders; ++top) {
                const QString parent = index->createFolder(QStringLiteral("Project %1").arg(top), std::nullopt, LibraryFolderDomain::sessions).id;
                // Each parent is followed by its four sub-folders: positions 0 to 4 are Project 0
                // and its parts, and position 5 is Project 1.
                folderIds.append(parent);
                for (int sub = 0; sub < subFoldersEach; ++sub)
                    folderIds.append(index->createFolder(QStringLiteral("Part %1.%2").arg(top).arg(sub), parent, LibraryFolderDomain::sessions).id);
            }
            QStringList speakerFolders;
            for (int i = 0; i < 10; ++i)
                speakerFolders.append(index->createFolder(QStringLiteral("Team %1").arg(i), std::nullopt, LibraryFolderDomain::speakers).id);
            for (int i = 0; i < librarySpeakers; ++i) {
                StoredSpeaker speaker;
                speaker.id = QUuid::createUuid();
                speaker.name = QStringLiteral("Person %1").arg(i);
                speaker.createdAt = QDateTime::currentDateTimeUtc();
                speaker.lastSeenAt = speaker.createdAt;
                speaker.embedding = QList<float>(192, 0.1f);
                speaker.modelIdentifier = QStringLiteral("extractor-v1");
                speaker.totalSpeechSeconds = 60;
                index->upsertSpeaker(speaker);
                // The speaker is stored first, then assigned. The modulo puts five speakers in
                // each of the ten folders.
                index->assignSpeakers({speaker.id}, speakerFolders.at(i % speakerFolders.size()));
            }
            // One wrapped key serves all sessions, which spares 10,000 rounds of key generation
            // and wrapping.
            const QByteArray wrapped = EnvelopeCrypto::wrapDataKey(EnvelopeCrypto::generateDataKey(), keys->master,
                                                                   QStringLiteral("20200101-000000"));
            const QDateTime start(QDate(2021, 1, 1), QTime(9, 0), Qt::LocalTime);
            for (int i = 0; i < librarySessions; ++i) {
                const QString id = index->insertNewSession(start.addSecs(qint64(i) * 3600), [&](const QString &) { return wrapped; });
                LibrarySession session = *index->session(id);
                session.title = QStringLiteral("Meeting %1").arg(i);
                session.duration = 600;
                session.isActive = false;
                // Every third session stays outside the folders, 3,334 in all. The other 6,666
                // spread over parents and sub-folders alike, 13 or 14 to each: session 1 goes to
                // Part 0.0, session 500 to Project 0.
                if (i % 3 != 0)
                    session.folderId = folderIds.at(i % folderIds.size());
                index->upsertSession(session, std::nullopt);
            }
        }
        stores = LibraryStartup::openBlocking(disk.path(), *keys, memory.get());
        service = std::make_shared<SessionService>(stores.sessionIndex, keys);
        model = std::make_unique<LibraryViewModel>(service, keys, keys, stores.sessionIndex, memory, nullptr, nullptr, nullptr, nullptr);
        // The model must be loaded before a benchmark builds a tree from it, so the constructor
        // waits here.
        await(model->loadData());
        for (const QString &id : folderIds)
            expanded.insert(id);
    }

    // Built on the first call and shared by the benchmarks, so filling the library happens once
    // and before the timed loops.
    static SidebarLibrary &instance()
    {
        static SidebarLibrary library;
        return library;
    }

    // Declaration order matters: the model is destroyed before the service, stores and keys it was
    // built from, and the disk folder goes after them. defaultsDir must also precede defaults,
    // whose path it supplies.
    QTemporaryDir disk;
    std::shared_ptr<BenchmarkKeys> keys = std::make_shared<BenchmarkKeys>();
    std::shared_ptr<SpeakerMemoryService> memory = std::make_shared<SpeakerMemoryService>();
    EncryptedLibraryStores stores;
    std::shared_ptr<SessionService> service;
    std::unique_ptr<LibraryViewModel> model;
    QSet<QString> expanded;
    QTemporaryDir defaultsDir;
    UserDefaults defaults{defaultsDir.filePath(QStringLiteral("defaults.ini"))};
};

void BM_SidebarTreeBuild(benchmark::State &state)
{
    auto &library = SidebarLibrary::instance();
    qsizetype rows = 0;
    for (auto _ : state) {
        // The tree is local to the iteration, so the time includes destroying it.
        LibrarySidebarTree tree = LibrarySidebarTree::build(*library.model);
        rows = tree.nodesByID.size();
        benchmark::DoNotOptimize(rows);
    }
    state.counters["rows"] = double(rows);
    state.counters["sessions"] = double(library.model->sessions().size());
}
BENCHMARK(BM_SidebarTreeBuild)->Unit(benchmark::kMillisecond);

// The full update as the outline runs it after a model change, with every folder expanded (the
// most rows to show) and a folder selected.
void BM_SidebarOutlineFullUpdate(benchmark::State &state)
{
    auto &library = SidebarLibrary::instance();
    // The outline gets plain pointers to the model and defaults, which the shared library keeps
    // alive beyond it.
    LibrarySidebarOutline outline(library.model.get(), &library.defaults);
    outline.resize(300, 900);
    outline.show();
    outline.setDisclosureState(library.expanded);
    const auto folders = library.model->folders(LibraryFolderDomain::sessions, std::nullopt);
    // Selects a top-level folder, since no parent was given above. Taking the last one relies on
    // the list not being empty, which the 100 created folders ensure.
    library.model->setSelectedSidebarItem(LibrarySidebarItem::folder(LibraryFolderDomain::sessions, folders.last().id));
    // Handles the events left by showing the widget and changing the selection, so they don't fall
    // into the first timed iteration.
    QCoreApplication::processEvents();
    for (auto _ : state) {
        outline.rebuild();
        // Includes laying out and painting the visible rows once.
        outline.viewport()->repaint();
    }
    state.counters["rows"] = double(outline.outlineModel()->tree().nodesByID.size());
}
BENCHMARK(BM_SidebarOutlineFullUpdate)->Unit(benchmark::kMillisecond);

void BM_SidebarCtrlRelabel(benchmark::State &state)
{
    auto &library = SidebarLibrary::instance();
    LibrarySidebarOutline outline(library.model.get(), &library.defaults);
    outline.resize(300, 900);
    outline.show();
    outline.setDisclosureState(library.expanded);
    // A single jump target, the view of all sessions, is set before timing starts.
    QList<LibrarySidebarItem> jumps{LibrarySidebarItem::smartView(LibrarySection::sessions, LibrarySmartViewKind::all)};
    outline.setJumpItems(jumps);
    bool held = false;
    for (auto _ : state) {
        // The state flips in each iteration so that there is always a change to show. The figure
        // averages pressing and releasing the key.
        held = !held;
        outline.setCommandHeld(held);
        // repaint() paints at once, whereas update() would only queue the work and leave it out of
        // the time.
        outline.viewport()->repaint();
    }
}
BENCHMARK(BM_SidebarCtrlRelabel)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // The platform is chosen while QApplication is constructed, so the variable must be set before
    // that. A value from the environment is kept; otherwise the benchmarks run without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    return runRegisteredBenchmarks(argc, argv);
}
