/*
 * Checks the sharing of selected transcript segments as text and as WAV files, and that decrypted
 * audio does not stay on disk. The model cuts the selected spans out of its loaded samples and
 * writes each snippet into a folder of its own under the root of SecureTemporaryDirectory. Audio
 * has to be requested after the session is loaded, since a snippet cannot be written before that.
 * The tests look at the real file system for permissions, folder counts and leftover bytes, and
 * the last one exercises the directory helper alone with a root of its own.
 */
#include "ViewerFixture.h"

#include "core/exporting/SecureTemporaryDirectory.h"
#include "core/exporting/SnippetShareBuilder.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QTemporaryDir>

using namespace orvella;
using namespace orvella::core;
using orvella::test::awaitTask;

namespace {

constexpr QFileDevice::Permissions kOwnerFolder = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
constexpr QFileDevice::Permissions kOwnerFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Keeps the nine owner, group and other bits, so an equality check against kOwnerFile or
// kOwnerFolder also fails when the group or others have gained access. Unmasked, the additional
// user bits would make the comparison fail for a correct file.
QFileDevice::Permissions modeOf(const QString &path)
{
    // The bits as the file system keeps them; Qt's "user" bits follow the process owner.
    return QFileInfo(path).permissions()
           & (kOwnerFolder | QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
              | QFileDevice::WriteOther | QFileDevice::ExeOther);
}

// Every file under the folders with a copy of `needle`.
QStringList filesHolding(const QStringList &folders, const QByteArray &needle)
{
    QStringList holders;
    for (const QString &folder : folders) {
        // Hidden and system entries are included and subfolders are walked, so a copy under an
        // unusual name or deep in the tree is found too.
        QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile file(path);
            // A file that cannot be opened is passed over, so the result covers only what this
            // process can read.
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains(needle))
                holders.append(path);
        }
    }
    return holders;
}

// A 30 s session with three segments (2-4, 10-12 and 20-25 s, the middle one Bea's) and audio.
class SessionViewerSnippetsTest : public orvella::test::ViewerFixture
{
protected:
    void SetUp() override
    {
        ViewerFixture::SetUp();
        sessionId = addSession({spoken(1, 2, 2, QStringLiteral("opening words")),
                                spoken(2, 10, 2, QStringLiteral("a reply"), QStringLiteral("Bea")),
                                spoken(3, 20, 5, QStringLiteral("closing remarks"))},
                               30, tone(30));
        model = makeModel(storedAudio());
        awaitTask(model->loadSessionById(sessionId));
    }

    void loadAudio()
    {
        awaitTask(model->requestAudio());
        ASSERT_TRUE(model->hasAudio());
    }

    QStringList snippetFolders() const
    {
        // Lists the folders directly under the root. Each written snippet adds one, so the tests
        // use the count to tell a new file from a reused one.
        return QDir(SecureTemporaryDirectory::defaultRoot()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    }

    // 256 bytes of the decrypted recording from the middle of the second segment.
    QByteArray decryptedAudio() const
    {
        // Sample 11 * kRate lies at 11 s, inside segment 2 (10-12 s). A sample takes 4 bytes, so
        // the 256 bytes are 64 samples in a row.
        return QByteArray(reinterpret_cast<const char *>(model->pcmSamples().data() + 11 * kRate), 256);
    }

    QString sessionId;
    std::unique_ptr<SessionViewerViewModel> model;
};

} // namespace

TEST_F(SessionViewerSnippetsTest, ShareTextFollowsTheTranscriptOrder)
{
    // The set has no order of its own, so the lines are sorted by the transcript. Identifier 42
    // belongs to no loaded segment and is left out without spoiling the rest.
    EXPECT_EQ(model->snippetText({3, 1, 2, 42}),
              QStringLiteral("[0:02] opening words\n[0:10] Bea: a reply\n[0:20] closing remarks"));
    EXPECT_EQ(model->snippetText({2}), QStringLiteral("[0:10] Bea: a reply"));
    for (const QSet<int> &none : {QSet<int>{}, QSet<int>{42}})
        EXPECT_FALSE(model->snippetText(none));
    // 3725.9 s is 1 hour, 2 minutes and 5.9 seconds; the fraction is dropped, not rounded, and the
    // hour appears because it is not zero. The blanks around the text are trimmed.
    EXPECT_EQ(SnippetShareBuilder::shareText({{3725.9, 1, QStringLiteral("Al"), QStringLiteral(" late ")}}),
              QStringLiteral("[1:02:05] Al: late"));
}

TEST_F(SessionViewerSnippetsTest, AudioIsWrittenOnlyWhenAskedIntoPrivateFoldersAndReusedForTheSameSelection)
{
    EXPECT_FALSE(model->canShareSnippetAudio({2}));
    EXPECT_FALSE(model->snippetAudioFileURL({2})) << "no audio loaded";
    loadAudio();
    EXPECT_TRUE(model->canShareSnippetAudio({2}));
    EXPECT_FALSE(model->canShareSnippetAudio({}));
    // Asking whether audio can be shared must not create a file, since a menu may ask without the
    // user ever choosing the item.
    EXPECT_TRUE(snippetFolders().isEmpty()) << "offering the items writes nothing";

    const std::optional<QUrl> first = model->snippetAudioFileURL({2});
    ASSERT_TRUE(first);
    const QString path = first->toLocalFile();
    EXPECT_EQ(QFileInfo(path).fileName(), QStringLiteral("Orvella Snippet.wav"));
    EXPECT_EQ(modeOf(path), kOwnerFile);
    EXPECT_EQ(modeOf(QFileInfo(path).absolutePath()), kOwnerFolder);
    EXPECT_EQ(modeOf(SecureTemporaryDirectory::defaultRoot()), kOwnerFolder);
    EXPECT_TRUE(QFileInfo(path).absolutePath().startsWith(qEnvironmentVariable("XDG_RUNTIME_DIR")));

    // The span of the segment, bit for bit, after the WAV header.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray wav = file.readAll();
    // Segment 2 starts at 10 s and lasts 2 s, so its span is 2 * kRate samples of 4 bytes each.
    // The file must end with exactly these bytes.
    const QByteArray span(reinterpret_cast<const char *>(model->pcmSamples().data() + 10 * kRate), 2 * kRate * 4);
    EXPECT_TRUE(wav.startsWith("RIFF"));
    EXPECT_TRUE(wav.endsWith(span));
    EXPECT_EQ(wav.size() - span.size(), 58) << "header only, no other audio";

    EXPECT_EQ(model->snippetAudioFileURL({2}), first) << "the same selection reuses its file";
    EXPECT_EQ(snippetFolders().size(), 1);
    // Selecting {1, 3} replaces the remembered {2}, so the next request for {2} writes a third
    // file in a third folder.
    const std::optional<QUrl> other = model->snippetAudioFileURL({1, 3});
    const std::optional<QUrl> again = model->snippetAudioFileURL({2});
    ASSERT_TRUE(other && again);
    EXPECT_NE(again, first) << "only the last selection is remembered";
    EXPECT_EQ(snippetFolders().size(), 3);
    // The model keeps track of all three folders, not just the last, because its clean-up has to
    // remove the earlier ones as well.
    EXPECT_EQ(model->snippetAudioDirectories().size(), 3);

    model->cleanup();
    EXPECT_TRUE(snippetFolders().isEmpty());
    EXPECT_FALSE(model->materializedSnippet());
}

TEST_F(SessionViewerSnippetsTest, NoDecryptedAudioOutlivesTheViewer)
{
    loadAudio();
    // Copied out while the model exists, because the samples are gone once it is destroyed.
    const QByteArray audio = decryptedAudio();
    const QStringList searched{qEnvironmentVariable("XDG_RUNTIME_DIR"), dir.path()};

    ASSERT_TRUE(model->snippetAudioFileURL({2}));
    ASSERT_FALSE(filesHolding(searched, audio).isEmpty()) << "the search finds a snippet while it exists";
    // Destroys the model without calling cleanup(), so the destructor has to remove the snippet
    // folder by itself.
    model.reset();
    EXPECT_EQ(filesHolding(searched, audio), QStringList{}) << "destroyed without a clean-up";

    // Saving writes the chosen file straight away and nothing in the private folders.
    model = makeModel(storedAudio());
    // The new model starts with nothing loaded, so both the session and its audio have to be
    // fetched again before saving.
    awaitTask(model->loadSessionById(sessionId));
    loadAudio();
    QTemporaryDir chosen;
    const QString target = chosen.filePath(QStringLiteral("reply.wav"));
    EXPECT_NO_THROW(model->saveSnippetAudio({2}, target));
    EXPECT_EQ(modeOf(target), kOwnerFile);
    EXPECT_TRUE(snippetFolders().isEmpty());
    // An empty selection is refused with an exception, and no empty file is left at the chosen
    // path.
    EXPECT_THROW(model->saveSnippetAudio({}, chosen.filePath(QStringLiteral("nothing.wav"))), OrvellaError);
    EXPECT_FALSE(QFileInfo::exists(chosen.filePath(QStringLiteral("nothing.wav"))));
}

TEST(SecureTemporaryDirectoryTest, LeftoversGoAndNothingOutsideTheRootIsRemoved)
{
    QTemporaryDir home;
    const QString root = home.filePath(QStringLiteral("snippets"));
    const QString folder = SecureTemporaryDirectory::create(root);
    SecureTemporaryDirectory::writePrivateFile(folder + QStringLiteral("/a.wav"), "decrypted");
    const QString outside = home.filePath(QStringLiteral("keep"));
    ASSERT_TRUE(QDir().mkpath(outside));
    // Four paths that cleanup() must refuse: a neighbour of the root, the root itself, a path that
    // starts with the root but leads to its parent, and a null path. The third shows that
    // comparing the beginning of the text would not be enough.
    for (const QString &refused : {outside, root, root + QStringLiteral("/.."), QString()})
        SecureTemporaryDirectory::cleanup(refused, root);
    EXPECT_TRUE(QFileInfo::exists(outside));
    EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/a.wav")));

    // Empties the root but keeps the root folder itself, so it can be used again.
    SecureTemporaryDirectory::removeLeftovers(root);
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_TRUE(QFileInfo::exists(root));
    EXPECT_TRUE(QFileInfo::exists(outside));
}
