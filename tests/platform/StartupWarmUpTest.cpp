// The start-up warm-up reads the font database and the image format plugins beside the main
// thread. Each test runs in a process of its own, so the main thread here meets a database and
// plugins that nobody has read yet, as the program's first window does.
#include "platform/StartupWarmUp.h"

#include <QApplication>
#include <QBuffer>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QImageReader>
#include <QSet>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

using namespace orvella;

TEST(StartupWarmUpTest, TextAndPicturesUsedWhileItRunsComeOutAsWithoutIt)
{
    std::optional<StartupWarmUp> warmUp(std::in_place);
    // At once on the main thread: a text laid out and a picture written and read back through
    // a format that a plugin brings.
    const QString text = QStringLiteral("Drop Audio Files to Import");
    const int widthMeanwhile = QFontMetrics(QApplication::font()).horizontalAdvance(text);
    QImage picture(24, 16, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    QBuffer encoded;
    ASSERT_TRUE(encoded.open(QIODevice::ReadWrite));
    ASSERT_TRUE(picture.save(&encoded, "JPEG")) << "the JPEG plugin is installed with Qt";
    encoded.seek(0);
    const QImage readBack = QImageReader(&encoded, "JPEG").read();
    warmUp.reset();

    EXPECT_EQ(readBack.size(), picture.size());
    const QStringList families = QFontDatabase::families();
    ASSERT_FALSE(families.isEmpty());
    EXPECT_EQ(QSet<QString>(families.begin(), families.end()).size(), families.size()) << "each family is listed once";
    EXPECT_TRUE(families.contains(QFontInfo(QApplication::font()).family()));
    // A font made now, after the warm-up, measures the text as the one used meanwhile did.
    QFont fresh(QApplication::font().family(), QApplication::font().pointSize());
    EXPECT_EQ(QFontMetrics(fresh).horizontalAdvance(text), widthMeanwhile);
    EXPECT_TRUE(QImageReader::supportedImageFormats().contains("jpeg"));
}

TEST(StartupWarmUpTest, GoingAtOnceWaitsForItsReadingToEnd)
{
    // Made and dropped at once, as when the program quits right after its start: the reading
    // ends before the warm-up is gone, and the database it filled stays usable.
    { const StartupWarmUp warmUp; }
    EXPECT_FALSE(QFontDatabase::families().isEmpty());
    EXPECT_GT(QFontMetrics(QApplication::font()).height(), 0);
}

TEST(StartupWarmUpTest, TheProgramsOwnReadRunsBesideTheMainThreadAndIsDoneWhenItGoes)
{
    std::atomic<bool> ran{false};
    std::thread::id reader;
    {
        const StartupWarmUp warmUp([&] {
            reader = std::this_thread::get_id();
            ran = true;
        });
    }
    EXPECT_TRUE(ran) << "done before the warm-up is gone";
    EXPECT_NE(reader, std::this_thread::get_id()) << "read beside the main thread";
}
