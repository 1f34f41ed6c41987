/*
 * Checks which URLs, drops and raw audio data become import sources. A URL counts when it names an
 * existing local file with a media suffix; a drop is judged by its files, and by its data types
 * when it has no files. The last test follows audio bytes from payload to written file, and
 * removes the written folders itself, because the resolver chooses their place without knowing the
 * fixture's temporary folder.
 */
#include "core/importing/MediaImportSourceResolver.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QMimeData>
#include <QTemporaryDir>

namespace orvella::test {
namespace {

using core::AudioImportDropPayloadResolver;
using core::MediaImportSourceResolver;

class MediaImportSourceResolverTest : public ::testing::Test
{
protected:
    // Makes a real file of one byte. Since that byte is no media, the files accepted below are
    // accepted by name and existence, not by content.
    QUrl file(const QString &name)
    {
        const QString path = QDir(dir.path()).filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
        return QUrl::fromLocalFile(path);
    }
    QTemporaryDir dir;
};

TEST_F(MediaImportSourceResolverTest, OnlyExistingLocalMediaFilesAreSources)
{
    // The upper-case suffix checks that case does not matter.
    const QUrl wav = file(QStringLiteral("a.WAV"));
    const QUrl video = file(QStringLiteral("b.mp4"));
    const QUrl text = file(QStringLiteral("c.txt"));
    // The whole name is "mp3" with no dot, so there is no suffix to go by.
    const QUrl noSuffix = file(QStringLiteral("mp3"));
    const QUrl folder = QUrl::fromLocalFile(dir.path());
    const QUrl missing = QUrl::fromLocalFile(QDir(dir.path()).filePath(QStringLiteral("gone.mp3")));
    const QUrl remote(QStringLiteral("https://example.com/talk.mp3"));
    // A folder with a media suffix separates the check for a regular file from the check of the
    // name.
    QDir(dir.path()).mkdir(QStringLiteral("folder.mp3"));
    const QUrl folderWithSuffix = QUrl::fromLocalFile(QDir(dir.path()).filePath(QStringLiteral("folder.mp3")));

    struct Case
    {
        QUrl url;
        bool importable;
    };
    for (const Case &c : {Case{wav, true}, Case{video, true}, Case{text, false}, Case{noSuffix, false}, Case{folder, false},
                          Case{missing, false}, Case{remote, false}, Case{folderWithSuffix, false}}) {
        EXPECT_EQ(MediaImportSourceResolver::canImportConcreteFileURL(c.url), c.importable) << c.url.toString().toStdString();
    }

    // Seven URLs go in. The text file, the remote one, the missing one and the folder are dropped,
    // as is the second wav, which leaves wav and then video.
    const auto sources = MediaImportSourceResolver::resolveSources(
        QList<QUrl>{text, wav, remote, video, wav, missing, folderWithSuffix});
    ASSERT_EQ(sources.size(), 2);
    EXPECT_EQ(sources[0].fileUrl, wav) << "order kept, duplicates dropped";
    EXPECT_EQ(sources[1].fileUrl, video);
    EXPECT_FALSE(sources[0].isManagedTemporary);
}

TEST_F(MediaImportSourceResolverTest, ExternalDropsAreAcceptedForImportableFilesOrAudioData)
{
    const QUrl wav = file(QStringLiteral("a.wav"));
    const QUrl text = file(QStringLiteral("c.txt"));
    struct Case
    {
        QList<QUrl> files;
        QStringList types;
        bool accepted;
    };
    // One importable file is enough, as the text and wav pair shows. Once there are files the
    // types no longer help: a text file is refused even beside audio/wav, while audio/mpeg without
    // files is accepted.
    for (const Case &c : {Case{{wav}, {QStringLiteral("text/uri-list")}, true}, Case{{text, wav}, {}, true},
                          Case{{text}, {QStringLiteral("audio/wav")}, false}, Case{{}, {QStringLiteral("audio/mpeg")}, true},
                          Case{{}, {QStringLiteral("text/plain"), QStringLiteral("image/png")}, false}, Case{{}, {}, false}}) {
        EXPECT_EQ(AudioImportDropPayloadResolver::canAcceptExternalDrop(c.files, c.types), c.accepted)
            << c.files.size() << " " << c.types.join(QLatin1Char(',')).toStdString();
    }
    const QStringList types = AudioImportDropPayloadResolver::supportedDropTypeIdentifiers();
    EXPECT_EQ(types.first(), QStringLiteral("text/uri-list"));
    EXPECT_TRUE(types.contains(QStringLiteral("audio/x-wav")));
}

TEST_F(MediaImportSourceResolverTest, DroppedDataBecomesAPrivateFileWithASafeName)
{
    // No payload comes from data without an audio type, nor from an audio type with empty bytes.
    EXPECT_FALSE(MediaImportSourceResolver::pasteboardAudioPayload({{QStringLiteral("text/plain"), "x"}}, std::nullopt));
    EXPECT_FALSE(MediaImportSourceResolver::pasteboardAudioPayload({{QStringLiteral("audio/wav"), QByteArray()}}, std::nullopt));

    struct Case
    {
        QString suggested;
        QString expected;
    };
    // The suffix comes from the data's type, so "Weekly Sync.m4a" becomes "Weekly Sync.wav". Of
    // "a/b\c:d" and its line break, the part after the slash remains and loses the backslash,
    // colon and break, giving "bcd". A name with nothing usable falls back to "Dropped Audio".
    for (const Case &c : {Case{QStringLiteral("Weekly Sync.m4a"), QStringLiteral("Weekly Sync.wav")},
                          Case{QStringLiteral("../../../.bashrc"), QStringLiteral("Dropped Audio.wav")},
                          Case{QStringLiteral("a/b\\c:d\n"), QStringLiteral("bcd.wav")}, Case{QString(), QStringLiteral("Dropped Audio.wav")}}) {
        const auto payload = MediaImportSourceResolver::pasteboardAudioPayload({{QStringLiteral("audio/wav"), "RIFF"}}, c.suggested);
        ASSERT_TRUE(payload.has_value());
        const auto source = MediaImportSourceResolver::resolveSource(*payload);
        ASSERT_TRUE(source.has_value());
        EXPECT_TRUE(source->isManagedTemporary);
        const QFileInfo written(source->fileUrl.toLocalFile());
        EXPECT_EQ(written.fileName(), c.expected) << c.suggested.toStdString();
        // Each file sits in a folder of its own inside the managed directory, hence the two steps
        // up here and the removal of the parent folder below.
        EXPECT_EQ(QFileInfo(written.absolutePath()).absolutePath(), MediaImportSourceResolver::managedTemporaryDropDirectory());
        // Masking leaves just these three permission bits, and none of them may be set.
        EXPECT_EQ(written.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteOther),
                  QFileDevice::Permissions());
        QDir(written.absolutePath()).removeRecursively();
    }

    QMimeData data;
    data.setData(QStringLiteral("audio/mpeg"), "ID3");
    // With no URLs in the drop, the bytes themselves are written out, and audio/mpeg gives the
    // suffix .mp3.
    const auto fromDrop = MediaImportSourceResolver::resolveSources(&data);
    ASSERT_EQ(fromDrop.size(), 1);
    EXPECT_TRUE(fromDrop[0].fileUrl.fileName().endsWith(QStringLiteral(".mp3")));
    QDir(QFileInfo(fromDrop[0].fileUrl.toLocalFile()).absolutePath()).removeRecursively();
}

} // namespace
} // namespace orvella::test
