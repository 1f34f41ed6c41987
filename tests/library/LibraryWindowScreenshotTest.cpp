// Pictures of the library window over a library of 30 sessions, folders and speakers, for review:
// loaded with the inspector, an import in the dock and in the detail's corner, the completion
// flash, the analysis failure row and the drop banner. The columns that other parts of the
// program fill are empty here, as they are in the program until those parts exist. Runs only
// when ORVELLA_SCREENSHOT_DIR names the folder that receives the PNG files.
#include "LibraryViewFixture.h"

#include "support/TestSession.h"

#include "library/LibraryWorkspaceRules.h"

#include <QDir>
#include <QImage>
#include <QTest>

using namespace orvella;
using namespace orvella::test;

namespace {

using namespace std::chrono_literals;

class LibraryWindowScreenshotTest : public LibraryViewFixture
{
protected:
    void SetUp() override
    {
        folder = qEnvironmentVariable("ORVELLA_SCREENSHOT_DIR");
        if (folder.isEmpty())
            ORVELLA_SKIP_NOT_APPLICABLE() << "ORVELLA_SCREENSHOT_DIR is not set";
        ASSERT_TRUE(QDir().mkpath(folder));
        LibraryViewFixture::SetUp();
        // The program's window as it is: no column views yet.
        factories = {};
    }

    void shoot(const QString &name)
    {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            QTest::qWait(20);
        }
        const QString path = QDir(folder).filePath(name + QStringLiteral(".png"));
        ASSERT_TRUE(host->grab().save(path)) << path.toStdString();
        EXPECT_EQ(QImage(path).size(), host->size() * host->devicePixelRatio()) << name.toStdString();
    }

    QString folder;
};

} // namespace

TEST_F(LibraryWindowScreenshotTest, WindowStates)
{
    const auto projects = addFolder(QStringLiteral("Projects"));
    addFolder(QStringLiteral("Interviews"), projects.id);
    const auto anna = addSpeaker(QStringLiteral("Anna"));
    const auto bob = addSpeaker(QStringLiteral("Bob"), {0, 1});
    QStringList ids;
    for (int i = 0; i < 30; ++i)
        ids << addSession(at(1 + i % 28, 9 + i % 8), QStringLiteral("Weekly sync %1").arg(i + 1), 1800,
                          {uuidLabel(i % 2 ? anna : bob)})
                   .id;
    makeView();
    host->resize(1400, 820);
    showAndLoad();
    clock.advance(std::chrono::milliseconds(libraryCompletionFlashMilliseconds));
    viewModel->selectSessions({ids.at(4)});
    shoot(QStringLiteral("library-1-loaded"));

    // An import running: the sidebar's dock, then the detail's corner while only it shows.
    bool done = false;
    auto importing = [](core::LibraryViewModel *m, bool *finished) -> QCoro::Task<> {
        QList<core::MediaImportSource> sources{{QUrl::fromLocalFile(QStringLiteral("/tmp/Board meeting.m4a")), false},
                                               {QUrl::fromLocalFile(QStringLiteral("/tmp/Interview.wav")), false}};
        co_await m->importAudioFiles(std::move(sources), std::nullopt);
        *finished = true;
    }(viewModel, &done);
    ASSERT_TRUE(spinUntil([&] { return viewModel->isImporting(); }));
    const QUuid batch = importer->batches.last().id;
    importer->progress(batch, 0, 0.6, QStringLiteral("/tmp/Board meeting.m4a"));
    ASSERT_TRUE(spinUntil([&] { return viewModel->importProgressValue() > 0; }));
    shoot(QStringLiteral("library-2-import-dock"));
    view->setSplitVisibility(LibrarySplitVisibility::detailOnly);
    shoot(QStringLiteral("library-3-import-corner"));
    view->setSplitVisibility(LibrarySplitVisibility::all);

    importer->finish(batch, {}, {});
    ASSERT_TRUE(spinUntil([&] { return done; }));
    settle();
    shoot(QStringLiteral("library-4-completed"));
    clock.advance(std::chrono::milliseconds(libraryCompletionFlashMilliseconds));

    viewModel->setDiarizationError(QStringLiteral("Speaker analysis failed: Too little speech."));
    settle();
    shoot(QStringLiteral("library-5-analysis-failed"));
    viewModel->setDiarizationError(std::nullopt);

    viewModel->setIsImportDropTargeted(true);
    shoot(QStringLiteral("library-6-drop-banner"));
    viewModel->setIsImportDropTargeted(false);
}
