#pragma once

// The speaker analysis judged on voices that nothing in the analysis was fitted or tuned on:
// conversations of several voices taking short turns, and recognition of an enrolled voice
// heard again through another microphone, a telephone line or noise. Shared by the benchmark
// that prints the tables and the test that keeps a floor under each figure.

#include "core/audio/VoiceActivitySegmenter.h"
#include "core/recording/RecordingPipeline.h"
#include "core/speakers/NeuralDiarizationService.h"
#include "core/speakers/SessionDiarizationService.h"
#include "core/speakers/SpeakerEmbeddingExtractor.h"
#include "core/speakers/SpeakerLabelingService.h"
#include "core/speakers/SpeakerMatchingService.h"
#include "core/speakers/VoiceFrames.h"
#include "core/speakers/VoiceFixture.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <span>
#include <utility>

namespace orvella::testing::evaluation {

// espeak-ng base voices and variants that neither the extractor's reference set nor the other
// speaker tests use.
inline const QStringList &heldOutVoices()
{
    static const QStringList voices{QStringLiteral("en+Alex"),      QStringLiteral("en-us+Alicia"),
                                    QStringLiteral("en+caleb"),     QStringLiteral("en-gb-x-rp+Andrea"),
                                    QStringLiteral("en-us+iven"),   QStringLiteral("en+shelby"),
                                    QStringLiteral("en-gb-scotland+rob"), QStringLiteral("en+anika")};
    return voices;
}

// Voices and texts of the extractor's reference set (scripts/speaker-reference.sh makes them,
// in this order): what the analysis may be tuned on.
inline const QStringList &fittingVoices()
{
    static const QStringList voices{QStringLiteral("en+m1"), QStringLiteral("en-us+m2"), QStringLiteral("en-gb-x-rp+m4"),
                                    QStringLiteral("en-gb-scotland+m5"), QStringLiteral("en-029+m6"), QStringLiteral("en+m8"),
                                    QStringLiteral("en-us+f1"), QStringLiteral("en-gb-x-rp+f3"), QStringLiteral("en-gb-scotland+f5"),
                                    QStringLiteral("en-029+adam"), QStringLiteral("en+andy"), QStringLiteral("en-us+annie"),
                                    QStringLiteral("en-gb-x-rp+aunty"), QStringLiteral("en-gb-scotland+belinda"), QStringLiteral("en-029+benjamin"),
                                    QStringLiteral("en+david"), QStringLiteral("en-us+ed"), QStringLiteral("en-gb-x-rp+edward"),
                                    QStringLiteral("en-gb-scotland+john"), QStringLiteral("en-029+linda"), QStringLiteral("en+max"),
                                    QStringLiteral("en-us+michael"), QStringLiteral("en-gb-x-rp+paul"), QStringLiteral("en-gb-scotland+robert"),
                                    QStringLiteral("en-029+steph"), QStringLiteral("en+travis"), QStringLiteral("en-us+victor"),
                                    QStringLiteral("en-gb-x-rp+zac")};
    return voices;
}

inline const QStringList &fittingTexts()
{
    static const QStringList texts{
        QStringLiteral("A gentle breeze carried the smell of fresh bread across the market square while children chased pigeons near the fountain."),
        QStringLiteral("The engineer explained that every bridge must flex a little, otherwise the wind and the traffic would slowly crack it apart."),
        QStringLiteral("On Sunday evenings my grandmother told long stories about the harbour, the fishing boats and the storms of her youth."),
        QStringLiteral("Three small boats left the bay before sunrise, and by noon the whole village was waiting on the pier for their return."),
    };
    return texts;
}

// Voices of other synthesisers than the one the reference set is made with, several of them
// built from recordings of real people: flite's built-in voices and festival's. Neither the
// extractor's reference set nor any tuning uses them; they are judged only.
inline const QStringList &otherSynthesiserVoices()
{
    static const QStringList voices{QStringLiteral("flite:awb"), QStringLiteral("flite:slt"), QStringLiteral("flite:rms"),
                                    QStringLiteral("festival:ked_diphone"), QStringLiteral("flite:kal16")};
    return voices;
}

inline bool canSynthesiseOtherVoices()
{
    return hasCommand(QStringLiteral("flite")) && hasCommand(QStringLiteral("text2wave")) && hasCommand(QStringLiteral("sox"));
}

// Which voices a conversation draws on: the held-out set (judged), the reference set (tuned on)
// or the voices of other synthesisers (judged).
enum class VoiceSet { heldOut, fitting, otherSynthesisers };

inline const QStringList &voicesOf(VoiceSet set)
{
    switch (set) {
    case VoiceSet::heldOut: return heldOutVoices();
    case VoiceSet::fitting: return fittingVoices();
    case VoiceSet::otherSynthesisers: return otherSynthesiserVoices();
    }
    return heldOutVoices();
}

// How a voice reaches the analysis. The first six shape each sentence as it is made (sox's
// equaliser and band, then noise or a room); those after them are applied to the clean signal
// by passThrough, to a sentence or to a whole conversation alike.
enum class Channel {
    clean,
    bassUp,
    trebleUp,
    telephone,
    noise,
    reverberant,
    telephoneLine,    // band 300-3400 Hz, 8 kHz, 8-bit mu-law, back to 16 kHz
    noise10dB,        // pink noise 10 dB under the speech
    quieter,          // the level 20 dB lower
    laptopMicrophone, // a laptop's microphone: little bass, a presence peak, dull top
};

// The conditions of the evaluation's tables, in the order they are printed.
inline const std::vector<Channel> &evaluationChannels()
{
    static const std::vector<Channel> channels{Channel::clean,     Channel::telephoneLine, Channel::noise,
                                               Channel::noise10dB, Channel::reverberant,   Channel::quieter,
                                               Channel::laptopMicrophone};
    return channels;
}

inline const char *channelName(Channel channel)
{
    switch (channel) {
    case Channel::clean: return "clean";
    case Channel::bassUp: return "bass +8 dB, treble -8 dB";
    case Channel::trebleUp: return "bass -8 dB, treble +8 dB";
    case Channel::telephone: return "telephone band";
    case Channel::noise: return "pink noise at 20 dB";
    case Channel::reverberant: return "reverberant room";
    case Channel::telephoneLine: return "telephone line, 8 kHz mu-law";
    case Channel::noise10dB: return "pink noise at 10 dB";
    case Channel::quieter: return "level 20 dB lower";
    case Channel::laptopMicrophone: return "laptop microphone";
    }
    return "";
}

// The level of the speech in `samples`: the root mean square of the samples louder than -60 dBFS.
inline double speechLevelOf(std::span<const float> samples)
{
    double power = 0;
    size_t loud = 0;
    for (float value : samples)
        if (std::abs(value) > 1e-3f) {
            power += double(value) * value;
            ++loud;
        }
    return std::sqrt(power / double(std::max<size_t>(loud, 1)));
}

// Pink noise `belowSpeechDb` under the level of the speech in `samples` (samples louder than
// -60 dBFS), added in place; the same for a given seed.
inline void addPinkNoise(std::vector<float> &samples, uint32_t seed, double belowSpeechDb = 20)
{
    if (samples.empty())
        return;
    const double speechLevel = speechLevelOf(samples);
    // Pink noise from white noise through Paul Kellet's economy filter.
    std::mt19937 random(seed);
    std::normal_distribution<double> white(0.0, 1.0);
    std::vector<double> pink(samples.size());
    double b0 = 0, b1 = 0, b2 = 0, noisePower = 0;
    for (double &value : pink) {
        const double w = white(random);
        b0 = 0.99765 * b0 + w * 0.0990460;
        b1 = 0.96300 * b1 + w * 0.2965164;
        b2 = 0.57000 * b2 + w * 1.0526913;
        value = b0 + b1 + b2 + w * 0.1848;
        noisePower += value * value;
    }
    const double scale = speechLevel * std::pow(10.0, -belowSpeechDb / 20) / std::sqrt(noisePower / double(pink.size()));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = std::clamp(float(samples[i] + scale * pink[i]), -1.0f, 1.0f);
}

// A room's impulse response at 16 kHz: the direct sound, then after 3 ms a tail of Gaussian
// noise decaying by 60 dB in `decaySeconds` (its reverberation time), as loud in all as the
// direct sound, its high frequencies dying away faster (a one-pole low-pass that closes as
// the tail decays, as walls and air absorb them).
inline std::vector<float> roomImpulseResponse(double decaySeconds, uint32_t seed)
{
    const size_t length = size_t(decaySeconds * 16000);
    std::vector<float> response(length, 0.0f);
    response[0] = 1.0f;
    std::mt19937 random(seed);
    std::normal_distribution<double> white(0.0, 1.0);
    const size_t first = 48;
    double energy = 0, smoothed = 0;
    for (size_t i = first; i < length; ++i) {
        const double t = double(i) / 16000;
        const double envelope = std::exp(-6.9078 * t / decaySeconds); // -60 dB at decaySeconds
        const double closing = std::min(0.95, 0.2 + 0.75 * t / decaySeconds);
        smoothed = closing * smoothed + (1 - closing) * white(random);
        response[i] = float(envelope * smoothed);
        energy += double(response[i]) * response[i];
    }
    const double scale = energy > 0 ? 1.0 / std::sqrt(energy) : 0;
    for (size_t i = first; i < length; ++i)
        response[i] = float(response[i] * scale);
    return response;
}

// `samples` heard in a reverberant room (convolved with roomImpulseResponse, by FFT in
// overlapping blocks), at the level they had.
inline void reverberate(std::vector<float> &samples, uint32_t seed, double decaySeconds = 0.6)
{
    if (samples.empty())
        return;
    const std::vector<float> response = roomImpulseResponse(decaySeconds, seed);
    constexpr int kSize = 1 << 15;
    const core::speakers::Fft fft(kSize);
    std::vector<std::complex<float>> spectrum(kSize);
    std::copy(response.begin(), response.end(), spectrum.begin());
    fft.forward(spectrum);
    const size_t block = kSize - response.size() + 1;
    std::vector<float> out(samples.size() + response.size(), 0.0f);
    std::vector<std::complex<float>> data;
    for (size_t at = 0; at < samples.size(); at += block) {
        data.assign(kSize, {});
        const size_t count = std::min(block, samples.size() - at);
        std::copy_n(samples.begin() + qsizetype(at), count, data.begin());
        fft.forward(data);
        for (int k = 0; k < kSize; ++k)
            data[size_t(k)] *= spectrum[size_t(k)];
        fft.inverse(data);
        for (size_t i = 0; i < count + response.size() - 1 && at + i < out.size(); ++i)
            out[at + i] += data[i].real();
    }
    float before = 0, after = 0;
    for (float value : samples)
        before = std::max(before, std::abs(value));
    for (size_t i = 0; i < samples.size(); ++i)
        after = std::max(after, std::abs(out[i]));
    const float gain = after > 0 ? before / after : 0;
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = out[i] * gain;
}

// What the channel adds after sox's part: the noise or the room.
inline void hear(std::vector<float> &samples, Channel channel, uint32_t seed)
{
    if (channel == Channel::noise)
        addPinkNoise(samples, seed);
    else if (channel == Channel::reverberant)
        reverberate(samples, seed);
}

// Seeds a channel's noise or room from a text: the same in every run.
inline uint32_t seedOf(const QString &key)
{
    uint32_t seed = 2166136261u; // FNV-1a
    for (const QChar c : key)
        seed = (seed ^ c.unicode()) * 16777619u;
    return seed;
}

// `voice` speaking `text` at about `wordsPerMinute` into the WAV file `path`, at the
// synthesiser's own rate: "flite:<voice>" is flite's, "festival:<voice>" festival's, any other
// name espeak-ng's. False when the synthesiser failed.
inline bool synthesiseInto(const QString &voice, const QString &text, int wordsPerMinute, const QString &path)
{
    int code = -1;
    // flite and festival speak at about 170 words a minute; they stretch durations instead.
    const QString stretch = QString::number(170.0 / wordsPerMinute, 'f', 3);
    if (voice.startsWith(QLatin1String("flite:"))) {
        runCommand(QStringLiteral("flite"), {QStringLiteral("-voice"), voice.mid(6), QStringLiteral("--setf"),
                                             QStringLiteral("duration_stretch=") + stretch, QStringLiteral("-t"), text,
                                             QStringLiteral("-o"), path},
                   &code);
    } else if (voice.startsWith(QLatin1String("festival:"))) {
        const QString script = path + QStringLiteral(".txt");
        QFile file(script);
        if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0)
            return false;
        file.close();
        runCommand(QStringLiteral("text2wave"),
                   {QStringLiteral("-eval"), QStringLiteral("(voice_%1)").arg(voice.mid(9)), QStringLiteral("-eval"),
                    QStringLiteral("(Parameter.set 'Duration_Stretch %1)").arg(stretch), script, QStringLiteral("-o"), path},
                   &code);
    } else {
        runCommand(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), voice, QStringLiteral("-s"), QString::number(wordsPerMinute),
                                                 QStringLiteral("-w"), path, text},
                   &code);
    }
    return code == 0 && QFileInfo(path).size() > 44;
}

// `samples` (16 kHz mono) through sox with `effects`, back as 16 kHz mono 16-bit; through an
// 8 kHz 8-bit mu-law file first when `muLawLine`. Empty when sox failed.
inline std::vector<float> throughSox(const std::vector<float> &samples, const QStringList &effects, bool muLawLine = false)
{
    QTemporaryDir folder;
    const QString in = folder.filePath(QStringLiteral("in.f32")), line = folder.filePath(QStringLiteral("line.wav")),
                  out = folder.filePath(QStringLiteral("out.wav"));
    QFile file(in);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(reinterpret_cast<const char *>(samples.data()), qsizetype(samples.size() * sizeof(float)));
    file.close();
    const QStringList input{QStringLiteral("-R"), QStringLiteral("-D"), QStringLiteral("-G"), QStringLiteral("-t"),
                            QStringLiteral("f32"), QStringLiteral("-r"), QStringLiteral("16000"), QStringLiteral("-c"),
                            QStringLiteral("1"), in};
    const QStringList pcm16{QStringLiteral("-r"), QStringLiteral("16000"), QStringLiteral("-c"), QStringLiteral("1"),
                            QStringLiteral("-b"), QStringLiteral("16"), QStringLiteral("-e"), QStringLiteral("signed-integer")};
    int code = -1;
    if (muLawLine) {
        runCommand(QStringLiteral("sox"),
                   input + QStringList{QStringLiteral("-r"), QStringLiteral("8000"), QStringLiteral("-e"), QStringLiteral("u-law"),
                                       QStringLiteral("-b"), QStringLiteral("8"), line} + effects,
                   &code);
        if (code != 0)
            return {};
        runCommand(QStringLiteral("sox"), QStringList{QStringLiteral("-R"), QStringLiteral("-D"), line} + pcm16 + QStringList{out}, &code);
    } else {
        runCommand(QStringLiteral("sox"), input + pcm16 + QStringList{out} + effects, &code);
    }
    return code == 0 ? readWavSamples(out) : std::vector<float>{};
}

// Clean 16 kHz speech `samples` through `channel`, in place: a sentence or a whole
// conversation. The sox channels are the same here as where speak() makes them per sentence;
// noise and the room are made as hear() makes them.
inline void passThrough(std::vector<float> &samples, Channel channel, uint32_t seed)
{
    if (samples.empty())
        return;
    switch (channel) {
    case Channel::clean: return;
    case Channel::bassUp:
        samples = throughSox(samples, {QStringLiteral("gain"), QStringLiteral("-10"), QStringLiteral("bass"), QStringLiteral("+8"),
                                       QStringLiteral("treble"), QStringLiteral("-8")});
        return;
    case Channel::trebleUp:
        samples = throughSox(samples, {QStringLiteral("gain"), QStringLiteral("-10"), QStringLiteral("bass"), QStringLiteral("-8"),
                                       QStringLiteral("treble"), QStringLiteral("+8")});
        return;
    case Channel::telephone:
        samples = throughSox(samples, {QStringLiteral("sinc"), QStringLiteral("300-3400")});
        return;
    case Channel::telephoneLine:
        samples = throughSox(samples, {QStringLiteral("sinc"), QStringLiteral("300-3400")}, true);
        return;
    case Channel::noise: addPinkNoise(samples, seed, 20); return;
    case Channel::noise10dB: addPinkNoise(samples, seed, 10); return;
    case Channel::reverberant: reverberate(samples, seed); return;
    case Channel::quieter:
        for (float &value : samples)
            value *= 0.1f;
        return;
    case Channel::laptopMicrophone:
        // A small capsule behind a slot: bass gone under 200 Hz, a hollow at 800 Hz, a presence
        // peak around 3.5 kHz, little above 6.5 kHz.
        samples = throughSox(samples, {QStringLiteral("highpass"), QStringLiteral("-2"), QStringLiteral("200"),
                                       QStringLiteral("equalizer"), QStringLiteral("800"), QStringLiteral("1q"), QStringLiteral("-4"),
                                       QStringLiteral("equalizer"), QStringLiteral("3500"), QStringLiteral("1.5q"), QStringLiteral("+7"),
                                       QStringLiteral("lowpass"), QStringLiteral("-2"), QStringLiteral("6500")});
        return;
    }
}

// `voice` speaking `text` at `wordsPerMinute` through `channel`, 16 kHz mono; empty when the
// tools failed. The equaliser and the telephone band are sox's; the pink noise is made here,
// 20 dB under the speech's level. `voice` may name another synthesiser (synthesiseInto).
inline std::vector<float> speak(const QString &voice, const QString &text, int wordsPerMinute, Channel channel)
{
    if (channel > Channel::reverberant) {
        std::vector<float> samples = speak(voice, text, wordsPerMinute, Channel::clean);
        passThrough(samples, channel,
                    seedOf(voice + QLatin1Char('|') + QString::number(wordsPerMinute) + QLatin1Char('|')
                           + QString::number(int(channel)) + QLatin1Char('|') + text));
        return samples;
    }
    static QMutex mutex;
    static QTemporaryDir folder;
    static QHash<QString, std::vector<float>> cache;
    const QString key = voice + QLatin1Char('|') + QString::number(wordsPerMinute) + QLatin1Char('|')
                        + QString::number(int(channel)) + QLatin1Char('|') + text;
    QMutexLocker lock(&mutex);
    if (auto it = cache.constFind(key); it != cache.constEnd())
        return *it;
    const QString raw = folder.filePath(QStringLiteral("raw.wav"));
    const QString wav = folder.filePath(QStringLiteral("voice.wav"));
    int code = -1;
    if (!synthesiseInto(voice, text, wordsPerMinute, raw))
        return {};
    QStringList arguments{QStringLiteral("-R"), QStringLiteral("-D"), raw,  QStringLiteral("-r"), QStringLiteral("16000"),
                          QStringLiteral("-c"), QStringLiteral("1"),  QStringLiteral("-b"), QStringLiteral("16"), wav};
    switch (channel) {
    case Channel::bassUp:
        arguments << QStringLiteral("gain") << QStringLiteral("-10") << QStringLiteral("bass") << QStringLiteral("+8")
                  << QStringLiteral("treble") << QStringLiteral("-8");
        break;
    case Channel::trebleUp:
        arguments << QStringLiteral("gain") << QStringLiteral("-10") << QStringLiteral("bass") << QStringLiteral("-8")
                  << QStringLiteral("treble") << QStringLiteral("+8");
        break;
    case Channel::telephone:
        arguments << QStringLiteral("sinc") << QStringLiteral("300-3400");
        break;
    case Channel::clean:
    case Channel::noise:
    case Channel::reverberant:
    case Channel::telephoneLine:
    case Channel::noise10dB:
    case Channel::quieter:
    case Channel::laptopMicrophone:
        break;
    }
    runCommand(QStringLiteral("sox"), arguments, &code);
    if (code != 0)
        return {};
    std::vector<float> samples = readWavSamples(wav);
    hear(samples, channel, seedOf(key)); // the same noise and room in every run
    cache.insert(key, samples);
    return samples;
}

// ---- Conversations -------------------------------------------------------------------------

struct SpokenTurn
{
    double start = 0;
    double end = 0;
    int voice = 0;
};

// Where a sentence's speech starts and ends, without espeak-ng's silence around it: [first, last).
inline std::pair<size_t, size_t> speechBounds(const std::vector<float> &sentence)
{
    size_t first = 0, last = sentence.size();
    while (first < last && std::abs(sentence[first]) < 1e-3f)
        ++first;
    while (last > first && std::abs(sentence[last - 1]) < 1e-3f)
        --last;
    return {first, last};
}

// Where a sentence's speech starts and ends when its silence is not silent (some synthesisers'
// voices are built from recordings with a noise floor): [first, last) of the 10 ms frames no more
// than 30 dB under the loudest frame.
inline std::pair<size_t, size_t> voicedBounds(const std::vector<float> &sentence)
{
    constexpr size_t kFrame = 160;
    std::vector<double> level;
    for (size_t at = 0; at + kFrame <= sentence.size(); at += kFrame) {
        double power = 0;
        for (size_t i = at; i < at + kFrame; ++i)
            power += double(sentence[i]) * sentence[i];
        level.push_back(std::sqrt(power / kFrame));
    }
    if (level.empty())
        return speechBounds(sentence);
    const double threshold = std::max(1e-3, 0.0316 * *std::max_element(level.begin(), level.end()));
    size_t first = 0, last = level.size();
    while (first < last && level[first] < threshold)
        ++first;
    while (last > first && level[last - 1] < threshold)
        --last;
    return {first * kFrame, last * kFrame};
}

struct Conversation
{
    QString name;
    int voices = 0;
    std::vector<float> samples;
    std::vector<SpokenTurn> truth;
};

// `voices` of a voice set, from `firstVoice` on, taking turns of 2 to 6 s (cut from random places
// of their sentences, at 140 or 180 words a minute) 0.1 to 0.5 s apart, for about `seconds`.
// Deterministic for a given seed.
inline Conversation conversation(int voices, int firstVoice, double seconds, uint32_t seed, VoiceSet set = VoiceSet::heldOut)
{
    const QStringList &names = voicesOf(set);
    const QStringList &texts = set == VoiceSet::fitting ? fittingTexts() : evaluationTexts();
    Conversation result;
    result.voices = voices;
    result.name = QStringLiteral("%1 voices from %2").arg(voices).arg(names.at(firstVoice));
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> length(2.0, 6.0), pause(0.1, 0.5), place(0.0, 1.0);
    std::uniform_int_distribution<int> text(0, set != VoiceSet::fitting ? 7 : int(texts.size()) - 1), rate(0, 1),
        other(1, voices - 1);
    int voice = 0;
    while (double(result.samples.size()) < seconds * 16000) {
        result.samples.insert(result.samples.end(), size_t(pause(random) * 16000), 0.0f);
        const QString name = names.at((firstVoice + voice) % names.size());
        const std::vector<float> sentence = speak(name, texts.at(text(random)), rate(random) ? 180 : 140,
                                                  Channel::clean);
        const auto [first, last] = speechBounds(sentence);
        const size_t wanted = size_t(length(random) * 16000);
        const size_t count = std::min(wanted, last - first);
        const size_t offset = first + size_t(place(random) * double(last - first - count));
        const double start = double(result.samples.size()) / 16000;
        result.samples.insert(result.samples.end(), sentence.begin() + qsizetype(offset),
                              sentence.begin() + qsizetype(offset + count));
        result.truth.push_back({start, double(result.samples.size()) / 16000, voice});
        voice = (voice + other(random)) % voices;
    }
    return result;
}

// `voices` of a voice set, from `firstVoice` on, talking as people do for about `seconds`: turns
// of 1.5 to 10.5 s cut from their sentences (at 140 or 180 words a minute), one turn in six a
// backchannel ("Yes.", "Right, okay.": 0.3 to 1 s), 0.1 to 0.6 s apart, and one start in eight
// overlapping the turn before by 0.2 to 0.5 s (so within the scoring's collars). Deterministic
// for a given seed.
inline Conversation livelyConversation(int voices, int firstVoice, double seconds, uint32_t seed, VoiceSet set)
{
    const QStringList &names = voicesOf(set);
    const QStringList &texts = set == VoiceSet::fitting ? fittingTexts() : evaluationTexts();
    Conversation result;
    result.voices = voices;
    result.name = QStringLiteral("%1 voices from %2, lively").arg(voices).arg(names.at(firstVoice % names.size()));
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> length(1.5, 10.5), pause(0.1, 0.6), overlap(0.2, 0.5), place(0.0, 1.0),
        chance(0.0, 1.0);
    // The sentences of turns: the long ones, and the longest; texts 8 and 9 are the backchannels.
    const std::vector<int> sentences = set == VoiceSet::fitting ? std::vector<int>{0, 1, 2, 3}
                                                                : std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 10};
    std::uniform_int_distribution<size_t> sentence(0, sentences.size() - 1);
    std::uniform_int_distribution<int> rate(0, 1), backchannel(8, 9), other(1, std::max(1, voices - 1));
    int voice = 0;
    while (double(result.samples.size()) < seconds * 16000) {
        const bool brief = set != VoiceSet::fitting && !result.truth.empty() && chance(random) < 1.0 / 6;
        const QString name = names.at((firstVoice + voice) % names.size());
        const int text = brief ? backchannel(random) : sentences[sentence(random)];
        const std::vector<float> spoken = speak(name, texts.at(text), rate(random) ? 180 : 140, Channel::clean);
        const auto [first, last] = voicedBounds(spoken);
        const size_t wanted = brief ? last - first : size_t(length(random) * 16000);
        const size_t count = std::min(wanted, last - first);
        const size_t offset = first + size_t(place(random) * double(last - first - count));
        size_t at = result.samples.size();
        if (!result.truth.empty() && chance(random) < 1.0 / 8)
            at -= std::min(at, size_t(overlap(random) * 16000));
        else
            at += size_t(pause(random) * 16000);
        result.samples.resize(std::max(result.samples.size(), at + count), 0.0f);
        for (size_t i = 0; i < count; ++i)
            result.samples[at + i] = std::clamp(result.samples[at + i] + spoken[offset + i], -1.0f, 1.0f);
        result.truth.push_back({double(at) / 16000, double(at + count) / 16000, voice});
        voice = (voice + other(random)) % voices;
    }
    return result;
}

struct ConversationScore
{
    int voices = 0;
    int voicesFound = 0;     // voices that some speaker stands for
    int speakers = 0;
    double unassigned = 0;   // share of the speech left unassigned or not found as speech
    double errorRate = 0;    // diarization error rate, 0.25 s around each true boundary not scored
};

// Scores an analysis against the truth on a 10 ms grid. Each speaker stands for the voice it
// overlaps most, and each voice is stood for by one speaker at most (the one overlapping it
// most); other speakers' speech counts as confusion.
inline ConversationScore scoreConversation(const core::SessionSpeakerBundle &bundle, const Conversation &spoken)
{
    const int frames = int(double(spoken.samples.size()) / 160.0) + 1;
    std::vector<int> truth(size_t(frames), -1), found(size_t(frames), -1);
    std::vector<bool> scored(size_t(frames), true);
    for (const SpokenTurn &turn : spoken.truth) {
        for (int f = int(turn.start * 100); f < std::min(frames, int(turn.end * 100)); ++f)
            truth[size_t(f)] = turn.voice;
        for (double edge : {turn.start, turn.end})
            for (int f = std::max(0, int((edge - 0.25) * 100)); f < std::min(frames, int((edge + 0.25) * 100)); ++f)
                scored[size_t(f)] = false;
    }
    std::map<QString, int> speakerIndex;
    for (const auto &speaker : bundle.speakerData)
        speakerIndex.try_emplace(speaker.speakerId, int(speakerIndex.size()));
    constexpr int unassigned = -2;
    for (const auto &interval : bundle.activityIntervals) {
        const auto known = speakerIndex.find(interval.speakerId);
        const int label = interval.kind == core::SpeakerActivityKind::speaker && known != speakerIndex.end()
                              ? known->second
                              : unassigned;
        for (int f = int(interval.start * 100); f < std::min(frames, int(interval.end * 100)); ++f)
            found[size_t(f)] = label;
    }
    const int speakers = int(speakerIndex.size());
    std::vector<std::vector<int>> overlap(size_t(speakers), std::vector<int>(size_t(spoken.voices), 0));
    for (int f = 0; f < frames; ++f)
        if (found[size_t(f)] >= 0 && truth[size_t(f)] >= 0)
            ++overlap[size_t(found[size_t(f)])][size_t(truth[size_t(f)])];
    // Greedy one-to-one mapping by overlap.
    std::vector<int> voiceOf(size_t(speakers), -1);
    std::vector<bool> taken(size_t(spoken.voices), false);
    for (;;) {
        int bestSpeaker = -1, bestVoice = -1, best = 0;
        for (int s = 0; s < speakers; ++s)
            for (int v = 0; v < spoken.voices; ++v)
                if (voiceOf[size_t(s)] < 0 && !taken[size_t(v)] && overlap[size_t(s)][size_t(v)] > best) {
                    best = overlap[size_t(s)][size_t(v)];
                    bestSpeaker = s;
                    bestVoice = v;
                }
        if (bestSpeaker < 0)
            break;
        voiceOf[size_t(bestSpeaker)] = bestVoice;
        taken[size_t(bestVoice)] = true;
    }
    ConversationScore score;
    score.voices = spoken.voices;
    score.speakers = speakers;
    score.voicesFound = int(std::count(taken.begin(), taken.end(), true));
    int speech = 0, lost = 0, scoredSpeech = 0, errors = 0;
    for (int f = 0; f < frames; ++f) {
        const int t = truth[size_t(f)], h = found[size_t(f)];
        if (t >= 0) {
            ++speech;
            if (h < 0)
                ++lost;
        }
        if (!scored[size_t(f)])
            continue;
        if (t >= 0) {
            ++scoredSpeech;
            if (h < 0 || voiceOf[size_t(h)] != t)
                ++errors; // missed, unassigned or confused
        } else if (h >= 0) {
            ++errors; // false alarm
        }
    }
    score.unassigned = speech > 0 ? double(lost) / speech : 0;
    score.errorRate = scoredSpeech > 0 ? double(errors) / scoredSpeech : 0;
    return score;
}

// The conversations of the evaluation: three and four voices, each file about a minute. Those of
// the reference set are more (38) and others (tuning never sees the held-out ones). Through a
// channel of noise or a room, the whole of each is heard through it (the other channels are
// sox's, per sentence: they are not offered here).
inline std::vector<Conversation> conversations(VoiceSet set = VoiceSet::heldOut, Channel channel = Channel::clean)
{
    std::vector<Conversation> result;
    if (set == VoiceSet::heldOut) {
        uint32_t seed = 11;
        for (int voices : {3, 4})
            for (int first : {0, 3, 5})
                result.push_back(conversation(voices, first, 60, seed++));
    } else {
        uint32_t seed = 101;
        for (int voices : {3, 4})
            for (int first : {0, 5, 10, 15, 20, 25})
                result.push_back(conversation(voices, first, 60, seed++, set));
        // More of them, which the grouping of turns by their frames was also tuned on.
        seed = 301;
        for (int voices : {3, 4})
            for (int first = 2; first < 28; first += 2)
                result.push_back(conversation(voices, first, 60, seed++, set));
    }
    uint32_t seed = 7001;
    for (Conversation &spoken : result)
        hear(spoken.samples, channel, seed++);
    return result;
}

// The conversations judged per condition: the six of the held-out espeak-ng voices (the same as
// conversations() gives), and ten lively ones of two to four voices of other synthesisers; each
// made cleanly, then the whole of it heard through `channel`. Nothing is tuned on these.
inline std::vector<Conversation> evaluationConversations(Channel channel)
{
    std::vector<Conversation> result = conversations(VoiceSet::heldOut, Channel::clean);
    uint32_t seed = 501;
    for (const auto &[voices, first] : {std::pair{2, 0}, std::pair{2, 1}, std::pair{2, 2}, std::pair{2, 3}, std::pair{3, 0},
                                        std::pair{3, 2}, std::pair{3, 4}, std::pair{4, 0}, std::pair{4, 1}, std::pair{4, 3}})
        result.push_back(livelyConversation(voices, first, 60, seed++, VoiceSet::otherSynthesisers));
    seed = 7001; // the held-out ones' noise and rooms are those conversations() gives
    for (Conversation &spoken : result)
        passThrough(spoken.samples, channel, seed++);
    return result;
}

// The speakers the stored-session analysis finds in a conversation.
inline core::SessionSpeakerBundle storedAnalysisOf(const Conversation &spoken)
{
    const core::SessionDiarizationService service(nullptr, std::make_shared<core::SpeakerLabelingService>(),
                                                  std::make_shared<core::NeuralDiarizationService>());
    return service.analyzeSamples(QStringLiteral("20260301-090000"), spoken.samples, {}, {}, CancellationToken::none());
}

// The speakers a recording's own grouping finds in the same conversation right after the
// recording: heard as system audio by a recording's pipeline with a recording's default
// settings, block by block as the capture delivers it, and its speakers found over the frames
// the pipeline measured.
inline core::SessionSpeakerBundle recordedAnalysisOf(const Conversation &spoken)
{
    core::RecordingPipeline pipeline(core::VoiceActivitySettings::forConfiguration(core::OrvellaConfiguration{}), false, true,
                                     nullptr, [](core::SpeechSegment) {});
    pipeline.keepVoiceFrames();
    constexpr size_t kBlock = 1600; // 0.1 s, as the sound server delivers it
    for (size_t first = 0; first < spoken.samples.size(); first += kBlock) {
        const size_t count = std::min(kBlock, spoken.samples.size() - first);
        pipeline.push(core::AudioSource::systemAudio, qint64(first),
                      std::span<const float>(spoken.samples.data() + first, count), qint64(first + count));
    }
    pipeline.flush(qint64(spoken.samples.size()));
    const core::SessionDiarizationService service(nullptr, std::make_shared<core::SpeakerLabelingService>(),
                                                  std::make_shared<core::NeuralDiarizationService>());
    return service.analyzeRecordedFrames(QStringLiteral("20260301-090000"), pipeline.takeVoiceFrames(), {},
                                         CancellationToken::none());
}

inline ConversationScore analyseConversation(const Conversation &spoken)
{
    return scoreConversation(storedAnalysisOf(spoken), spoken);
}

inline ConversationScore analyseConversationAsRecorded(const Conversation &spoken)
{
    return scoreConversation(recordedAnalysisOf(spoken), spoken);
}

// ---- Recognition ---------------------------------------------------------------------------

struct RecognitionScore
{
    int trials = 0;
    int boundToOwn = 0;      // confident match to the voice's own profile
    int suggestedOwn = 0;    // the own profile as a match that is not confident
    int boundToOther = 0;    // confident match to another voice's profile
    int suggestedOther = 0;  // another voice's profile as a suggestion
    float lowestOwn = 1;     // lowest score against the own profile
    float highestOther = -1; // highest score against another profile
};

// Every voice of `voices` enrolled from the sentences `enrolmentTexts` of `texts` spoken cleanly
// at 160 words a minute (a sparse profile, under 30 s), each then heard saying the sentences of
// `trials` at their rates through `channel` and matched against the profiles: all of them, or
// with `withoutOwnProfile` all but its own (a person never enrolled, every other voice enrolled).
inline RecognitionScore recogniseVoices(const QStringList &voices, const QStringList &texts,
                                        const std::vector<int> &enrolmentTexts,
                                        const std::vector<std::pair<int, int>> &trials, Channel channel,
                                        bool withoutOwnProfile)
{
    QList<core::StoredSpeaker> profiles;
    for (const QString &voice : voices) {
        std::vector<float> enrolment;
        for (int t : enrolmentTexts) {
            const std::vector<float> sentence = speak(voice, texts.at(t), 160, Channel::clean);
            enrolment.insert(enrolment.end(), sentence.begin(), sentence.end());
        }
        core::StoredSpeaker profile;
        profile.id = QUuid::createUuid();
        profile.name = voice;
        profile.embedding = core::SpeakerEmbeddingExtractor::embed(enrolment);
        profile.modelIdentifier = core::SpeakerEmbeddingExtractor::identifier();
        profile.totalSpeechSeconds = double(enrolment.size()) / 16000;
        profiles.append(profile);
    }
    const core::SpeakerMatchingService matching(nullptr);
    RecognitionScore score;
    for (qsizetype v = 0; v < voices.size(); ++v) {
        QList<core::StoredSpeaker> known = profiles;
        if (withoutOwnProfile)
            known.removeAt(v);
        for (const auto &[text, rate] : trials) {
            const std::vector<float> heard = speak(voices.at(v), texts.at(text), rate, channel);
            core::SpeakerSessionData speaker;
            speaker.speakerId = QStringLiteral("speaker-1");
            speaker.embeddingModelIdentifier = core::SpeakerEmbeddingExtractor::identifier();
            speaker.embedding = core::SpeakerEmbeddingExtractor::embed(heard);
            for (const core::StoredSpeaker &profile : profiles) {
                const float similarity = core::SpeakerEmbeddingExtractor::score(core::SpeakerEmbeddingExtractor::identifier(),
                                                                               speaker.embedding, profile.embedding);
                if (profile.name == voices.at(v))
                    score.lowestOwn = std::min(score.lowestOwn, similarity);
                else
                    score.highestOther = std::max(score.highestOther, similarity);
            }
            QList<core::SpeakerSessionData> speakers{speaker};
            matching.assignMatches(speakers, known);
            ++score.trials;
            const auto &match = speakers.first().knownSpeakerMatch;
            if (!match)
                continue;
            const bool own = match->speakerName == voices.at(v);
            if (match->isConfident)
                ++(own ? score.boundToOwn : score.boundToOther);
            else
                ++(own ? score.suggestedOwn : score.suggestedOther);
        }
    }
    return score;
}

// The held-out sentences the voices are heard saying, at 140 and 180 words a minute.
inline const std::vector<std::pair<int, int>> &heldOutTrials()
{
    static const std::vector<std::pair<int, int>> trials{{12, 140}, {14, 180}, {16, 140}, {13, 180}};
    return trials;
}

// Each voice of `voices` enrolled from three of the evaluation's sentences and heard saying four
// others (recogniseVoices).
inline RecognitionScore recogniseAmong(const QStringList &voices, Channel channel, bool withoutOwnProfile)
{
    return recogniseVoices(voices, evaluationTexts(), {0, 1, 2}, heldOutTrials(), channel, withoutOwnProfile);
}

// The held-out voices as recogniseAmong hears them. Of the reference set (what the extractor may
// be tuned on), each voice is enrolled from two of its texts and heard saying the other two, at
// both rates.
inline RecognitionScore recognise(Channel channel, bool withoutOwnProfile, VoiceSet set = VoiceSet::heldOut)
{
    if (set != VoiceSet::fitting)
        return recogniseAmong(voicesOf(set), channel, withoutOwnProfile);
    return recogniseVoices(fittingVoices(), fittingTexts(), {0, 1}, {{2, 140}, {3, 180}, {2, 180}, {3, 140}}, channel,
                           withoutOwnProfile);
}

// The voices of the recognition table: the held-out espeak-ng voices and those of other
// synthesisers, enrolled together.
inline QStringList recognitionVoices() { return heldOutVoices() + otherSynthesiserVoices(); }

} // namespace orvella::testing::evaluation
