#pragma once

// Real human voices for the speaker evaluation: voice actors' telephone prompts and the letters
// and syllables of a language-teaching program, from Debian packages. real-voices.tsv (copied
// beside the test and benchmark programs) lists every speaker, the packages and clips of each
// and the side of the split each is on: "fit" voices may be fitted and tuned on, "heldout"
// voices are judged only. Clips are decoded to 16 kHz mono floats as the program imports
// files, the same in every run.

#include "core/audio/SpeechFixture.h"
#include "mediadecoder/MediaDecoding.h"

extern "C" {
#include <libavutil/log.h>
}

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QSet>

#include <algorithm>
#include <cstring>
#include <vector>

namespace orvella::testing::realvoices {

// One row of the list: clips of one speaker from one package.
struct ClipSet
{
    QString language;
    QString kind;    // "sentences" or "letters"
    QString band;    // "16k" or "8k"
    QString package;
    QStringList globs; // under the material's root
    QSet<QString> except;
};

struct RealSpeaker
{
    QString id;
    QString sex; // "f", "m", "child" or "?"
    bool heldOut = false;
    QList<ClipSet> clipSets;

    bool speaksSentences() const
    {
        return std::any_of(clipSets.begin(), clipSets.end(), [](const ClipSet &set) { return set.kind == QLatin1String("sentences"); });
    }
};

struct RealVoiceList
{
    QList<RealSpeaker> speakers; // in the order of the list
    QString error;               // what was wrong with the list, if anything
};

// The list: ORVELLA_REAL_VOICES_LIST, or real-voices.tsv beside the program (a benchmark has no
// application object to ask where it is).
inline QString listPath()
{
    const QString named = qEnvironmentVariable("ORVELLA_REAL_VOICES_LIST");
    if (!named.isEmpty())
        return named;
    const QString folder = QCoreApplication::instance()
                               ? QCoreApplication::applicationDirPath()
                               : QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()).absolutePath();
    return folder + QStringLiteral("/real-voices.tsv");
}

// Where the packages' files are: / once installed, or ORVELLA_REAL_VOICES_ROOT where they were
// unpacked (dpkg -x).
inline QString materialRoot()
{
    const QString named = qEnvironmentVariable("ORVELLA_REAL_VOICES_ROOT");
    return named.isEmpty() ? QStringLiteral("/") : named;
}

// Parses the list's text (tab-separated, # comments, a header row).
inline RealVoiceList parseRealVoiceList(const QByteArray &text)
{
    RealVoiceList list;
    bool header = true;
    int number = 0;
    for (const QByteArray &raw : text.split('\n')) {
        ++number;
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const QStringList fields = QString::fromUtf8(raw).split(QLatin1Char('\t'));
        if (header) {
            header = false;
            continue;
        }
        if (fields.size() < 9) {
            list.error = QStringLiteral("line %1 has %2 fields, not 10").arg(number).arg(fields.size());
            return list;
        }
        const QString &id = fields[0];
        const QString &set = fields[2];
        if (set != QLatin1String("fit") && set != QLatin1String("heldout")) {
            list.error = QStringLiteral("line %1: the set is \"%2\", not fit or heldout").arg(number).arg(set);
            return list;
        }
        ClipSet clips;
        clips.language = fields[3];
        clips.kind = fields[4];
        clips.band = fields[5];
        clips.package = fields[6];
        clips.globs = fields[7].split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (fields[8] != QLatin1String("-"))
            for (const QString &name : fields[8].split(QLatin1Char(','), Qt::SkipEmptyParts))
                clips.except.insert(name);
        auto speaker = std::find_if(list.speakers.begin(), list.speakers.end(), [&](const RealSpeaker &s) { return s.id == id; });
        if (speaker == list.speakers.end()) {
            list.speakers.append(RealSpeaker{id, fields[1], set == QLatin1String("heldout"), {}});
            speaker = list.speakers.end() - 1;
        } else if (speaker->sex != fields[1] || speaker->heldOut != (set == QLatin1String("heldout"))) {
            list.error = QStringLiteral("line %1: %2 has another sex or set than on an earlier line").arg(number).arg(id);
            return list;
        }
        speaker->clipSets.append(clips);
    }
    if (list.speakers.isEmpty() && list.error.isEmpty())
        list.error = QStringLiteral("no speakers");
    return list;
}

// The list, read once.
inline const RealVoiceList &realVoiceList()
{
    static const RealVoiceList list = [] {
        QFile file(listPath());
        if (!file.open(QIODevice::ReadOnly))
            return RealVoiceList{{}, QStringLiteral("cannot read %1").arg(listPath())};
        return parseRealVoiceList(file.readAll());
    }();
    return list;
}

inline const RealSpeaker *realSpeaker(const QString &id)
{
    for (const RealSpeaker &speaker : realVoiceList().speakers)
        if (speaker.id == id)
            return &speaker;
    return nullptr;
}

// The speakers of one side of the split, in the list's order; `sentencesOnly`: those whose clips
// are whole sentences.
inline QList<RealSpeaker> realSpeakers(bool heldOut, bool sentencesOnly = false)
{
    QList<RealSpeaker> result;
    for (const RealSpeaker &speaker : realVoiceList().speakers)
        if (speaker.heldOut == heldOut && (!sentencesOnly || speaker.speaksSentences()))
            result.append(speaker);
    return result;
}

// The files of a row's clips, in byte order of their paths.
inline QStringList clipFiles(const ClipSet &clips)
{
    QStringList files;
    const QDir root(materialRoot());
    for (const QString &glob : clips.globs) {
        const QFileInfo pattern(root.filePath(glob));
        const QDir folder = pattern.dir();
        for (const QString &name : folder.entryList({pattern.fileName()}, QDir::Files))
            if (!clips.except.contains(QFileInfo(name).completeBaseName()))
                files.append(folder.filePath(name));
    }
    std::sort(files.begin(), files.end());
    return files;
}

// A speaker's clips: those of its 16 kHz rows where it has any, else its 8 kHz ones; of one
// language when `language` is given.
inline QStringList clipsOf(const RealSpeaker &speaker, const QString &language = {})
{
    const bool wide = std::any_of(speaker.clipSets.begin(), speaker.clipSets.end(),
                                  [&](const ClipSet &set) { return set.band == QLatin1String("16k") && (language.isEmpty() || set.language == language); });
    QStringList files;
    for (const ClipSet &set : speaker.clipSets)
        if ((set.band == QLatin1String("16k")) == wide && (language.isEmpty() || set.language == language))
            files += clipFiles(set);
    return files;
}

// The packages of the list none of whose clips are where the list says.
inline QStringList missingPackages()
{
    QStringList missing;
    for (const RealSpeaker &speaker : realVoiceList().speakers)
        for (const ClipSet &set : speaker.clipSets)
            if (clipFiles(set).isEmpty() && !missing.contains(set.package))
                missing.append(set.package);
    return missing;
}

// Whether the real voices can be heard here: the list read, FFmpeg there, every package's clips
// there; otherwise why not.
inline QString realVoicesUnavailable()
{
    if (!realVoiceList().error.isEmpty())
        return QStringLiteral("the list of real voices: ") + realVoiceList().error;
    if (!hasCommand(QStringLiteral("ffmpeg")))
        return QStringLiteral("ffmpeg is needed to decode some of the real voices' clips");
    if (const QStringList missing = missingPackages(); !missing.isEmpty())
        return QStringLiteral("packages of real voices are missing: ") + missing.join(QStringLiteral(", "));
    return {};
}

// A clip decoded by the FFmpeg program to 16 kHz mono floats; empty when it failed.
inline std::vector<float> decodeClipWithFfmpeg(const QString &path)
{
    int code = -1;
    const QByteArray bytes = runCommand(QStringLiteral("ffmpeg"),
                                        {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), path,
                                         QStringLiteral("-map"), QStringLiteral("0:a:0"), QStringLiteral("-ar"), QStringLiteral("16000"),
                                         QStringLiteral("-ac"), QStringLiteral("1"), QStringLiteral("-f"), QStringLiteral("f32le"),
                                         QStringLiteral("-")},
                                        &code);
    // Empty for a clip nothing can decode (the Russian prompts hold an empty file).
    std::vector<float> samples(code == 0 ? size_t(bytes.size()) / sizeof(float) : 0);
    if (!samples.empty())
        std::memcpy(samples.data(), bytes.constData(), samples.size() * sizeof(float));
    return samples;
}

// A clip decoded to 16 kHz mono floats as the program's importer decodes a file (its media
// decoder, here in the process: FFmpeg's demuxer, decoder and resampler). A clip the importer
// refuses is decoded by the FFmpeg program (ffmpeg), as are all clips of scripts/real-voices.py.
// Empty when neither can decode it.
inline std::vector<float> decodeClipNow(const QString &path)
{
    static const bool quiet = [] {
        av_log_set_level(AV_LOG_QUIET); // as the helper: its warnings are no failure
        return true;
    }();
    Q_UNUSED(quiet);
    QByteArray records;
    mediadecoder::RecordWriter writer([&](const void *data, std::size_t size) { records.append(static_cast<const char *>(data), qsizetype(size)); });
    try {
        mediadecoder::run(mediadecoder::Mode::decode, QFile::encodeName(path).constData(), writer);
    } catch (const mediadecoder::DecodeError &) {
        return decodeClipWithFfmpeg(path);
    }
    std::vector<float> samples;
    for (qsizetype at = 0; at + qsizetype(sizeof(mediadecoder::RecordHeader)) <= records.size();) {
        mediadecoder::RecordHeader header;
        std::memcpy(&header, records.constData() + at, sizeof header);
        at += qsizetype(sizeof header);
        if (at + qsizetype(header.length) > records.size())
            return decodeClipWithFfmpeg(path);
        if (header.type == mediadecoder::RecordType::samples && header.length >= sizeof(float)) {
            const size_t count = header.length / sizeof(float);
            samples.resize(samples.size() + count);
            std::memcpy(samples.data() + samples.size() - count, records.constData() + at, count * sizeof(float));
        } else if (header.type == mediadecoder::RecordType::failure) {
            return decodeClipWithFfmpeg(path);
        }
        at += qsizetype(header.length);
    }
    return samples;
}

// The clips `paths` decoded (decodeClipNow), each once a process.
inline std::vector<std::vector<float>> decodeClips(const QStringList &paths)
{
    static QMutex mutex;
    static QHash<QString, std::vector<float>> cache;
    QMutexLocker lock(&mutex);
    std::vector<std::vector<float>> result;
    result.reserve(size_t(paths.size()));
    for (const QString &path : paths) {
        auto it = cache.find(path);
        if (it == cache.end())
            it = cache.insert(path, decodeClipNow(path));
        result.push_back(*it);
    }
    return result;
}

inline std::vector<float> decodeClip(const QString &path) { return decodeClips({path}).front(); }

} // namespace orvella::testing::realvoices
