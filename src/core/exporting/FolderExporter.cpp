/*
 * Carries out a FolderExportPlan on disk with POSIX calls that work relative to open directory
 * descriptors. exportPlan first creates the export's directory and its sub-directories, then
 * starts a few lanes that share one ExportRun. Each lane takes the next session, awaits its bytes
 * from the payload and has them written as a new file by blocking work. Results are kept by plan
 * index, so the final report follows the plan's order whatever order the lanes finish in. A
 * problem with one session is recorded and does not stop the others.
 */
#include "core/exporting/FolderExporter.h"

#include "core/exporting/ExportPathComponent.h"
#include "core/library/BlockingWork.h"

#include <QCoreApplication>
#include <QDir>
#include <QThread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace orvella::core {

namespace {

// Qt fills in %n only for a count of zero or more, so the default of -1 means a text without a
// plural.
QString tr(const char *text, const char *comment, int n = -1)
{
    return QCoreApplication::translate("SessionExporter", text, comment, n);
}

QString reason(int error)
{
    return QString::fromStdString(std::generic_category().message(error));
}

// Taking a numbered name gives up after this many tries.
constexpr int kMaxNameNumber = 10000;

// Owns one descriptor and closes it when destroyed. It can be moved but not copied, so no
// descriptor is closed twice; -1 stands for none.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd = -1)
        : m_fd(fd)
    {
    }
    FileDescriptor(FileDescriptor &&other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    FileDescriptor &operator=(FileDescriptor &&other) noexcept
    {
        // After the swap the other object holds the old descriptor and closes it at its own end.
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }
    bool isValid() const { return m_fd >= 0; }

private:
    int m_fd;
};

// A directory below `parent`, opened only when it is a real directory: a symbolic link in its
// place fails (ELOOP or ENOTDIR) instead of leading elsewhere.
FileDescriptor openChildDirectory(int parent, const QString &name)
{
    return FileDescriptor(::openat(parent, QFile::encodeName(name).constData(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Called before a name reaches the system: a separator or ".." inside a component would lead
// openat or mkdirat out of the directory it is given.
void requireSafe(const QString &component)
{
    if (!isSafePathComponent(component))
        throw ExportError(tr("The export refused an unsafe file name.", "Export error"));
}

// Walks from the export's directory down `components`, never through a link.
FileDescriptor openDirectory(int root, const QStringList &components)
{
    // Walking starts on a duplicate, so the caller's root stays open when the walk closes its
    // steps. With no components the duplicate itself is returned.
    FileDescriptor current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    for (const auto &component : components) {
        requireSafe(component);
        FileDescriptor next = openChildDirectory(current.get(), component);
        if (!next.isValid()) {
            // errno is saved at once, because building the message may make calls that overwrite
            // it.
            const int error = errno;
            // Both arguments go into one arg call: a folder name that contains "%2" is then not
            // taken for a place marker.
            throw ExportError(tr("The folder “%1” of the export cannot be opened: %2", "Export error")
                                  .arg(component, reason(error)));
        }
        // The parent's descriptor moves into next and is closed at the end of this round.
        current = std::move(next);
    }
    return current;
}

// The export's own directory. The descriptor is what files are opened against; the path only
// serves to report where they are. It is shared, so the descriptor stays open until the last write
// that uses it has ended.
struct ExportRoot
{
    FileDescriptor fd;
    QString path;
};

// Blocking. Creates the first free numbered directory in the destination, opens it, then creates
// the plan's sub-directories below it. Throws ExportError when the top directory cannot be made or
// opened.
std::shared_ptr<ExportRoot> createExportRoot(const FolderExportPlan &plan, const QString &destination)
{
    const QString destinationPath = QDir::cleanPath(QDir(destination).absolutePath());
    // The chosen folder itself is the user's choice and may be reached through a link.
    const FileDescriptor destinationFd(
        ::open(QFile::encodeName(destinationPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!destinationFd.isValid()) {
        const int error = errno;
        throw ExportError(tr("The folder “%1” cannot be opened: %2", "Export error").arg(destinationPath, reason(error)));
    }

    auto root = std::make_shared<ExportRoot>();
    for (int number = 1; number <= kMaxNameNumber; ++number) {
        const QString name = numberedName(plan.directoryName, number);
        requireSafe(name);
        // Creating is itself the test for a free name: mkdirat fails with EEXIST if anything has
        // that name, so nothing can slip in between a check and the creation. Any other error
        // would meet the next number too and ends the export.
        if (::mkdirat(destinationFd.get(), QFile::encodeName(name).constData(), 0777) != 0) {
            const int error = errno;
            if (error == EEXIST)
                continue;
            throw ExportError(tr("The export folder cannot be created in “%1”: %2", "Export error")
                                  .arg(destinationPath, reason(error)));
        }
        root->fd = openChildDirectory(destinationFd.get(), name);
        if (!root->fd.isValid()) {
            const int error = errno;
            throw ExportError(tr("The export folder cannot be opened: %1", "Export error").arg(reason(error)));
        }
        root->path = QDir(destinationPath).filePath(name);
        break;
    }
    // Reached without a descriptor only when every number was taken, hence EEXIST as the reason.
    if (!root->fd.isValid())
        throw ExportError(tr("The export folder cannot be created in “%1”: %2", "Export error")
                              .arg(destinationPath, reason(EEXIST)));
    if (!root->path.startsWith(destinationPath + QLatin1Char('/')))
        throw ExportError(tr("The export refused an unsafe file name.", "Export error"));

    // A directory that cannot be made here shows up as a failure of the files that go in it.
    for (const auto &components : plan.directories) {
        try {
            // The plan lists parents first, so for {"A", "B"} the directory "A" has already been
            // tried when it is opened here.
            const FileDescriptor parent = openDirectory(root->fd.get(), components.mid(0, components.size() - 1));
            requireSafe(components.last());
            ::mkdirat(parent.get(), QFile::encodeName(components.last()).constData(), 0777);
        } catch (const ExportError &) {
        }
    }
    return root;
}

// Returns false with errno still set by the failed write, which writeNewFile reads right after.
bool writeAll(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        // One call may take fewer bytes than offered, so the loop goes on from where it stopped.
        // Each request is capped at 1 GiB (1 << 30).
        const ssize_t written = ::write(fd, data, size_t(std::min<qint64>(left, 1 << 30)));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}

// Writes one file as a new file; an existing one (or a link) of that name is never opened,
// a numbered name is taken instead. Returns the absolute path written.
QString writeNewFile(const ExportRoot &root, const FolderExportPlan::File &file, const QString &extension,
                     const QByteArray &bytes)
{
    // Opening fails here if a sub-directory could not be made earlier, which turns that into a
    // problem of this one session.
    const FileDescriptor directory = openDirectory(root.fd.get(), file.directory);
    const QString suffix = extension.isEmpty() ? QString() : QLatin1Char('.') + extension;
    // The number has to go before the extension: "Notes.pdf" gives the base "Notes" and, if taken,
    // becomes "Notes 2.pdf".
    const QString base = file.fileName.endsWith(suffix) ? file.fileName.chopped(suffix.size()) : file.fileName;
    for (int number = 1; number <= kMaxNameNumber; ++number) {
        const QString name = number == 1 ? file.fileName : numberedName(base, number, extension);
        requireSafe(name);
        const QByteArray encoded = QFile::encodeName(name);
        // O_EXCL makes the call fail when the name exists, even as a link, so a file opened here
        // is new and belongs to this export.
        const int fd = ::openat(directory.get(), encoded.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                0666);
        if (fd < 0) {
            const int error = errno;
            if (error == EEXIST)
                continue;
            throw ExportError(tr("“%1” cannot be written: %2", "Export error").arg(name, reason(error)));
        }
        const bool written = writeAll(fd, bytes);
        // Holds the write's error if writing failed, and close does not replace it. After a full
        // write the value is stale: it becomes the error of close, or 0 if close succeeded.
        int error = errno;
        // Some file systems report a failed write only when the file is closed.
        if (::close(fd) != 0 && written)
            error = errno;
        else if (written)
            error = 0;
        // The incomplete file is removed, so a session reported as left out does not leave part of
        // a file behind.
        if (error != 0) {
            ::unlinkat(directory.get(), encoded.constData(), 0);
            throw ExportError(tr("“%1” cannot be written: %2", "Export error").arg(name, reason(error)));
        }
        QStringList parts{root.path};
        parts += file.directory;
        parts += name;
        return parts.join(QLatin1Char('/'));
    }
    throw ExportError(tr("“%1” cannot be written: %2", "Export error").arg(file.fileName, reason(EEXIST)));
}

// State shared by the lanes. It is read and changed only on the thread that started the export;
// blocking work receives copies instead. Each index is taken by one lane, which alone fills its
// entry in written or problems.
struct ExportRun
{
    FolderExportPlan plan;
    std::shared_ptr<ExportRoot> root;
    FolderExportPayload payload;
    qsizetype next = 0;
    std::vector<QString> written;  // per plan file; empty when left out
    std::vector<QString> problems; // per plan file; empty when written
};

QString describe(const std::exception_ptr &error)
{
    return errorDescription(error, tr("The session could not be exported.", "Export error"));
}

// One of a few concurrent workers: takes the next session of the plan until none is left.
// Everything it awaits resumes on the thread that started the export.
QCoro::Task<> runLane(std::shared_ptr<ExportRun> run)
{
    const QString extension = fileExtension(run->plan.format);
    while (run->next < run->plan.files.size()) {
        // There is no await between the test and the increment, so two lanes on the same thread
        // cannot take the same index and no lock is needed.
        const qsizetype index = run->next++;
        const auto &file = run->plan.files.at(index);
        QByteArray bytes;
        try {
            bytes = co_await run->payload(file.sessionId);
        } catch (...) {
            // A payload that throws costs only its own session; the lane goes on with the next.
            run->problems[size_t(index)] = describe(std::current_exception());
            continue;
        }
        try {
            // The lambda captures its own copy of the file entry and its own share of the root, so
            // the pool thread does not touch run. The bytes are moved, not copied.
            auto future = detail::startBlocking([root = run->root, file, extension, bytes = std::move(bytes)] {
                return writeNewFile(*root, file, extension, bytes);
            });
            // take rethrows what writeNewFile threw, and the handler below records it.
            run->written[size_t(index)] = (co_await future).take();
        } catch (...) {
            run->problems[size_t(index)] = describe(std::current_exception());
        }
    }
}

} // namespace

// The base class is initialized before m_report, so the message reads the report while it is still
// whole; only then is it moved into the member.
FolderExportIncompleteError::FolderExportIncompleteError(FolderExportReport report, const QString &firstProblem)
    // Without a loaded translation "%n" plurals stay unresolved: the English forms are chosen here.
    : ExportError((report.leftOutSessionIds.size() == 1
                       ? tr("1 session could not be exported and was left out: %1",
                            "Folder export error; the argument is the session's problem")
                       : QCoreApplication::translate("SessionExporter",
                                                     "%n sessions could not be exported and were left out: %1",
                                                     "Folder export error; the argument is the first session's problem",
                                                     int(report.leftOutSessionIds.size())))
                      .arg(firstProblem))
    , m_report(std::move(report))
{
}

QCoro::Task<FolderExportReport> FolderExporter::exportPlan(FolderExportPlan plan, QString destination,
                                                           FolderExportPayload payload)
{
    if (plan.rootFolderMissing)
        throw ExportError(tr("The folder to export no longer exists.", "Export error"));

    auto run = std::make_shared<ExportRun>();
    {
        // The work gets copies of the plan and the destination. An error from it leaves exportPlan
        // here, before the payload has been called.
        auto future = detail::startBlocking([plan, destination] { return createExportRoot(plan, destination); });
        run->root = (co_await future).take();
    }
    run->plan = std::move(plan);
    run->payload = std::move(payload);
    // Both lists get their full size before a lane starts, because lanes write by index and do not
    // append.
    run->written.resize(size_t(run->plan.files.size()));
    run->problems.resize(size_t(run->plan.files.size()));

    // A few sessions at a time keep the thread pool busy while each one waits for its reads.
    const int laneCount = std::clamp(QThread::idealThreadCount(), 1, 4);
    std::vector<QCoro::Task<>> lanes;
    // A QCoro task begins to run when it is called, so the lanes overlap from here on. The loop
    // after this one only waits until each has ended.
    for (int i = 0; i < laneCount; ++i)
        lanes.push_back(runLane(run));
    for (auto &lane : lanes)
        co_await lane;

    FolderExportReport report;
    report.directory = run->root->path;
    QString firstProblem;
    for (qsizetype i = 0; i < run->plan.files.size(); ++i) {
        // An empty path marks a session that was not written. The first such session in plan order
        // supplies the problem for the message, even if another failed earlier in time.
        if (!run->written[size_t(i)].isEmpty()) {
            report.writtenFiles.append(run->written[size_t(i)]);
        } else {
            report.leftOutSessionIds.append(run->plan.files.at(i).sessionId);
            if (firstProblem.isEmpty())
                firstProblem = run->problems[size_t(i)];
        }
    }
    // Thrown only after all lanes have ended; the files already written stay in place and are
    // listed in the report the error carries.
    if (!report.leftOutSessionIds.isEmpty())
        throw FolderExportIncompleteError(std::move(report), firstProblem);
    co_return report;
}

} // namespace orvella::core
