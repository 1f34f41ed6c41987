#include "core/library/SealedSpoolFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace orvella::core;

namespace {

QByteArray piece(int size, char seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(seed + i * 7);
    return bytes;
}

} // namespace

// Pieces come back as they were written, in any order; the file has no name in its folder, holds
// nothing once no piece waits in it, and keeps no plain text of what it holds.
TEST(SealedSpoolFileTest, PiecesComeBackAsWrittenAndTheFileEmptiesWhenNoneWaits)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    SealedSpoolFile spool(folder.path(), QStringLiteral("voice frames"));
    EXPECT_TRUE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden).isEmpty()) << "the spool has no name";

    const QList<QByteArray> pieces{piece(180000, 'a'), piece(1, 'b'), QByteArray(), piece(4096, 'c')};
    QList<SealedSpoolFile::Place> places;
    for (const QByteArray &bytes : pieces)
        places.append(spool.write(bytes));
    EXPECT_EQ(spool.waitingPieces(), size_t(pieces.size()));
    EXPECT_GT(spool.fileBytes(), 180000 + 1 + 4096);

    // Taken out of order: each place names its own piece.
    for (const int index : {2, 0, 3}) {
        EXPECT_EQ(spool.take(places[index]), pieces[index]) << "piece " << index;
        EXPECT_GT(spool.fileBytes(), 0) << "a piece still waits";
    }
    spool.forget(); // the last one, dropped unread
    EXPECT_EQ(spool.waitingPieces(), 0u);
    EXPECT_EQ(spool.fileBytes(), 0) << "emptied when no piece waits";

    // Written again from the start of the emptied file.
    const SealedSpoolFile::Place again = spool.write(pieces[3]);
    EXPECT_EQ(again.offset, 0);
    EXPECT_EQ(spool.take(again), pieces[3]);
}

// A place that does not name a whole piece written there fails as a spool error, whatever the
// bytes it reads, and is counted out like any piece taken.
TEST(SealedSpoolFileTest, AWrongPlaceIsAnErrorNotOtherBytes)
{
    QTemporaryDir folder;
    SealedSpoolFile spool(folder.path(), QStringLiteral("waiting audio"));
    const SealedSpoolFile::Place first = spool.write(piece(1000, 'x'));
    const SealedSpoolFile::Place second = spool.write(piece(1000, 'y'));
    spool.write(piece(10, 'z'));
    struct Case
    {
        const char *name;
        SealedSpoolFile::Place place;
    };
    for (const Case &c : {Case{"within a piece", {first.offset + 1, first.bytes}},
                          Case{"cut short", {first.offset, first.bytes - 1}},
                          Case{"past the end", {second.offset + second.bytes, 100}}}) {
        EXPECT_THROW(spool.take(c.place), SpoolFileError) << c.name;
    }
    EXPECT_EQ(spool.waitingPieces(), 0u);
    EXPECT_EQ(spool.fileBytes(), 0);
}

// A folder that cannot hold the file fails at once, naming what was to be set aside.
TEST(SealedSpoolFileTest, AFolderThatCannotHoldTheFileIsAnError)
{
    QTemporaryDir folder;
    const QString blocked = folder.filePath(QStringLiteral("file"));
    QFile blocker(blocked);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    try {
        SealedSpoolFile spool(blocked + QStringLiteral("/inside"), QStringLiteral("voice frames"));
        ADD_FAILURE() << "a spool was made inside a file";
    } catch (const SpoolFileError &error) {
        EXPECT_TRUE(error.localizedDescription().contains(QStringLiteral("voice frames"))) << qPrintable(error.localizedDescription());
    }
}
