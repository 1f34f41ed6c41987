/*
 * Copies older library folders into a new, private, unencrypted archive folder and adds a report
 * of what was copied and what was not. The asynchronous entry point runs the blocking export on a
 * pool thread and carries its result or exception back. The export validates the paths, lists the
 * sources, creates the archive, copies folder by folder and writes the report last. From the
 * archive's creation on, work goes through open directory descriptors instead of full paths, so
 * renaming or swapping a folder cannot redirect it. A single file's failure becomes a line in the
 * report, not an exception.
 */
#include "core/library/LegacyHistoryArchive.h"

#include "core/library/TranscriptDirectories.h"
#include "platform/Logger.h"

#include <QCoroFuture>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvella::core {

namespace {

using ArchiveError = LegacyHistoryArchive::ArchiveError;

const Logger &log()
{
    static const Logger logger{QStringLiteral("LegacyArchive")};
    return logger;
}

// Sole owner of a POSIX descriptor, closed in the destructor; -1 stands for none, while 0 is a
// valid one. Declaring the moves removes the copies, so no two objects close the same number.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd = -1)
        : m_fd(fd)
    {
    }
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(FileDescriptor &&other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    // Swaps instead of closing: the old descriptor goes to the right-hand side and is closed when
    // that object dies. Assigning from a temporary therefore closes it at the end of the
    // statement.
    FileDescriptor &operator=(FileDescriptor &&other) noexcept
    {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

QString errnoText() { return QString::fromLocal8Bit(std::strerror(errno)); }

// Opens `relative` below the folder `root` one component at a time, refusing a symbolic link
// at every step, so that a folder swapped for a link during the export cannot lead outside.
FileDescriptor openBeneath(int root, const QString &relative, int finalFlags)
{
    // For "1-History/a/b", "1-History" and "a" are opened as directories and "b" with
    // `finalFlags`. An empty path has no parts and gives a duplicate of the root.
    const QStringList parts = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // A duplicate, because `current` closes what it holds at each step and the caller's root has
    // to stay open.
    FileDescriptor current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    for (qsizetype i = 0; i < parts.size() && current.valid(); ++i) {
        const QByteArray name = QFile::encodeName(parts.at(i));
        const bool last = i == parts.size() - 1;
        const int flags = (last ? finalFlags : (O_RDONLY | O_DIRECTORY)) | O_NOFOLLOW | O_CLOEXEC;
        // The new descriptor is opened relative to the old one before the assignment lets the old
        // one go. On failure `current` becomes invalid, which ends the loop and tells the caller.
        current = FileDescriptor(::openat(current.get(), name.constData(), flags));
    }
    return current;
}

// A folder or regular file found by the listing. Links and special files never become an entry;
// they go straight to the unresolved list.
struct Entry
{
    int root;         // index into the roots
    QString relative; // below the root
    bool directory;
};

// A chosen root. `path` is canonical, and the folder name starts with the root's position, so two
// roots both called "History" become "1-History" and "2-History".
struct Source
{
    QString path;
    QString archiveFolder; // name inside the archive
};

// write() may take only part of the data: if 40000 of 65536 bytes are accepted, the loop goes on
// with the remaining 25536. An interrupted call is repeated, and any other result without progress
// counts as failure.
bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Copies one file; answers the reason when it could not.
QString copyFile(int sourceRoot, const QString &relative, int destinationRoot, const QString &destinationRelative,
                 const CancellationToken &token)
{
    // An empty return value means success, so every failing path below has to give a text.
    FileDescriptor in = openBeneath(sourceRoot, relative, O_RDONLY);
    if (!in.valid())
        return errno == ELOOP ? QStringLiteral("symbolic link, not followed") : errnoText();
    struct stat info {};
    // Checks the opened descriptor, not the path, so the answer holds for the very file that is
    // read, even if the name was given to something else after the listing.
    if (::fstat(in.get(), &info) != 0)
        return errnoText();
    if (!S_ISREG(info.st_mode))
        return QStringLiteral("not a regular file");
    // "1-History/a/b.txt" is split into the folder "1-History/a" and the name "b.txt". The folder
    // is opened without following links, and the file is then created relative to it.
    const int slash = int(destinationRelative.lastIndexOf(QLatin1Char('/')));
    FileDescriptor folder = slash < 0 ? FileDescriptor(::fcntl(destinationRoot, F_DUPFD_CLOEXEC, 0))
                                      : openBeneath(destinationRoot, destinationRelative.left(slash), O_RDONLY | O_DIRECTORY);
    if (!folder.valid())
        return errnoText();
    const QByteArray name = QFile::encodeName(destinationRelative.mid(slash + 1));
    // O_EXCL makes an existing name an error instead of overwriting it, and 0600 keeps the copy
    // from other users.
    FileDescriptor out(::openat(folder.get(), name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid())
        return errnoText();
    QByteArray buffer(1 << 16, Qt::Uninitialized);
    QString failure;
    for (;;) {
        // Checked for each block of 64 KiB, so a large file does not hold up a cancellation.
        if (token.isCancelled()) {
            failure = QStringLiteral("export cancelled");
            break;
        }
        const ssize_t n = ::read(in.get(), buffer.data(), size_t(buffer.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            failure = errnoText();
            break;
        }
        if (n == 0)
            break;
        if (!writeAll(out.get(), buffer.constData(), size_t(n))) {
            failure = errnoText();
            break;
        }
    }
    // Some write errors only show when the data is forced to disk, so the copy counts as
    // successful only after fsync.
    if (failure.isEmpty() && ::fsync(out.get()) != 0)
        failure = errnoText();
    // Removes the partial copy, so that it cannot be taken for a whole file. The reason is already
    // stored as text, so unlinkat cannot change it.
    if (!failure.isEmpty())
        ::unlinkat(folder.get(), name.constData(), 0);
    return failure;
}

// Expects a finished manifest: the status, the count and the unresolved list are printed as they
// stand.
QString reportText(const QList<Source> &sources, const LegacyHistoryArchive::Manifest &manifest)
{
    QString text;
    text += QStringLiteral("Archive of an older library\n");
    text += QStringLiteral("Created: %1\n\n").arg(QDateTime::currentDateTime().toString(Qt::ISODate));
    text += QStringLiteral("Scope: the files present in the selected folders when the export ran. The archive is "
                           "not encrypted and is not part of the library; it does not import older history into "
                           "Library. Keep the original folders.\n\n");
    text += QStringLiteral("Source folders:\n");
    // Both values go into one arg() call, which fills the places in a single pass, so a "%1"
    // inside a folder name is not replaced.
    for (const Source &source : sources)
        text += QStringLiteral("  %1  <-  %2\n").arg(source.archiveFolder, source.path);
    text += QStringLiteral("\nFiles copied: %1\n").arg(manifest.copiedFiles);
    QString status = manifest.status == LegacyHistoryArchive::Status::complete ? QStringLiteral("complete")
                                                                               : QStringLiteral("incomplete");
    if (manifest.wasCancelled)
        status += QStringLiteral(" (cancelled)");
    text += QStringLiteral("Status: %1\n").arg(status);
    text += QStringLiteral("\nUnresolved files: %1\n").arg(manifest.unresolvedFiles.size());
    for (const QString &line : manifest.unresolvedFiles)
        text += QStringLiteral("  ") + line + QLatin1Char('\n');
    return text;
}

// Compares whole path components: the added slash keeps "/a/History2" from counting as inside
// "/a/History". The root "/" already ends in one. It compares text only, so both paths must be
// canonical.
bool isInside(const QString &path, const QString &folder)
{
    return path == folder || path.startsWith(folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/'));
}

} // namespace

// Builds the path without looking at the disk: a data folder "/x/data" gives "/x/History".
QString LegacyHistoryArchive::legacyData()
{
    // Versions before 0.4 kept their library beside the application's data folder.
    return QDir::cleanPath(QFileInfo(TranscriptDirectories::data()).absolutePath() + QStringLiteral("/History"));
}

bool LegacyHistoryArchive::hasLegacyData() { return QFileInfo(legacyData()).isDir(); }

// Arguments are taken by value and copied into the worker, which therefore needs neither this
// object nor the caller's variables. `progress` is called on the pool thread.
QCoro::Task<LegacyHistoryArchive::Report> LegacyHistoryArchive::exportArchive(QStringList roots, QString destination,
                                                                            std::function<void(double)> progress,
                                                                            CancellationToken token) const
{
    const LegacyHistoryArchive archive = *this;
    // Errors cross the worker's future only as an exception pointer. The work and its future
    // are named: temporaries with destructors inside a co_await expression are destroyed twice
    // by some compilers.
    using Outcome = std::pair<std::optional<Report>, std::exception_ptr>;
    auto work = [archive, roots, destination, progress, token]() -> Outcome {
        try {
            return Outcome{archive.exportBlocking(roots, destination, progress, token), nullptr};
        } catch (...) {
            return Outcome{std::nullopt, std::current_exception()};
        }
    };
    QFuture<Outcome> future = QtConcurrent::run(std::move(work));
    const Outcome outcome = co_await future;
    const std::optional<Report> &report = outcome.first;
    const std::exception_ptr &failure = outcome.second;
    // The worker fills exactly one half of the pair, so without an exception the report is present
    // and can be dereferenced.
    if (failure)
        std::rethrow_exception(failure);
    co_return *report;
}

// Errors thrown before the archive folder is made leave nothing on disk. Once it exists, an error
// is completionUnconfirmed and carries the archive's path, because the folder stays behind.
LegacyHistoryArchive::Report LegacyHistoryArchive::exportBlocking(const QStringList &roots, const QString &destination,
                                                                  const std::function<void(double)> &progress,
                                                                  const CancellationToken &token) const
{
    if (roots.isEmpty())
        throw ArchiveError(ArchiveError::Case::sourceUnavailable, QStringLiteral("No source folder was chosen."));
    QList<Source> sources;
    for (const QString &root : roots) {
        const QFileInfo info(root);
        // Resolves links in the chosen root itself and is empty for a missing path. Links below
        // the root are not followed.
        const QString canonical = info.canonicalFilePath();
        if (canonical.isEmpty() || !QFileInfo(canonical).isDir())
            throw ArchiveError(ArchiveError::Case::sourceUnavailable, QStringLiteral("A source folder cannot be opened."));
        // The root "/" has no file name and becomes "1-folder" when it is the first source.
        QString name = QFileInfo(canonical).fileName();
        if (name.isEmpty())
            name = QStringLiteral("folder");
        sources.append(Source{canonical, QStringLiteral("%1-%2").arg(sources.size() + 1).arg(name)});
    }

    const QFileInfo target(destination);
    // Only the parent has to exist. A destination with a trailing slash has an empty file name and
    // is refused.
    const QString parent = QFileInfo(target.absolutePath()).canonicalFilePath();
    const QString name = target.fileName();
    if (parent.isEmpty() || name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        throw ArchiveError(ArchiveError::Case::destinationUnavailable, QStringLiteral("The destination's folder cannot be used."));
    const QString archivePath = QDir(parent).filePath(name);
    // Both sides are canonical, so a link in the destination's parent cannot hide that the archive
    // would land in a source.
    for (const Source &source : sources) {
        if (isInside(archivePath, source.path))
            throw ArchiveError(ArchiveError::Case::destinationInsideSource,
                               QStringLiteral("The archive would lie inside a source folder."));
    }
    // lstat also finds a dangling link, which a check that follows links would report as absent.
    // Other lstat errors are left for mkdir to meet.
    struct stat existing {};
    if (::lstat(QFile::encodeName(archivePath).constData(), &existing) == 0)
        throw ArchiveError(ArchiveError::Case::destinationExists, QStringLiteral("The destination already exists."));

    // Listing first gives the progress its total; links are listed but never entered.
    QList<Entry> entries;
    QStringList unresolved;
    for (int r = 0; r < sources.size(); ++r) {
        // Hidden entries are included, and QDir::System brings in broken links and special files,
        // so that they can be reported instead of silently left out.
        QDirIterator it(sources.at(r).path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        const QDir base(sources.at(r).path);
        while (it.hasNext()) {
            const QString path = it.next();
            const QString relative = base.relativeFilePath(path);
            struct stat info {};
            // lstat describes the link and not its target, so the link test has to come from this
            // call.
            if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
                unresolved.append(sources.at(r).archiveFolder + QLatin1Char('/') + relative + QStringLiteral(": ") + errnoText());
            } else if (S_ISLNK(info.st_mode)) {
                unresolved.append(sources.at(r).archiveFolder + QLatin1Char('/') + relative
                                  + QStringLiteral(": symbolic link, not followed"));
            } else if (S_ISDIR(info.st_mode)) {
                entries.append(Entry{r, relative, true});
            } else if (S_ISREG(info.st_mode)) {
                entries.append(Entry{r, relative, false});
            } else {
                unresolved.append(sources.at(r).archiveFolder + QLatin1Char('/') + relative
                                  + QStringLiteral(": not a regular file"));
            }
        }
    }
    // Parents before children, so every folder exists before what it holds.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        // Orders by source, then by depth: "a" has no slash, "a/b" one and "a/b/c.txt" two.
        // Entries of equal depth keep the listing's order.
        return a.root != b.root ? a.root < b.root : a.relative.count(QLatin1Char('/')) < b.relative.count(QLatin1Char('/'));
    });

    // The last check before anything is created. From here on a cancellation is recorded in the
    // manifest and the report is still written.
    token.checkCancellation();

    const QByteArray archiveBytes = QFile::encodeName(archivePath);
    // mkdir either creates the folder or fails, so a name that appeared after the earlier check is
    // still refused and never reused.
    if (::mkdir(archiveBytes.constData(), 0700) != 0) {
        if (errno == EEXIST)
            throw ArchiveError(ArchiveError::Case::destinationExists, QStringLiteral("The destination already exists."));
        throw ArchiveError(ArchiveError::Case::destinationUnavailable,
                           QStringLiteral("The archive folder cannot be created: %1").arg(errnoText()));
    }
    FileDescriptor archiveFd(::open(archiveBytes.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The umask can take bits away from mkdir's mode; fchmod sets exactly 0700 on the opened
    // folder.
    if (!archiveFd.valid() || ::fchmod(archiveFd.get(), 0700) != 0)
        throw ArchiveError(ArchiveError::Case::completionUnconfirmed,
                           QStringLiteral("The archive folder cannot be made private."), archivePath);

    // Filled in the order of `sources`, so an entry's `root` indexes both.
    std::vector<FileDescriptor> sourceFds;
    for (const Source &source : sources) {
        sourceFds.push_back(FileDescriptor(::open(QFile::encodeName(source.path).constData(),
                                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
        if (!sourceFds.back().valid())
            throw ArchiveError(ArchiveError::Case::completionUnconfirmed,
                               QStringLiteral("A source folder could not be opened."), archivePath);
        if (::mkdirat(archiveFd.get(), QFile::encodeName(source.archiveFolder).constData(), 0700) != 0)
            throw ArchiveError(ArchiveError::Case::completionUnconfirmed,
                               QStringLiteral("The archive's folders could not be created."), archivePath);
    }

    Manifest manifest;
    // Progress counts regular files only; folders take no share of it.
    const qsizetype fileCount = std::count_if(entries.begin(), entries.end(), [](const Entry &e) { return !e.directory; });
    qsizetype filesDone = 0;
    for (const Entry &entry : entries) {
        if (token.isCancelled()) {
            manifest.wasCancelled = true;
            break;
        }
        const QString archiveRelative = sources.at(entry.root).archiveFolder + QLatin1Char('/') + entry.relative;
        if (entry.directory) {
            const int slash = int(archiveRelative.lastIndexOf(QLatin1Char('/')));
            FileDescriptor folder = openBeneath(archiveFd.get(), archiveRelative.left(slash), O_RDONLY | O_DIRECTORY);
            // If a folder cannot be made, the loop goes on. Files below it then fail to open their
            // parent and are listed one by one.
            if (!folder.valid()
                || ::mkdirat(folder.get(), QFile::encodeName(archiveRelative.mid(slash + 1)).constData(), 0700) != 0)
                unresolved.append(archiveRelative + QStringLiteral("/: ") + errnoText());
            continue;
        }
        const QString failure = copyFile(sourceFds.at(size_t(entry.root)).get(), entry.relative, archiveFd.get(), archiveRelative, token);
        // A copy stopped by cancellation is not listed by name, because the summary line after the
        // loop counts it.
        if (failure.isEmpty())
            ++manifest.copiedFiles;
        else if (!token.isCancelled())
            unresolved.append(archiveRelative + QStringLiteral(": ") + failure);
        // Failed files count as done too, so progress still reaches the end.
        ++filesDone;
        if (progress && fileCount > 0)
            progress(double(filesDone) / double(fileCount));
    }
    // The token is asked again because it may have been cancelled during the last copy, after the
    // loop's own check. With ten files and six copied, the line reads "4 files not copied: export
    // cancelled".
    if (manifest.wasCancelled || token.isCancelled()) {
        manifest.wasCancelled = true;
        // Files not reached are unresolved too: the archive must not pass for complete.
        if (manifest.copiedFiles < fileCount)
            unresolved.append(QStringLiteral("%1 files not copied: export cancelled").arg(fileCount - manifest.copiedFiles));
    }
    manifest.unresolvedFiles = unresolved;
    // The status follows from the unresolved list alone, so whatever makes an archive incomplete
    // has to add a line there first.
    manifest.status = unresolved.isEmpty() ? Status::complete : Status::incomplete;

    const QByteArray text = reportText(sources, manifest).toUtf8();
    // Written last, so an export that stopped earlier leaves a folder without a report.
    FileDescriptor report(::openat(archiveFd.get(), kReportFileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // The report is synced first and then the archive folder, so that the file's name reaches the
    // disk as well as its content.
    const bool written = report.valid() && writeAll(report.get(), text.constData(), size_t(text.size()))
        && ::fsync(report.get()) == 0 && ::fsync(archiveFd.get()) == 0;
    if (!written)
        throw ArchiveError(ArchiveError::Case::completionUnconfirmed,
                           QStringLiteral("The archive's report could not be written."), archivePath);
    // Also sent when there were no files or the export was cancelled, so listeners see an end in
    // those cases too.
    if (progress)
        progress(1.0);
    log().info(QStringLiteral("Older library archive written: %1 files, %2 unresolved%3")
                   .arg(manifest.copiedFiles)
                   .arg(manifest.unresolvedFiles.size())
                   .arg(manifest.wasCancelled ? QStringLiteral(", cancelled") : QString()));
    return Report{archivePath, manifest};
}

} // namespace orvella::core
