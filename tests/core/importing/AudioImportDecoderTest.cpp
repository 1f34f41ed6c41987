#include "ImportFixture.h"

#include "core/importing/AudioImportDecoder.h"
#include "core/importing/AudioImportError.h"
#include "support/SpinWhileProgressing.h"

#include <QCoroTask>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QScopeGuard>
#include <QtEndian>

#include <bit>
#include <cmath>
#include <csignal>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace orvella::test {
namespace {

using core::AudioImportPhase;
using core::AudioImportProgressSnapshot;
using core::DefaultAudioImportDecoder;

const QString kSpeech = QStringLiteral("hello world. one two three four five.");

QString besideTests(const QString &name) { return QCoreApplication::applicationDirPath() + QLatin1Char('/') + name; }

QByteArray le16(quint16 v)
{
    QByteArray b(2, '\0');
    qToLittleEndian(v, b.data());
    return b;
}
QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    qToLittleEndian(v, b.data());
    return b;
}

QByteArray riff(const QByteArray &chunks) { return QByteArray("RIFF") + le32(quint32(4 + chunks.size())) + "WAVE" + chunks; }
QByteArray pcmFormat(quint32 rate, quint16 channels = 1)
{
    return QByteArray("fmt ") + le32(16) + le16(1) + le16(channels) + le32(rate) + le32(rate * 2 * channels)
        + le16(quint16(2 * channels)) + le16(16);
}

// 244 bytes declaring a sample rate of 1,044,389,632 Hz.
QByteArray absurdRateWave()
{
    const QByteArray data(200, '\x10');
    return riff(pcmFormat(1044389632) + "data" + le32(quint32(data.size())) + data);
}

// A tenth of a second of silence in 200 channels.
QByteArray manyChannelsWave()
{
    const QByteArray data(200 * 2 * 100, '\0');
    return riff(pcmFormat(16000, 200) + "data" + le32(quint32(data.size())) + data);
}

// 161 bytes whose LIST chunk declares 0xff00001a bytes of text to read.
QByteArray hugeListWave()
{
    QByteArray list = QByteArray("LIST") + le32(0xff00001a) + "INFO" + "INAM" + le32(0xff00000a) + "meeting";
    QByteArray wave = riff(pcmFormat(16000) + list);
    wave.append(QByteArray(161 - wave.size(), '\0'));
    QByteArray size = le32(quint32(wave.size() - 8));
    wave.replace(4, 4, size);
    return wave;
}

// Every chunk of `file` (an MP4 made by ffmpeg) said to have about a billion chunk offsets.
QByteArray withHugeChunkCount(const QString &file)
{
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return {};
    QByteArray bytes = in.readAll();
    const qsizetype at = bytes.indexOf("stco");
    if (at < 0)
        return {};
    QByteArray count(4, '\0');
    qToBigEndian<quint32>(0x3ffffff0, count.data());
    bytes.replace(at + 8, 4, count);
    return bytes;
}

// `seconds` of 16-bit PCM at `rate` in `channels` channels, silent but for the last, which
// carries a 440 Hz tone at 0.8 of full scale.
QByteArray toneInLastChannelWave(quint32 rate, quint16 channels, double seconds)
{
    const qsizetype frames = qsizetype(rate * seconds);
    QByteArray data(frames * channels * 2, '\0');
    for (qsizetype i = 0; i < frames; ++i) {
        const auto value = qint16(std::lround(0.8 * 32767 * std::sin(2 * M_PI * 440 * double(i) / rate)));
        qToLittleEndian(value, data.data() + (i * channels + channels - 1) * 2);
    }
    return riff(pcmFormat(rate, channels) + "data" + le32(quint32(data.size())) + data);
}

// Reads and writes the bits of an H.264 parameter set (after its emulation bytes are gone).
class ParameterSetBits
{
public:
    explicit ParameterSetBits(QByteArray bytes = {})
        : m_bytes(std::move(bytes))
    {
    }
    quint32 bits(int count)
    {
        quint32 value = 0;
        for (int i = 0; i < count; ++i, ++m_position)
            value = value << 1 | ((quint8(m_bytes.at(m_position / 8)) >> (7 - m_position % 8)) & 1);
        return value;
    }
    quint32 golomb()
    {
        int zeros = 0;
        while (bits(1) == 0)
            ++zeros;
        return (1U << zeros) - 1 + bits(zeros);
    }
    bool atEnd() const { return m_position >= m_bytes.size() * 8; }

    void put(quint32 value, int count)
    {
        for (int i = count - 1; i >= 0; --i)
            m_out.push_back((value >> i) & 1);
    }
    void putGolomb(quint32 value)
    {
        const int width = std::bit_width(value + 1);
        put(0, width - 1);
        put(value + 1, width);
    }
    const std::vector<bool> &written() const { return m_out; }

private:
    QByteArray m_bytes;
    qsizetype m_position = 0;
    std::vector<bool> m_out;
};

// The Ogg stream `ogg` with its last page no longer flagged as the stream's end (its checksum
// made again), as some encoders write every file. Empty when the pages cannot be followed.
QByteArray withoutEndOfStreamFlag(const QByteArray &ogg)
{
    QByteArray out = ogg;
    qsizetype at = 0;
    qsizetype last = -1;
    while (at + 27 <= out.size() && out.mid(at, 4) == "OggS") {
        const int segments = quint8(out.at(at + 26));
        qsizetype body = 0;
        for (int i = 0; i < segments; ++i)
            body += quint8(out.at(at + 27 + i));
        last = at;
        at += 27 + segments + body;
    }
    if (last < 0 || at != out.size() || !(out.at(last + 5) & 0x04))
        return {};
    out[last + 5] = char(out.at(last + 5) & ~0x04);
    for (int i = 22; i < 26; ++i)
        out[last + i] = 0;
    // Ogg's checksum: CRC-32 with the polynomial 0x04c11db7, most significant bit first, no
    // initial or final inversion, over the page with its checksum field zero.
    quint32 crc = 0;
    for (qsizetype i = last; i < out.size(); ++i) {
        crc ^= quint32(quint8(out.at(i))) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
    }
    qToLittleEndian(crc, out.data() + last + 22);
    return out;
}

// The FLV `flv` (H.264 and AAC, made by ffmpeg at a small frame size) with a sequence
// parameter set claiming frames of `width`×`height`: a small file whose video a decoder would
// spend seconds and hundreds of MB on. Empty when the file is not as expected.
QByteArray claimingFrameSize(const QByteArray &flv, int width, int height)
{
    QByteArray out = flv;
    qsizetype at = 13; // the header and the first "previous tag size"
    while (at + 11 <= out.size()) {
        const auto size = qsizetype(qFromBigEndian<quint32>(out.constData() + at) & 0xffffff);
        const QByteArray data = out.mid(at + 11, size);
        // Video, H.264, its sequence header (the decoder configuration record).
        if (out.at(at) == 9 && data.size() > 13 && (data.at(0) & 0x0f) == 7 && data.at(1) == 0) {
            const QByteArray record = data.mid(5);
            const qsizetype spsSize = qFromBigEndian<quint16>(record.constData() + 6);
            const QByteArray sps = record.mid(8, spsSize);
            QByteArray raw;
            int zeros = 0;
            for (qsizetype i = 1; i < sps.size(); ++i) {
                if (zeros >= 2 && sps.at(i) == 3) {
                    zeros = 0;
                    continue;
                }
                raw.append(sps.at(i));
                zeros = sps.at(i) == 0 ? zeros + 1 : 0;
            }
            ParameterSetBits bits(raw);
            const quint32 profile = bits.bits(8);
            if (profile != 66 && profile != 77)
                return {}; // higher profiles carry more fields before the size
            bits.put(profile, 8);
            bits.put(bits.bits(16), 16);         // constraints, level
            bits.putGolomb(bits.golomb());       // parameter set id
            bits.putGolomb(bits.golomb());       // frame number bits
            const quint32 order = bits.golomb(); // picture order count type
            bits.putGolomb(order);
            if (order == 1)
                return {};
            if (order == 0)
                bits.putGolomb(bits.golomb());
            bits.putGolomb(bits.golomb()); // reference frames
            bits.put(bits.bits(1), 1);
            bits.golomb();
            bits.golomb();
            bits.putGolomb(quint32(width / 16 - 1));
            bits.putGolomb(quint32(height / 16 - 1));
            std::vector<bool> rest;
            while (!bits.atEnd())
                rest.push_back(bits.bits(1) != 0);
            while (!rest.empty() && !rest.back())
                rest.pop_back(); // the stop bit stays last, padded again below
            std::vector<bool> all = bits.written();
            all.insert(all.end(), rest.begin(), rest.end());
            while (all.size() % 8 != 0)
                all.push_back(false);
            QByteArray rewritten(1, sps.at(0));
            zeros = 0;
            for (size_t i = 0; i < all.size(); i += 8) {
                char byte = 0;
                for (size_t b = 0; b < 8; ++b)
                    byte = char(byte << 1 | int(all[i + b]));
                if (zeros >= 2 && quint8(byte) <= 3) {
                    rewritten.append('\3');
                    zeros = 0;
                }
                rewritten.append(byte);
                zeros = byte == 0 ? zeros + 1 : 0;
            }
            QByteArray spsLength(2, '\0');
            qToBigEndian<quint16>(quint16(rewritten.size()), spsLength.data());
            const QByteArray newData = data.left(5) + record.left(6) + spsLength + rewritten + record.mid(8 + spsSize);
            QByteArray tagSize(4, '\0');
            qToBigEndian<quint32>(quint32(newData.size()), tagSize.data());
            out.replace(at + 1, 3, tagSize.mid(1));
            QByteArray previous(4, '\0');
            qToBigEndian<quint32>(quint32(newData.size() + 11), previous.data());
            out.replace(at + 11 + size, 4, previous);
            out.replace(at + 11, size, newData);
            return out;
        }
        at += 11 + size + 4;
    }
    return {};
}

// The helper (real or stand-in) started by this process, as its pid, once one runs.
std::optional<pid_t> runningHelper()
{
    const pid_t self = ::getpid();
    QDirIterator processes(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (processes.hasNext()) {
        const QString dir = processes.next();
        bool number = false;
        const pid_t pid = pid_t(QFileInfo(dir).fileName().toInt(&number));
        if (!number)
            continue;
        QFile stat(dir + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const qsizetype close = line.lastIndexOf(')');
        const QByteArray name = line.mid(line.indexOf('(') + 1, close - line.indexOf('(') - 1);
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        // Process names are cut to 15 characters.
        const bool helper = QByteArray("orvella-media-decoder").startsWith(name)
            || QByteArray("orvella-misbehaving-media-decoder").startsWith(name);
        if (fields.size() > 1 && fields[1].toInt() == self && helper)
            return pid;
    }
    return std::nullopt;
}

QByteArray readProc(pid_t pid, const char *name)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Records when each snapshot of a batch arrived.
struct Timeline
{
    QElapsedTimer clock;
    std::vector<std::pair<qint64, AudioImportProgressSnapshot>> seen;
    bool ended = false;

    // Milliseconds from the moment file `index` started until it was finished.
    qint64 fileTime(int index) const
    {
        std::optional<qint64> started, finished;
        for (const auto &[at, snapshot] : seen) {
            if (!started && snapshot.phase == AudioImportPhase::processing && snapshot.processedCount == index)
                started = at;
            if (!finished && snapshot.processedCount > index)
                finished = at;
        }
        return started && finished ? *finished - *started : -1;
    }
    // Milliseconds from `since` until file `index` was finished.
    qint64 finishedAfter(int index, qint64 since) const
    {
        for (const auto &[at, snapshot] : seen) {
            if (snapshot.processedCount > index || core::isTerminal(snapshot.phase))
                return at - since;
        }
        return -1;
    }
};

QCoro::Task<> follow(std::unique_ptr<AudioImportProgressStream> stream, Timeline *timeline)
{
    for (;;) {
        auto next = stream->next();
        std::optional<AudioImportProgressSnapshot> snapshot = co_await std::move(next);
        if (!snapshot)
            break;
        timeline->seen.emplace_back(timeline->clock.elapsed(), *snapshot);
        if (core::isTerminal(snapshot->phase))
            break;
    }
    timeline->ended = true;
}

class AudioImportDecoderTest : public ImportFixture
{
protected:
    void writeBytes(const QString &file, const QByteArray &bytes)
    {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
    }

    // Ten minutes of speech-like noise: the decoder stays busy as long as the transcription
    // consumes it.
    QString longFile()
    {
        const QString file = path(QStringLiteral("long.flac"));
        int code = -1;
        runCommand(QStringLiteral("sox"), {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("16000"), QStringLiteral("-c"), QStringLiteral("1"), file,
                                           QStringLiteral("synth"), QStringLiteral("600"), QStringLiteral("pinknoise"), QStringLiteral("tremolo"), QStringLiteral("2"), QStringLiteral("90")},
                   &code);
        EXPECT_EQ(code, 0);
        return file;
    }

    static bool isDecoding(core::AudioImportService &importer, const QUrl &file)
    {
        const auto current = awaitTask(importer.currentSnapshot());
        return current && current->phase == AudioImportPhase::processing && current->fileUrl == file
            && current->currentFileFraction > 0;
    }
};

TEST_F(AudioImportDecoderTest, DecodesExactlyAsTheInProcessDecoderDid)
{
    // Figures taken from the decoder as it ran inside the program, before decoding moved to
    // the helper: the same files must give the same samples, bit for bit, and the same facts.
    struct Case
    {
        const char *file;
        qint64 samples;
        const char *sha256;
        double duration;
        bool video;
        const char *codec;
        int rate;
        int channels;
    };
    const Case cases[] = {
        {"tone-44k-stereo.wav", 8000, "1a84aba90e9e6fd03fde98e585d31e6da8d980df858538b5a99e7ec5981227a4", 0.5, false, "pcm_s16le", 44100, 2},
        {"tone-48k.mp3", 19200, "e0bf60066a5e5b373418e3fc61e1e70370ebd71173ee1c7c74333af62771a1e1", 1.224, false, "mp3float", 48000, 2},
        {"tone-22k-mono.ogg", 19200, "c0186e14097a6ba93f4d67193fea9597b6b2ddfd659f3aba64a62b322dc734cb", 1.2, false, "vorbis", 22050, 1},
        {"tone-with-picture.mp4", 19456, "c5af598a8a1ac60219eb59ecaabbc5fb2ab1e9a5cf7fd6ddd6ab3057de40e934", 1.2, true, "aac", 32000, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const QString file = besideTests(QStringLiteral("fixtures/importing/")) + QLatin1String(c.file);
        ASSERT_TRUE(QFile::exists(file));
        QByteArray samples;
        std::vector<double> progress;
        const qint64 count = decoder->decode(
            file, [&](std::span<const float> s) { samples.append(reinterpret_cast<const char *>(s.data()), qsizetype(s.size_bytes())); },
            CancellationToken::none(), [&](double fraction) { progress.push_back(fraction); });
        EXPECT_EQ(count, c.samples);
        EXPECT_EQ(samples.size(), c.samples * 4);
        EXPECT_EQ(QCryptographicHash::hash(samples, QCryptographicHash::Sha256).toHex(), QByteArray(c.sha256));
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), 1.0);

        for (const core::AudioImportMediaInfo &info : {decoder->checkDecodable(file), decoder->probe(file)}) {
            EXPECT_DOUBLE_EQ(info.declaredDuration, c.duration);
            EXPECT_EQ(info.hasVideo, c.video);
            EXPECT_EQ(info.audioCodec, QLatin1String(c.codec));
            EXPECT_EQ(info.sampleRate, c.rate);
            EXPECT_EQ(info.channels, c.channels);
        }
    }
}

// What "at once" means for a file that fails or is stopped: well inside the decoder's stall
// timeout, the only other way such a file would end. It is a third of that timeout rather than
// a figure of seconds, since the sanitized build on a loaded machine is many times slower than
// the ordinary one; the speed itself is the import benchmark's to measure.
// How long a batch may go without a single progress report before a wait for it gives up: one
// file decoded and transcribed at a tenth of this machine's speed.
constexpr int kStallMilliseconds = 120000;

qint64 promptFailureMilliseconds()
{
    return std::chrono::milliseconds(core::AudioImportDecoderLimits().stallTimeout).count() / 3;
}

TEST_F(AudioImportDecoderTest, HostileMediaFailsAloneAndQuicklyWhileTheBatchImports)
{
    // The stand-in helper hands every ordinary file to the real one, so the good files of the
    // batch are imported for real around the hostile ones.
    decoder = std::make_shared<DefaultAudioImportDecoder>(besideTests(QStringLiteral("orvella-misbehaving-media-decoder")));
    const QString good = speechFile(QStringLiteral("good.wav"), kSpeech);
    const QString m4a = speechFile(QStringLiteral("clip.m4a"), kSpeech, {QStringLiteral("-c:a"), QStringLiteral("aac")});
    // A helper busy with a long file, killed from outside while it decodes.
    const QString killed = path(QStringLiteral("long.wav"));
    writeBytes(killed, QByteArray("DRIP").leftJustified(4000, ' '));

    struct Case
    {
        QString name;
        QByteArray content;
        QString reason;
    };
    const std::vector<Case> cases{
        {QStringLiteral("absurd-rate.wav"), absurdRateWave(),
         QStringLiteral("The file declares a sample rate of 1044389632 Hz, far above any real recording; it is damaged or not an audio file.")},
        {QStringLiteral("many-channels.wav"), manyChannelsWave(),
         QStringLiteral("The file declares 200 audio channels, more than can be imported.")},
        {QStringLiteral("huge-list.wav"), hugeListWave(),
         QStringLiteral("The file is damaged or not in a supported audio or video format.")},
        {QStringLiteral("huge-count.m4a"), withHugeChunkCount(m4a),
         QStringLiteral("The file needs more memory to decode than an import may use; it is probably damaged.")},
        {QStringLiteral("crash.wav"), QByteArray("CRASH").leftJustified(4000, ' '),
         QStringLiteral("The media decoder crashed on the file; it is probably damaged.")},
        {QStringLiteral("garbage.wav"), QByteArray("GARBAGE").leftJustified(4000, ' '),
         QStringLiteral("The media decoder returned data that makes no sense; the file was not imported.")},
    };
    ASSERT_EQ(absurdRateWave().size(), 244);
    ASSERT_EQ(hugeListWave().size(), 161);
    ASSERT_FALSE(cases[3].content.isEmpty());

    // Good files between the hostile ones, one after every second: each good file is a real
    // import (decoding and transcription), the costliest part of the test on a sanitized build.
    QStringList files{good};
    for (size_t i = 0; i < cases.size(); ++i) {
        writeBytes(path(cases[i].name), cases[i].content);
        files << path(cases[i].name);
        if (i % 2 == 1)
            files << good;
    }
    const int killedIndex = int(files.size());
    files << killed << good;

    auto importer = makeService();
    Timeline timeline;
    timeline.clock.start();
    auto following = follow(importer->progressUpdates(), &timeline);
    QList<core::MediaImportSource> sources;
    for (const QString &file : files)
        sources.append({url(file), false});
    const QUuid batch = awaitTask(importer->importSources(sources, std::nullopt));

    // The files before it are imported for real first: on a slow or sanitized build that is
    // minutes, so the wait only gives up when the batch stops reporting progress.
    ASSERT_TRUE(spinWhileProgressing([&] { return isDecoding(*importer, url(killed)); },
                                     [&] { return timeline.seen.size(); }, kStallMilliseconds));
    const std::optional<pid_t> helper = runningHelper();
    ASSERT_TRUE(helper.has_value());
    const qint64 killedAt = timeline.clock.elapsed();
    ASSERT_EQ(::kill(*helper, SIGKILL), 0);

    const auto result = awaitTask(importer->batchResult(batch));
    ASSERT_TRUE(spinWhileProgressing([&] { return timeline.ended; }, [&] { return timeline.seen.size(); }, kStallMilliseconds));

    ASSERT_EQ(result.failures.size(), qsizetype(cases.size() + 1));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name.toStdString());
        EXPECT_EQ(result.failures.at(qsizetype(i)).fileUrl, url(path(cases[i].name)));
        EXPECT_EQ(result.failures.at(qsizetype(i)).reason, cases[i].reason);
        const int index = int(files.indexOf(path(cases[i].name)));
        const qint64 took = timeline.fileTime(index);
        EXPECT_GE(took, 0);
        EXPECT_LT(took, promptFailureMilliseconds()) << "a hostile file fails on its own, not at the stall timeout";
    }
    EXPECT_EQ(result.failures.last().fileUrl, url(killed));
    EXPECT_EQ(result.failures.last().reason, QStringLiteral("The media decoder was stopped before it finished the file."));
    const qint64 afterKill = timeline.finishedAfter(killedIndex, killedAt);
    EXPECT_GE(afterKill, 0);
    EXPECT_LT(afterKill, promptFailureMilliseconds()) << "a killed helper fails its file at once, not at the stall timeout";

    ASSERT_EQ(result.successes.size(), files.size() - result.failures.size());
    for (const auto &success : result.successes) {
        const QString text = transcriptText(success.sessionId);
        EXPECT_GE(recognised(text, {QStringLiteral("hello"), QStringLiteral("world"), QStringLiteral("three")}), 2)
            << success.fileUrl.toString().toStdString() << ": " << text.toStdString();
    }
    EXPECT_EQ(stores.sessionIndex->sessionCount(), result.successes.size()) << "no failed file leaves a session behind";
    EXPECT_FALSE(runningHelper().has_value()) << "no helper outlives its file";
}

TEST_F(AudioImportDecoderTest, CancellingASlowDecodeKillsTheHelperAtOnce)
{
    decoder = std::make_shared<DefaultAudioImportDecoder>(besideTests(QStringLiteral("orvella-misbehaving-media-decoder")));
    const QString hang = path(QStringLiteral("slow.wav"));
    writeBytes(hang, QByteArray("HANG").leftJustified(4000, ' '));
    const QString good = speechFile(QStringLiteral("good.wav"), kSpeech);

    auto importer = makeService();
    const QUuid slow = awaitTask(importer->importSources({{url(hang), false}, {url(good), false}}, std::nullopt));
    const QUuid next = awaitTask(importer->importSources({{url(good), false}}, std::nullopt));
    ASSERT_TRUE(spinUntil([&] { return isDecoding(*importer, url(hang)); }));
    ASSERT_TRUE(runningHelper().has_value()) << "the helper is stuck in the middle of the file";

    QElapsedTimer clock;
    clock.start();
    awaitTask(importer->cancelBatch(slow));
    const auto cancelled = awaitTask(importer->batchResult(slow));
    EXPECT_LT(clock.elapsed(), promptFailureMilliseconds()) << "cancelling does not wait for the decoder";
    EXPECT_TRUE(cancelled.wasCancelled);
    EXPECT_TRUE(cancelled.successes.isEmpty());
    EXPECT_EQ(stores.sessionIndex->sessionCount(), 0);

    const auto after = awaitTask(importer->batchResult(next));
    EXPECT_EQ(after.successes.size(), 1) << "the next batch imports";
    EXPECT_FALSE(runningHelper().has_value());
}

TEST_F(AudioImportDecoderTest, TheHelperRunsUnderItsLimitsWithOnlyThePipe)
{
    const QString file = longFile();
    auto importer = makeService();
    const QUuid batch = awaitTask(importer->importSources({{url(file), false}}, std::nullopt));
    ASSERT_TRUE(spinUntil([&] { return isDecoding(*importer, url(file)); }, 120000));
    const std::optional<pid_t> helper = runningHelper();
    ASSERT_TRUE(helper.has_value());

    const QByteArray limits = readProc(*helper, "limits");
    const core::AudioImportDecoderLimits expected;
    const auto limitLine = [&](const char *name) {
        for (const QByteArray &line : limits.split('\n')) {
            if (line.startsWith(name))
                return line.mid(int(std::strlen(name))).simplified();
        }
        return QByteArray();
    };
    // A sanitizer build reserves far more address space than any limit would allow: none is set.
    const QByteArray space = expected.addressSpaceBytes == 0 ? QByteArray("unlimited")
                                                             : QByteArray::number(qulonglong(expected.addressSpaceBytes));
    EXPECT_EQ(limitLine("Max address space"), space + ' ' + space + " bytes");
    const QByteArray files = QByteArray::number(expected.openFiles);
    EXPECT_EQ(limitLine("Max open files"), files + ' ' + files + " files");
    // Ten minutes of declared audio: the base and a share of it.
    const QByteArray cpu = QByteArray::number(expected.decodeCpuSeconds + int(std::ceil(600 * expected.decodeCpuSecondsPerAudioSecond)));
    const QByteArray cpuHard = QByteArray::number(cpu.toInt() + 1);
    EXPECT_EQ(limitLine("Max cpu time"), cpu + ' ' + cpuHard + " seconds");
    EXPECT_EQ(limitLine("Max core file size"), QByteArray("0 0 bytes"));

    // Standard error leads nowhere; standard output is the pipe; nothing else.
    QStringList descriptors = QDir(QStringLiteral("/proc/%1/fd").arg(*helper)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    descriptors.sort();
    EXPECT_EQ(descriptors, (QStringList{QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")}))
        << "the three standard descriptors and the file it reads";
    const auto target = [&](const char *fd) {
        char buffer[256] = {};
        const QByteArray link = QStringLiteral("/proc/%1/fd/%2").arg(*helper).arg(QLatin1String(fd)).toLocal8Bit();
        const ssize_t length = ::readlink(link.constData(), buffer, sizeof buffer - 1);
        return QString::fromLocal8Bit(buffer, length > 0 ? qsizetype(length) : 0);
    };
    // Standard input is the file the importer opened and checked; the helper reads it again
    // through that descriptor's name.
    EXPECT_EQ(target("0"), file);
    EXPECT_EQ(target("2"), QStringLiteral("/dev/null"));
    EXPECT_TRUE(target("1").startsWith(QStringLiteral("pipe:"))) << target("1").toStdString();
    EXPECT_EQ(target("3"), file);
    EXPECT_TRUE(readProc(*helper, "environ").isEmpty()) << "the helper gets no environment";

    awaitTask(importer->cancelBatch(batch));
    EXPECT_TRUE(awaitTask(importer->batchResult(batch)).wasCancelled);
}

TEST_F(AudioImportDecoderTest, AFileNeedingMoreMemoryThanAllowedFailsCleanly)
{
    // With FFmpeg's own allocation cap out of the way, only the address-space limit stands
    // between a header announcing a billion chunks and the memory it asks for.
    if (core::AudioImportDecoderLimits().addressSpaceBytes == 0)
        ORVELLA_SKIP_NOT_APPLICABLE() << "a sanitizer build sets no address-space limit";
    const QString m4a = speechFile(QStringLiteral("clip.m4a"), kSpeech, {QStringLiteral("-c:a"), QStringLiteral("aac")});
    const QString hostile = path(QStringLiteral("huge-count.m4a"));
    writeBytes(hostile, withHugeChunkCount(m4a));
    core::AudioImportDecoderLimits limits;
    limits.largestAllocationBytes = 64ULL << 30;
    const DefaultAudioImportDecoder limited(DefaultAudioImportDecoder::defaultHelperPath(), limits);
    try {
        limited.checkDecodable(hostile);
        FAIL() << "the file needs more memory than the helper may have";
    } catch (const core::AudioImportError &error) {
        EXPECT_EQ(error.localizedDescription(),
                  QStringLiteral("The file needs more memory to decode than an import may use; it is probably damaged."));
    }
    EXPECT_NO_THROW(limited.checkDecodable(m4a)) << "an ordinary file fits";
}

TEST_F(AudioImportDecoderTest, AHelperThatOverrunsItsProcessorTimeOrGoesSilentIsStopped)
{
    struct Case
    {
        const char *word;
        int stallMilliseconds;
        QString reason;
    };
    // A second of processor time; the silence allowed is longer than that for the spinning
    // helper and shorter for the silent one, so each limit is the one that stops it.
    for (const Case &c : {Case{"SPIN", 8000, QStringLiteral("Decoding the file took far longer than it should; it is probably damaged.")},
                          Case{"HANG", 500, QStringLiteral("The media decoder stopped responding while reading the file.")}}) {
        SCOPED_TRACE(c.word);
        core::AudioImportDecoderLimits limits;
        limits.decodeCpuSeconds = 1;
        limits.decodeCpuSecondsPerAudioSecond = 0;
        limits.stallTimeout = std::chrono::milliseconds(c.stallMilliseconds);
        const DefaultAudioImportDecoder strict(besideTests(QStringLiteral("orvella-misbehaving-media-decoder")), limits);
        const QString file = path(QLatin1String(c.word) + QStringLiteral(".wav"));
        writeBytes(file, QByteArray(c.word).leftJustified(4000, ' '));
        QElapsedTimer clock;
        clock.start();
        qint64 delivered = 0;
        try {
            strict.decode(file, [&](std::span<const float> s) { delivered += qint64(s.size()); }, CancellationToken::none());
            FAIL() << "the helper never finishes";
        } catch (const core::AudioImportError &error) {
            EXPECT_EQ(error.localizedDescription(), c.reason);
        }
        EXPECT_GT(delivered, 0) << "what came before the helper stopped was delivered";
        EXPECT_LT(clock.elapsed(), 10000);
        EXPECT_FALSE(runningHelper().has_value()) << "the helper is gone";
    }
}

// What is not a stored, readable file is refused at once, for what it is: the file is judged
// by the descriptor the decoder reads, so a named pipe never makes the import wait for a writer.
TEST_F(AudioImportDecoderTest, WhatIsNotAStoredReadableFileIsRefusedAtOnceForWhatItIs)
{
    struct Case
    {
        const char *what;
        std::function<QString()> make;
        QString reason;
    };
    const QByteArray notUtf8Bytes = QFile::encodeName(dir.path()) + "/meeting-\xff\xfe.wav";
    const QString notUtf8 = QFile::decodeName(notUtf8Bytes);
    // The temporary folder cannot remove by its text a name whose bytes the text cannot spell.
    const auto removeNotUtf8 = qScopeGuard([&] { ::unlink(notUtf8Bytes.constData()); });
    std::vector<Case> cases{
        {"a file that is not there", [&] { return path(QStringLiteral("gone.wav")); }, QStringLiteral("The file could not be found.")},
        {"a folder",
         [&] {
             QDir().mkpath(path(QStringLiteral("folder.wav")));
             return path(QStringLiteral("folder.wav"));
         },
         QStringLiteral("Only files can be imported, not folders.")},
        {"a named pipe",
         [&] {
             EXPECT_EQ(::mkfifo(QFile::encodeName(path(QStringLiteral("pipe.wav"))).constData(), 0600), 0);
             return path(QStringLiteral("pipe.wav"));
         },
         QStringLiteral("The file is a named pipe, not a stored file; only stored files can be imported.")},
        {"a device", [] { return QStringLiteral("/dev/zero"); },
         QStringLiteral("The file is a device or a socket, not a stored file; only stored files can be imported.")},
        {"an empty file",
         [&] {
             writeBytes(path(QStringLiteral("empty.wav")), {});
             return path(QStringLiteral("empty.wav"));
         },
         QStringLiteral("The file is empty.")},
        {"a name that is not UTF-8",
         [&] {
             // Made under its own bytes; the text the importer is given cannot spell them again.
             const int fd = ::open(notUtf8Bytes.constData(), O_CREAT | O_WRONLY, 0600);
             EXPECT_GE(fd, 0);
             EXPECT_EQ(::write(fd, "RIFF", 4), 4);
             ::close(fd);
             return notUtf8;
         },
         QStringLiteral("The file's name is not valid UTF-8, so it cannot be opened; rename the file and import it again.")},
    };
    // Permissions do not hold the superuser back.
    if (::geteuid() != 0) {
        cases.push_back({"a file that may not be read",
                         [&] {
                             writeBytes(path(QStringLiteral("locked.wav")), "RIFF");
                             QFile::setPermissions(path(QStringLiteral("locked.wav")), QFile::Permissions());
                             return path(QStringLiteral("locked.wav"));
                         },
                         QStringLiteral("The file could not be read: permission denied.")});
    }
    const DefaultAudioImportDecoder production;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString file = c.make();
        for (const bool decode : {false, true}) {
            try {
                if (decode)
                    production.decode(file, [](std::span<const float>) {}, CancellationToken::none(), {}, 0);
                else
                    production.probe(file, CancellationToken::none());
                ADD_FAILURE() << (decode ? "decoded" : "probed");
            } catch (const core::AudioImportError &error) {
                EXPECT_EQ(error.localizedDescription().toStdString(), c.reason.toStdString()) << (decode ? "decode" : "probe");
            }
        }
    }
}

TEST_F(AudioImportDecoderTest, AMissingHelperIsAFailureOfTheFileNotOfTheProgram)
{
    const QString good = speechFile(QStringLiteral("good.wav"), kSpeech);
    decoder = std::make_shared<DefaultAudioImportDecoder>(path(QStringLiteral("no-such-helper")));
    auto importer = makeService();
    const auto result = importAndWait(*importer, {good});
    ASSERT_EQ(result.failures.size(), 1);
    EXPECT_TRUE(result.failures[0].reason.startsWith(QStringLiteral("The media decoder is missing from the installation")));
}

TEST_F(AudioImportDecoderTest, MediaLyingAboutItsFormatIsRefusedOrDecodedAsItReallyIs)
{
    // Through the helper beside the program, with the limits the program gives it. How long
    // each takes and how much memory the helper needs are the import benchmark's to measure.
    const DefaultAudioImportDecoder production;
    const auto ffmpeg = [&](const QString &name, const QStringList &arguments) {
        int code = -1;
        runCommand(QStringLiteral("ffmpeg"),
                   QStringList{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-y")}
                       + arguments + QStringList{path(name)},
                   &code);
        EXPECT_EQ(code, 0) << "ffmpeg could not make " << name.toStdString();
        QFile made(path(name));
        return made.open(QIODevice::ReadOnly) ? made.readAll() : QByteArray();
    };
    const QStringList twoSecondsOfTone{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                       QStringLiteral("sine=frequency=440:duration=2:sample_rate=48000")};
    // Two frames of 64×64 H.264 beside 2 s of AAC, then said to be 15360×8640.
    const QByteArray smallVideo = ffmpeg(QStringLiteral("small.flv"),
                                         QStringList{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                                     QStringLiteral("color=c=gray:s=64x64:r=1:d=2")}
                                             + twoSecondsOfTone
                                             + QStringList{QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-profile:v"),
                                                           QStringLiteral("baseline"), QStringLiteral("-preset"), QStringLiteral("ultrafast"),
                                                           QStringLiteral("-c:a"), QStringLiteral("aac")});
    const QByteArray hugeFrames = claimingFrameSize(smallVideo, 15360, 8640);
    ASSERT_FALSE(hugeFrames.isEmpty()) << "the video's parameter set was not found";
    // 30 s of Opus, then the same cut to its first third.
    const QByteArray opus = ffmpeg(QStringLiteral("whole.opus"),
                                   {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                    QStringLiteral("sine=frequency=440:duration=30"), QStringLiteral("-c:a"), QStringLiteral("libopus")});
    ASSERT_GT(opus.size(), 3000);
    const QByteArray unflaggedEnd = withoutEndOfStreamFlag(opus);
    ASSERT_FALSE(unflaggedEnd.isEmpty()) << "the Opus file's pages were not as expected";
    // A chained Ogg file: 1 s of mono Vorbis, then 1 s of stereo, one stream after the other.
    const auto vorbis = [&](const QString &name, const QString &channels) {
        return ffmpeg(name, {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                             QStringLiteral("sine=frequency=440:sample_rate=44100:duration=1"), QStringLiteral("-ac"), channels,
                             QStringLiteral("-c:a"), QStringLiteral("libvorbis")});
    };
    const QByteArray chained = vorbis(QStringLiteral("mono.ogg"), QStringLiteral("1")) + vorbis(QStringLiteral("stereo.ogg"), QStringLiteral("2"));

    struct Case
    {
        QString name;
        QByteArray content;
        QString refusal;        // empty: the file decodes
        qint64 samples = 0;     // at 16 kHz
        double peak = 0;        // of the decoded tone
        bool video = false;
    };
    const QString farBelow = QStringLiteral("The file declares a sample rate of %1 Hz, far below any real recording; it is damaged or not an audio file.");
    std::vector<Case> cases{
        // 2 KB said to be sampled at 1 Hz would become 16,000 samples for each of its own.
        {QStringLiteral("one-hertz.wav"), toneInLastChannelWave(1, 1, 1000), farBelow.arg(1)},
        {QStringLiteral("four-kilohertz.wav"), toneInLastChannelWave(4000, 1, 1.0), farBelow.arg(4000)},
        {QStringLiteral("telephone.wav"), toneInLastChannelWave(8000, 1, 1.0), {}, 16000, 0.8},
        {QStringLiteral("whole.opus"), opus, {}, 30 * 16000, -1},
        {QStringLiteral("cut.opus"), opus.left(opus.size() / 3),
         QStringLiteral("The file ends early; it seems to be incomplete (its end is missing).")},
        // Whole, but its last page is not flagged as the end: complete, as such encoders' files are.
        {QStringLiteral("unflagged-end.opus"), unflaggedEnd, {}, 30 * 16000, -1},
        {QStringLiteral("chained.ogg"), chained, {}, 2 * 16000, -1},
        {QStringLiteral("huge-frames.flv"), hugeFrames, {}, 2 * 16000, -1, true},
    };
    // A WAV does not say which channel is which: whether or not FFmpeg has a layout for the
    // count (8, 16) or none (9, 32, 63, 64), each channel gets an equal share of the mix, so the
    // tone of the last one arrives at 1/n of its level (FFmpeg's own mix of 16 channels left it
    // out).
    for (const int channels : {8, 9, 16, 32, 63, 64}) {
        cases.push_back({QStringLiteral("channels-%1.wav").arg(channels), toneInLastChannelWave(16000, quint16(channels), 1.0), {}, 16000,
                         0.8 / channels});
    }

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const QString file = path(QStringLiteral("crafted-") + c.name);
        writeBytes(file, c.content);
        float peak = 0;
        qint64 delivered = 0;
        try {
            const core::AudioImportMediaInfo info = production.checkDecodable(file);
            EXPECT_EQ(info.hasVideo, c.video);
            const qint64 samples = production.decode(
                file,
                [&](std::span<const float> s) {
                    delivered += qint64(s.size());
                    for (const float sample : s)
                        peak = std::max(peak, std::abs(sample));
                },
                CancellationToken::none(), {}, info.declaredDuration);
            EXPECT_TRUE(c.refusal.isEmpty()) << "decoded although it should be refused";
            EXPECT_EQ(samples, delivered);
            // Codecs with a start delay or frames of their own size end within a frame of it.
            EXPECT_NEAR(double(samples), double(c.samples), 2048);
            if (c.peak > 0) {
                EXPECT_NEAR(peak, c.peak, c.peak * 0.02);
            } else {
                EXPECT_GT(peak, 0.1);
            }
        } catch (const core::AudioImportError &error) {
            EXPECT_EQ(error.localizedDescription(), c.refusal);
        }
    }
}

} // namespace
} // namespace orvella::test
