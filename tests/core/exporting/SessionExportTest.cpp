/*
 * Checks how an export file gets its name, which application version it carries and how its bytes
 * reach the disk. The naming checks change the process's time zone and default locale and the
 * write checks lower its file-size limit, so guards or saved values put that global state back
 * afterwards. The write checks build on one another: the file left by the successful write is what
 * the failing ones must not touch.
 */
#include "support/AwaitTask.h"
#include "support/ScopedTimeZone.h"

#include "core/exporting/SessionExport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>
#include <QTimeZone>

#include <csignal>
#include <ctime>
#include <sys/resource.h>

using namespace orvella;
using namespace orvella::test;
using core::ExportFormat;

namespace {

class ScopedLocale
{
public:
    explicit ScopedLocale(const QLocale &locale) { QLocale::setDefault(locale); }
    ~ScopedLocale() { QLocale::setDefault(m_previous); }

private:
    // A default-constructed QLocale is a copy of the current default. Members are initialised
    // before the constructor's body runs, so this holds the old locale by the time setDefault
    // replaces it.
    QLocale m_previous;
};

QByteArray readExportedFile(const QString &path)
{
    // A file that can't be opened reads as empty, so a missing export fails a comparison with
    // expected content.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

TEST(SessionExportTest, FileNameUsesAsciiDigitsAndTheSystemZoneWhateverTheLocale)
{
    const QLocale locales[] = {QLocale(QLocale::Arabic, QLocale::Egypt), QLocale(QLocale::Persian, QLocale::Iran),
                               QLocale(QLocale::Hindi, QLocale::India), QLocale(QLocale::Thai, QLocale::Thailand),
                               QLocale(QLocale::English, QLocale::UnitedStates), QLocale(QLocale::German, QLocale::Germany)};
    // Zones with whole-hour, half-hour and quarter-hour offsets on both sides of UTC.
    const QByteArray zones[] = {"UTC", "Asia/Kolkata", "America/St_Johns", "Pacific/Chatham", "Europe/Berlin"};
    for (const auto &zone : zones) {
        const ScopedTimeZone timeZone(zone);
        for (const auto &locale : locales) {
            const ScopedLocale scopedLocale(locale);
            // The local time is read in the zone set above, so 09:07:59 gives 0907 in every zone;
            // the seconds are dropped, not rounded up.
            const QDateTime local(QDate(2025, 3, 3), QTime(9, 7, 59), Qt::LocalTime);
            EXPECT_EQ(core::exportFileName(local, ExportFormat::markdown), QStringLiteral("Session-2025-03-03-0907.md"))
                << zone.toStdString() << " " << locale.name().toStdString();
            // The same moment given in UTC names the local time of the system's zone.
            EXPECT_EQ(core::exportFileName(local.toUTC(), ExportFormat::srt), QStringLiteral("Session-2025-03-03-0907.srt"))
                << zone.toStdString() << " " << locale.name().toStdString();
        }
    }
    {
        const ScopedTimeZone timeZone("Asia/Kolkata");
        // India is 5:30 ahead of UTC, so 18:45 becomes 00:15 of the next day, which also moves the
        // month and the year.
        const QDateTime utc(QDate(2025, 12, 31), QTime(18, 45), QTimeZone::utc());
        EXPECT_EQ(core::exportFileName(utc, ExportFormat::plainText), QStringLiteral("Session-2026-01-01-0015.txt"));
    }
}

TEST(SessionExportTest, ApplicationVersionFallsBackWhenUnset)
{
    const QString previous = QCoreApplication::applicationVersion();
    QCoreApplication::setApplicationVersion(QString());
    EXPECT_EQ(core::exportApplicationVersion(), QStringLiteral("0.0.0"));
    QCoreApplication::setApplicationVersion(QStringLiteral("2.4.1"));
    EXPECT_EQ(core::exportApplicationVersion(), QStringLiteral("2.4.1"));
    QCoreApplication::setApplicationVersion(previous);
}

TEST(SessionExportTest, AFailedWriteLeavesTheExistingFileAsItWas)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("Session-2025-03-03-0907.md"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("the earlier export");
    }

    awaitTask(core::writeExportFile(path, "a new export"));
    EXPECT_EQ(readExportedFile(path), QByteArray("a new export"));

    // A file-size limit makes the write fail part-way, even for a privileged user.
    struct rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    // The default action of SIGXFSZ ends the process. With the signal ignored, a write past the
    // limit returns an error instead.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    // A short export (held in a buffer) and a long one (written straight through).
    for (const qsizetype size : {qsizetype(100), qsizetype(1) << 20}) {
        struct rlimit limited = previous;
        // Just the soft limit goes down: the hard one stays, so an unprivileged process may raise
        // the soft one again. Both sizes, 100 bytes and 1 MiB, exceed 32 bytes.
        limited.rlim_cur = 32;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        EXPECT_THROW(awaitTask(core::writeExportFile(path, QByteArray(size, 'x'))), core::ExportError) << size;
        setrlimit(RLIMIT_FSIZE, &previous);
    }
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(readExportedFile(path), QByteArray("a new export"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"Session-2025-03-03-0907.md"})
        << "no temporary file is left behind";

    EXPECT_THROW(awaitTask(core::writeExportFile(dir.filePath(QStringLiteral("missing/x.md")), "x")), core::ExportError);
}
