/*
 * Gets a media file's facts and its samples by running a helper process and reading typed records
 * from that process's standard output. The three public calls all go through runHelper, which
 * opens the file, forks the helper under resource limits and follows the records until one says
 * finished or failure. Facts must come before samples, progress and finished; a failure may come
 * at any point before the end. HelperRun::next checks the length of a record, and runHelper then
 * checks its order and content. Errors leave as exceptions, and the destructor of HelperRun kills
 * and reaps a child that is still running.
 */
#include "core/importing/AudioImportDecoder.h"

#include "core/importing/AudioImportError.h"
#include "core/importing/MediaDecoderProtocol.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvella::core {

namespace md = orvella::mediadecoder;

namespace {

// The free functions here have no QObject whose tr() they could use, so this one fixes the
// translation context for them. A plural text needs the longer translate() call, which also takes
// the count.
QString tr(const char *text) { return QCoreApplication::translate("AudioImport", text); }

AudioImportError damagedOrUnsupported()
{
    return AudioImportError(tr("The file is damaged or not in a supported audio or video format."));
}

// The reason shown for a file the helper refused.
AudioImportError failureError(const md::Failure &failure)
{
    // One byte longer than the field and zeroed, so the text is terminated even when the helper
    // filled the field to its last byte.
    char detail[sizeof failure.detail + 1] = {};
    std::memcpy(detail, failure.detail, sizeof failure.detail);
    const QString text = QString::fromUtf8(detail);
    // The code comes from another process and may hold a value that is not in the enumeration.
    // Such a value matches no case and gets the general message at the end, just as usage does.
    switch (failure.code) {
    case md::FailureCode::cannotOpen:
        return damagedOrUnsupported();
    case md::FailureCode::noAudioTrack:
        return AudioImportError(tr("The file contains no audio track."));
    case md::FailureCode::unsupportedCodec:
        return AudioImportError(tr("The file's audio format (%1) is not supported.").arg(text));
    case md::FailureCode::invalidFormat:
        return AudioImportError(tr("The file's audio track has no valid sample rate or channel count."));
    case md::FailureCode::tooLong:
        return AudioImportError(tr("The file is too long to import: at most 12 hours of audio can be imported."));
    case md::FailureCode::sampleRateTooHigh:
        return AudioImportError(tr("The file declares a sample rate of %1 Hz, far above any real recording; it is damaged or not an audio file.")
                                    .arg(qint64(failure.first)));
    case md::FailureCode::sampleRateTooLow:
        return AudioImportError(tr("The file declares a sample rate of %1 Hz, far below any real recording; it is damaged or not an audio file.")
                                    .arg(qint64(failure.first)));
    case md::FailureCode::tooManyChannels:
        return AudioImportError(tr("The file declares %1 audio channels, more than can be imported.").arg(qint64(failure.first)));
    case md::FailureCode::conversionFailed:
        return AudioImportError(tr("The file's audio could not be converted."));
    case md::FailureCode::formatChangesMidway:
        return AudioImportError(tr("The file's audio changes its format midway and cannot be imported."));
    case md::FailureCode::readFailed:
        return AudioImportError(tr("The file could not be read: %1").arg(text));
    case md::FailureCode::damagedAudio:
        return AudioImportError(tr("The file's audio is damaged and cannot be decoded."));
    case md::FailureCode::noDecodableAudio:
        return AudioImportError(tr("The file contains no audio that could be decoded."));
    case md::FailureCode::endsEarlyMissing:
        // The number goes in as the plural count, so a translation can pick the right form for %n.
        // A missing 12.4 seconds is shown as 12.
        return AudioImportError(QCoreApplication::translate(
            "AudioImport", "The file ends early; it seems to be incomplete (its last %n seconds are missing).", nullptr,
            qRound(failure.first)));
    case md::FailureCode::endsEarlyShort:
        return AudioImportError(tr("The file ends early; it seems to be incomplete (%1 of %2 seconds could be read).")
                                    .arg(qRound(failure.first))
                                    .arg(qRound(failure.second)));
    case md::FailureCode::endsEarlyUnmeasured:
        return AudioImportError(tr("The file ends early; it seems to be incomplete (its end is missing)."));
    case md::FailureCode::outOfMemory:
        return AudioImportError(tr("The file needs more memory to decode than an import may use; it is probably damaged."));
    case md::FailureCode::usage:
        break;
    }
    return AudioImportError(tr("The media decoder could not read the file."));
}

// The error for a stream that breaks the protocol: an unknown record type, a wrong length, a
// record out of order or a value out of range. A failing poll() or read() on the pipe ends here as
// well.
AudioImportError garbled()
{
    return AudioImportError(tr("The media decoder returned data that makes no sense; the file was not imported."));
}

// The file to import, opened here and handed to the helper as its standard input: the helper
// decodes exactly the file that was checked, whatever its name points to by then. It is opened
// without blocking (a named pipe would wait for a writer) and judged by what the opened
// descriptor is, not by a look at the name before.
class OpenedFile
{
public:
    // Either ends with an open, non-empty regular file or throws. A constructor that throws gets
    // no destructor call, so the failing paths after open() close the descriptor themselves.
    explicit OpenedFile(const QString &path)
    {
        const QByteArray name = QFile::encodeName(path);
        // O_NOCTTY keeps a terminal device from becoming this process's controlling terminal just
        // by being opened. O_CLOEXEC keeps the descriptor out of programs started elsewhere in the
        // process; the helper gets a copy through dup2(), which does not carry that flag.
        m_fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (m_fd < 0)
            throw openError(path, errno);
        struct stat info = {};
        if (::fstat(m_fd, &info) != 0) {
            // close() may overwrite errno, so the reason is kept first.
            const int error = errno;
            ::close(m_fd);
            throw readError(error);
        }
        // The type is judged before the size, because st_size tells nothing useful about a pipe or
        // a device and a zero there would be reported as an empty file.
        if (!S_ISREG(info.st_mode)) {
            ::close(m_fd);
            if (S_ISDIR(info.st_mode))
                throw AudioImportError(tr("Only files can be imported, not folders."));
            if (S_ISFIFO(info.st_mode))
                throw AudioImportError(tr("The file is a named pipe, not a stored file; only stored files can be imported."));
            throw AudioImportError(tr("The file is a device or a socket, not a stored file; only stored files can be imported."));
        }
        if (info.st_size == 0) {
            ::close(m_fd);
            throw AudioImportError(tr("The file is empty."));
        }
        // Reads of a stored file never wait anyway; the helper gets an ordinary descriptor.
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);
    }
    ~OpenedFile() { ::close(m_fd); }
    OpenedFile(const OpenedFile &) = delete;
    OpenedFile &operator=(const OpenedFile &) = delete;

    // The descriptor stays owned by this object. The child duplicates it while HelperRun is being
    // constructed, so the object has to live at least that long.
    int descriptor() const { return m_fd; }

private:
    static AudioImportError readError(int error)
    {
        return AudioImportError(tr("The file could not be read: %1").arg(QString::fromLocal8Bit(std::strerror(error))));
    }

    static AudioImportError openError(const QString &path, int error)
    {
        // ENOTDIR means that a part of the path before the last name is not a folder, which for
        // the user is the same as a file that does not exist.
        switch (error) {
        case ENOENT:
        case ENOTDIR:
            // A name that is not UTF-8 cannot be spelled again from the text it was given as.
            if (path.contains(QChar::ReplacementCharacter))
                return AudioImportError(tr("The file's name is not valid UTF-8, so it cannot be opened; rename the file and import it again."));
            return AudioImportError(tr("The file could not be found."));
        case EACCES:
        case EPERM:
            return AudioImportError(tr("The file could not be read: permission denied."));
        default:
            return readError(error);
        }
    }

    int m_fd = -1;
};

// One run of the helper: a child process whose standard output is the one pipe it shares
// with this process. Killed and reaped when dropped before it ended by itself.
class HelperRun
{
public:
    // Starts the helper or throws. The members are set once fork() has succeeded, so a failure
    // before that leaves no process to reap.
    HelperRun(const QString &helperPath, const char *mode, const OpenedFile &file, const AudioImportDecoderLimits &limits,
              int cpuSeconds)
    {
        // Checked up front so that the message can name the path. A failing execve() would be seen
        // here just as exit status 127, without a reason.
        const QFileInfo helper(helperPath);
        if (!helper.isFile() || !helper.isExecutable())
            throw AudioImportError(tr("The media decoder is missing from the installation (%1).").arg(helperPath));

        // Everything the child needs is made before it exists: after fork() only calls that
        // are safe in a copy of a multi-threaded process may run.
        const QByteArray program = QFile::encodeName(helper.absoluteFilePath());
        const QByteArray allocation = QByteArray::number(qulonglong(limits.largestAllocationBytes));
        // The helper reads the opened file through its standard input's name.
        const QByteArray target("/dev/stdin");
        const int input = file.descriptor();
        // The array holds bare pointers into `program`'s neighbours `allocation` and `target`, so
        // both must stay alive and unchanged until the child has called execve(). The closing null
        // pointer is what ends the list for execve().
        std::vector<char *> argv{const_cast<char *>(md::kHelperName), const_cast<char *>(mode),
                                 const_cast<char *>("--largest-allocation"), const_cast<char *>(allocation.constData()),
                                 const_cast<char *>("--"), const_cast<char *>(target.constData()), nullptr};
        // The helper starts with an empty environment, so variables such as LD_LIBRARY_PATH that
        // are set for this process do not influence it.
        char *envp[] = {nullptr};
        const rlimit addressSpace{rlim_t(limits.addressSpaceBytes), rlim_t(limits.addressSpaceBytes)};
        // The soft limit ends the helper with SIGXCPU, which says why; the hard one, a second
        // later, is the backstop for a helper that ignores it (at an equal hard limit the
        // kernel sends SIGKILL, which reads as an outside kill).
        const rlimit cpu{rlim_t(cpuSeconds), rlim_t(cpuSeconds) + 1};
        const rlimit files{rlim_t(limits.openFiles), rlim_t(limits.openFiles)};
        const rlimit noCore{0, 0};
        // With 0 the limit is left out altogether; setting RLIMIT_AS to 0 would instead leave the
        // child no room to run.
        const bool limitAddressSpace = limits.addressSpaceBytes > 0;

        int pipeEnds[2];
        // Without O_CLOEXEC a program started by another thread at this moment could inherit the
        // write end and hold it open, and the reader would then not see the end of the stream when
        // the helper exits.
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
            throw AudioImportError(tr("The media decoder could not be started: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        const pid_t pid = ::fork();
        if (pid == 0) {
            // From here to execve() this is the child. Its failures leave through _exit(127),
            // which skips the exit handlers and buffers copied from the parent; endedEarly() reads
            // 127 as a helper that could not be started.
            const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (null < 0 || ::dup2(input, STDIN_FILENO) < 0 || ::dup2(pipeEnds[1], STDOUT_FILENO) < 0
                || ::dup2(null, STDERR_FILENO) < 0)
                ::_exit(127);
            // Nothing else of this process reaches the helper, whatever flags its descriptors
            // were opened with.
            ::close_range(3, ~0U, 0);
            // The limits are set in the child, so they bind the helper and not this process, and
            // they stay in force across execve(). If one cannot be set, the helper does not run at
            // all.
            if ((limitAddressSpace && ::setrlimit(RLIMIT_AS, &addressSpace) != 0) || ::setrlimit(RLIMIT_CPU, &cpu) != 0
                || ::setrlimit(RLIMIT_NOFILE, &files) != 0 || ::setrlimit(RLIMIT_CORE, &noCore) != 0)
                ::_exit(127);
            // Blocked and ignored signals are inherited across execve(). With an empty mask and
            // the default SIGPIPE the helper can be ended by its processor limit, and by writing
            // to a pipe that this side has closed.
            sigset_t none;
            ::sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::signal(SIGPIPE, SIG_DFL);
            ::execve(program.constData(), argv.data(), envp);
            ::_exit(127);
        }
        ::close(pipeEnds[1]);
        if (pid < 0) {
            const int error = errno;
            ::close(pipeEnds[0]);
            throw AudioImportError(tr("The media decoder could not be started: %1").arg(QString::fromLocal8Bit(std::strerror(error))));
        }
        // The parent has given up its copy of the write end by now, so the helper's exit shows up
        // as end of file on the end kept here.
        m_pid = pid;
        m_fd = pipeEnds[0];
        m_stallTimeout = limits.stallTimeout;
    }

    ~HelperRun()
    {
        // Both members are -1 once they have been dealt with, so a descriptor is not closed twice
        // and no signal goes to a process number that the system may have given to another
        // process.
        if (m_fd >= 0)
            ::close(m_fd);
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            // An unlimited wait is fine here, since SIGKILL cannot be caught or ignored.
            reap(-1);
        }
    }

    HelperRun(const HelperRun &) = delete;
    HelperRun &operator=(const HelperRun &) = delete;

    // The next record. False at the end of the stream, which is then explained by how the
    // helper ended (it threw). Throws CancellationError when `token` is cancelled.
    bool next(md::RecordHeader &header, std::vector<char> &payload, const CancellationToken &token)
    {
        // The stream may end cleanly between two records, so an end before the first header byte
        // is reported as false. An end inside the header throws.
        if (!readExactly(&header, sizeof header, token, true))
            return false;
        // The largest payload the record type allows. The length is the helper's claim and is
        // checked against this before memory is reserved for it.
        std::uint32_t most = 0;
        switch (header.type) {
        case md::RecordType::facts:
            most = sizeof(md::MediaFacts);
            break;
        case md::RecordType::samples:
            most = md::kMaximumSamplesPerRecord * sizeof(float);
            break;
        case md::RecordType::progress:
            most = sizeof(double);
            break;
        case md::RecordType::finished:
            most = sizeof(md::Finished);
            break;
        case md::RecordType::failure:
            most = sizeof(md::Failure);
            break;
        default:
            throw garbled();
        }
        // Fixed-size records must have exactly their size, so the memcpy() calls in runHelper can
        // rely on it. Samples may be shorter, even empty, but must hold whole floats: with
        // four-byte floats a length of 4096 is 1024 samples, while 4098 is refused.
        if (header.length > most || (header.type != md::RecordType::samples && header.length != most)
            || header.length % (header.type == md::RecordType::samples ? sizeof(float) : 1) != 0)
            throw garbled();
        payload.resize(header.length);
        if (header.length > 0 && !readExactly(payload.data(), header.length, token, false))
            throw endedEarly();
        return true;
    }

    // After the last record: nothing more may come, and the helper must end by itself.
    void expectEnd(const CancellationToken &token)
    {
        char extra;
        // Asks for one byte in the hope of not getting it: a clean end of the stream gives false.
        if (readExactly(&extra, 1, token, true))
            throw garbled();
        // The helper has two seconds to exit after closing its output. One that takes longer is
        // killed by reap(), and its status then reports a signal, so the run fails although its
        // records were complete.
        const int status = reap(2000);
        if (status < 0 || !WIFEXITED(status))
            throw endedEarly(status);
    }

    // Why the stream stopped before the helper said it was done.
    AudioImportError endedEarly(int status = -2)
    {
        // The default -2 stands for a helper that has not been waited for yet; expectEnd() passes
        // the status it already has. The value differs from the -1 of reap(), which means there is
        // no status to be had.
        if (status == -2) {
            // Closing the pipe first keeps the helper from blocking on a full pipe that nobody
            // reads while reap() waits for it.
            if (m_fd >= 0) {
                ::close(m_fd);
                m_fd = -1;
            }
            status = reap(2000);
        }
        if (status >= 0 && WIFSIGNALED(status)) {
            const int signal = WTERMSIG(status);
            // SIGXCPU comes from the soft processor limit set in the child, so it is told apart
            // from a crash.
            if (signal == SIGXCPU)
                return AudioImportError(tr("Decoding the file took far longer than it should; it is probably damaged."));
            if (signal == SIGKILL)
                return AudioImportError(tr("The media decoder was stopped before it finished the file."));
            return AudioImportError(tr("The media decoder crashed on the file; it is probably damaged."));
        }
        if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 127)
            return AudioImportError(tr("The media decoder could not be started."));
        return AudioImportError(tr("The media decoder stopped before it finished the file."));
    }

private:
    // Reads `size` bytes. False when the stream ended before the first of them and `atStart`
    // allows that; an end in the middle is garbage.
    bool readExactly(void *buffer, std::size_t size, const CancellationToken &token, bool atStart)
    {
        // A pipe delivers bytes in pieces of its own choosing, so the loop gathers them until
        // `size` is reached. The timer measures the silence since the last bytes, not the whole
        // read: a slow helper that keeps sending is not cut off.
        auto *bytes = static_cast<char *>(buffer);
        std::size_t done = 0;
        QElapsedTimer silence;
        silence.start();
        while (done < size) {
            // Looked at before each wait. The helper is killed first, because checkCancellation()
            // leaves this function by throwing.
            if (token.isCancelled()) {
                stop();
                token.checkCancellation();
            }
            pollfd ready{m_fd, POLLIN, 0};
            // Waiting in steps of 50 ms bounds how long a cancellation or a stall can go
            // unnoticed. When the helper closes its end, poll() returns too, and the read below
            // then gives 0.
            const int polled = ::poll(&ready, 1, 50);
            if (polled < 0 && errno != EINTR)
                throw garbled();
            // Covers a step without data and one interrupted by a signal; both count as silence.
            if (polled <= 0) {
                if (silence.elapsed() > m_stallTimeout.count()) {
                    stop();
                    throw AudioImportError(tr("The media decoder stopped responding while reading the file."));
                }
                continue;
            }
            const ssize_t got = ::read(m_fd, bytes + done, size - done);
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (got < 0)
                throw garbled();
            // End of file. It is acceptable just before the first byte of a record; with 3 of 8
            // bytes read, the record is cut off and the helper's end is looked up to explain why.
            if (got == 0) {
                if (done == 0 && atStart)
                    return false;
                throw endedEarly();
            }
            done += std::size_t(got);
            silence.restart();
        }
        return true;
    }

    // Kills without waiting. m_pid stays set, so the destructor still reaps the process.
    void stop()
    {
        if (m_pid > 0)
            ::kill(m_pid, SIGKILL);
    }

    // Waits for the helper to end, at most `milliseconds` (forever when negative), then kills
    // it. Returns its wait status, or -1 when it was already reaped.
    int reap(int milliseconds)
    {
        if (m_pid <= 0)
            return -1;
        int status = 0;
        QElapsedTimer waited;
        waited.start();
        for (;;) {
            // With a limit the call returns at once and the loop sleeps 2 ms between tries;
            // without one it blocks until the child has ended.
            const pid_t done = ::waitpid(m_pid, &status, milliseconds < 0 ? 0 : WNOHANG);
            if (done == m_pid)
                break;
            // There is no such child to wait for any more, so its number is forgotten rather than
            // signalled later.
            if (done < 0 && errno != EINTR) {
                m_pid = -1;
                return -1;
            }
            if (done == 0) {
                if (waited.elapsed() >= milliseconds) {
                    ::kill(m_pid, SIGKILL);
                    // After the kill the next round waits without a limit, which collects the
                    // process and returns a status showing SIGKILL.
                    milliseconds = -1;
                } else {
                    ::usleep(2000);
                }
            }
        }
        m_pid = -1;
        return status;
    }

    pid_t m_pid = -1;
    int m_fd = -1;
    std::chrono::milliseconds m_stallTimeout{60000};
};

AudioImportMediaInfo toInfo(const std::vector<char> &payload)
{
    md::MediaFacts facts;
    // Copied rather than cast, since a buffer of char does not hold an object of this type. next()
    // has already made sure that the payload has exactly this size.
    std::memcpy(&facts, payload.data(), sizeof facts);
    // The text comes from the helper and may lack its terminator; without this, fromUtf8() could
    // read past the array.
    facts.audioCodec[sizeof facts.audioCodec - 1] = '\0';
    // The version is compared first, so a helper that speaks another protocol is refused before
    // its other fields count. The finite check is needed because NaN would pass both comparisons
    // of the duration. A duration of 0 is accepted and means that the container gives none.
    if (facts.protocolVersion != md::kProtocolVersion || facts.sampleRate <= 0 || facts.channels <= 0
        || !std::isfinite(facts.declaredDuration) || facts.declaredDuration < 0
        || facts.declaredDuration > DefaultAudioImportDecoder::maximumDurationSeconds)
        throw garbled();
    AudioImportMediaInfo info;
    info.declaredDuration = facts.declaredDuration;
    info.hasVideo = facts.hasVideo != 0;
    info.audioCodec = QString::fromUtf8(facts.audioCodec);
    info.sampleRate = facts.sampleRate;
    info.channels = facts.channels;
    return info;
}

// What a run yields: the facts record and the number of samples handed to the sink, which stays 0
// for a run without one.
struct RunResult
{
    AudioImportMediaInfo info;
    qint64 samples = 0;
};

// Runs the helper in `mode` and follows its records to the end.
RunResult runHelper(const QString &helperPath, const AudioImportDecoderLimits &limits, const char *mode,
                    const QString &path, int cpuSeconds, const CancellationToken &token,
                    const DefaultAudioImportDecoder::SampleSink *sink,
                    const DefaultAudioImportDecoder::ProgressHandler *progress)
{
    // A token that is already cancelled ends the run before a file is opened or a process started.
    token.checkCancellation();
    const OpenedFile file(path);
    HelperRun helper(helperPath, mode, file, limits, cpuSeconds);
    md::RecordHeader header{};
    std::vector<char> payload;
    std::vector<float> samples;
    RunResult result;
    bool haveFacts = false;
    // An exception from the body, including one thrown by the sink or the progress handler,
    // unwinds through `helper` and so ends the child.
    while (helper.next(header, payload, token)) {
        switch (header.type) {
        case md::RecordType::failure: {
            md::Failure failure;
            std::memcpy(&failure, payload.data(), sizeof failure);
            throw failureError(failure);
        }
        case md::RecordType::facts:
            if (haveFacts)
                throw garbled();
            result.info = toInfo(payload);
            haveFacts = true;
            break;
        case md::RecordType::samples:
            // Without a sink the run is a probe or a check, in which samples are not expected.
            if (!haveFacts || !sink)
                throw garbled();
            samples.resize(payload.size() / sizeof(float));
            std::memcpy(samples.data(), payload.data(), payload.size());
            result.samples += qint64(samples.size());
            // Twelve hours at 16000 samples a second are 691,200,000. The total is checked before
            // the chunk is handed on, so the sink does not get more than that.
            if (result.samples > qint64(DefaultAudioImportDecoder::maximumDurationSeconds * 16000))
                throw garbled();
            if (!samples.empty())
                (*sink)(std::span<const float>(samples.data(), samples.size()));
            break;
        case md::RecordType::progress: {
            double fraction = 0;
            std::memcpy(&fraction, payload.data(), sizeof fraction);
            // NaN has to be refused here, because std::clamp() would not bring it into range.
            // Finite values outside 0 to 1 are merely clamped.
            if (!haveFacts || !std::isfinite(fraction))
                throw garbled();
            if (progress && *progress)
                (*progress)(std::clamp(fraction, 0.0, 1.0));
            break;
        }
        case md::RecordType::finished: {
            md::Finished finished;
            std::memcpy(&finished, payload.data(), sizeof finished);
            // The helper's own count must match what arrived, so lost or surplus chunks are
            // noticed. After 32000 delivered samples it has to say 32000; without a sink it has to
            // say 0.
            if (!haveFacts || finished.totalSamples != (sink ? result.samples : 0))
                throw garbled();
            // The result counts just when the stream ends here and the helper exits by itself, so
            // this comes before the return.
            helper.expectEnd(token);
            return result;
        }
        }
    }
    // The stream ended between two records without a finished or failure record, so the way the
    // helper ended gives the reason.
    throw helper.endedEarly();
}

} // namespace

// Ordinary builds give the helper 1 GiB of address space (1 shifted by 30 bits is 1,073,741,824
// bytes).
AudioImportDecoderLimits::AudioImportDecoderLimits()
#ifdef ORVELLA_SANITIZER_BUILD
    : addressSpaceBytes(0)
#else
    : addressSpaceBytes(1ULL << 30)
#endif
{
}

// Needs a running QCoreApplication, which knows the program's folder. The constructor uses this as
// its default argument, so building a decoder without a path needs one as well.
QString DefaultAudioImportDecoder::defaultHelperPath()
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(md::kHelperName);
}

DefaultAudioImportDecoder::DefaultAudioImportDecoder(QString helperPath, AudioImportDecoderLimits limits)
    : m_helperPath(std::move(helperPath))
    , m_limits(limits)
{
}

AudioImportMediaInfo DefaultAudioImportDecoder::probe(const QString &path, const CancellationToken &token) const
{
    return runHelper(m_helperPath, m_limits, "probe", path, m_limits.checkCpuSeconds, token, nullptr, nullptr).info;
}

AudioImportMediaInfo DefaultAudioImportDecoder::checkDecodable(const QString &path, const CancellationToken &token) const
{
    // Differs from probe() in the mode alone: both have the same processor limit and return just
    // the facts. Audio that cannot be decoded arrives as a failure record and is thrown by
    // runHelper.
    return runHelper(m_helperPath, m_limits, "check", path, m_limits.checkCpuSeconds, token, nullptr, nullptr).info;
}

qint64 DefaultAudioImportDecoder::decode(const QString &path, const SampleSink &sink, const CancellationToken &token,
                                         const ProgressHandler &progress, double declaredDuration) const
{
    // NaN fails the first comparison and infinity the second, so both are treated like an unknown
    // length and get the budget of the longest allowed file.
    const double audio = declaredDuration > 0 && std::isfinite(declaredDuration)
        ? std::min(declaredDuration, maximumDurationSeconds)
        : maximumDurationSeconds;
    // With the default limits an hour of audio gets 60 + 3600 * 0.25 = 960 seconds, and a file of
    // unknown length 60 + 43200 * 0.25 = 10860. Rounding up gives a short file at least one second
    // beyond the base.
    const int cpuSeconds = m_limits.decodeCpuSeconds + int(std::ceil(audio * m_limits.decodeCpuSecondsPerAudioSecond));
    return runHelper(m_helperPath, m_limits, "decode", path, cpuSeconds, token, &sink, &progress).samples;
}

} // namespace orvella::core
