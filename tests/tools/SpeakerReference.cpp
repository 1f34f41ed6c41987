// Fits the fixed transform and the score calibration of the built-in voice-embedding extractor
// on the reference recordings that scripts/speaker-reference.sh synthesises, and prints them as
// a C++ header. Each file is named <voice>.<channel>.<text>.wav; a pink-noise copy of every
// clean recording is made here, 20 dB under the speech.
//
// - The centre m is the mean of all recordings' features.
// - P is a linear discriminant: the features are whitened by their covariance within a voice
//   (across texts, rates, pitches and channels, shrunk a little towards its diagonal), and the
//   directions along which the voices' means spread most are kept.
// - The calibration is fitted on scores the transform never saw: the voices are split in two
//   halves, a transform is fitted on each half and scores the other one. A profile (two clean
//   sentences) is scored against each other recording of its own voice and of every other voice
//   in the same half, whole and cut into 2.5 s pieces. Each point of the calibration is the
//   cosine that a share of the different-voice scores stays under: 95 % for 0.60, 98 % for 0.72
//   and 99.5 % for 0.85.
// For trying other settings: REF_DIMS (directions kept, at most the extractor's dimension),
// REF_SHRINK (0.1 by default) and REF_WHOLE (score whole recordings only); the stored transform
// uses the defaults.
#include "core/speakers/SpeakerEmbeddingExtractor.h"
#include "core/speakers/VoiceFrames.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace {

using orvella::core::SpeakerEmbeddingExtractor;
using orvella::core::VoiceFeatures;
using orvella::core::VoiceStatistics;
constexpr int kCount = VoiceFeatures::kCount;
constexpr int kDimension = SpeakerEmbeddingExtractor::kDimension;
using Vector = std::vector<double>;
using Matrix = std::vector<Vector>;

std::vector<float> readWav(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    qsizetype offset = 12;
    while (offset + 8 <= bytes.size()) {
        const QByteArray id = bytes.mid(offset, 4);
        quint32 size = 0;
        std::memcpy(&size, bytes.constData() + offset + 4, 4);
        offset += 8;
        if (id == "data") {
            const qsizetype count = std::min<qsizetype>(size, bytes.size() - offset) / 2;
            std::vector<float> samples(static_cast<size_t>(count), 0.0f);
            for (qsizetype i = 0; i < count; ++i) {
                qint16 value = 0;
                std::memcpy(&value, bytes.constData() + offset + 2 * i, 2);
                samples[size_t(i)] = float(value) / 32768.0f;
            }
            return samples;
        }
        offset += size + (size & 1);
    }
    return {};
}

// Pink noise (Paul Kellet's economy filter over white noise) 20 dB under the speech's level.
std::vector<float> withNoise(std::vector<float> samples, uint32_t seed)
{
    double power = 0;
    size_t loud = 0;
    for (float value : samples)
        if (std::abs(value) > 1e-3f) {
            power += double(value) * value;
            ++loud;
        }
    const double level = std::sqrt(power / double(std::max<size_t>(loud, 1)));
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
    const double scale = level * 0.1 / std::sqrt(noisePower / double(pink.size()));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = std::clamp(float(samples[i] + scale * pink[i]), -1.0f, 1.0f);
    return samples;
}

struct Recording
{
    int voice = 0;
    QString channel;
    int text = 0;
    VoiceStatistics whole;
    std::vector<VoiceStatistics> pieces; // consecutive 2.5 s of its speech
};

Recording measured(int voice, const QString &channel, int text, const std::vector<float> &samples)
{
    Recording recording{voice, channel, text, {}, {}};
    const auto track = orvella::core::speakers::VoiceFrameTrack::of(samples);
    recording.whole = SpeakerEmbeddingExtractor::accumulate(track, 0, track.frameCount());
    int first = 0;
    while (first < track.frameCount() && track.energyDecibels(first) < -20)
        ++first;
    for (int at = first; at + 250 <= track.frameCount(); at += 250)
        recording.pieces.push_back(SpeakerEmbeddingExtractor::accumulate(track, at, at + 250));
    return recording;
}

// Eigenvalues and eigenvectors (columns) of a symmetric matrix, by Jacobi rotations.
void eigen(Matrix a, Vector &values, Matrix &vectors)
{
    const size_t n = a.size();
    vectors.assign(n, Vector(n, 0.0));
    for (size_t i = 0; i < n; ++i)
        vectors[i][i] = 1;
    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0;
        for (size_t p = 0; p < n; ++p)
            for (size_t q = p + 1; q < n; ++q)
                off += a[p][q] * a[p][q];
        if (off < 1e-22)
            break;
        for (size_t p = 0; p < n; ++p)
            for (size_t q = p + 1; q < n; ++q) {
                if (std::abs(a[p][q]) < 1e-300)
                    continue;
                const double theta = (a[q][q] - a[p][p]) / (2 * a[p][q]);
                const double t = (theta >= 0 ? 1.0 : -1.0) / (std::abs(theta) + std::sqrt(theta * theta + 1));
                const double c = 1 / std::sqrt(t * t + 1), s = t * c;
                for (size_t k = 0; k < n; ++k) {
                    const double akp = a[k][p], akq = a[k][q];
                    a[k][p] = c * akp - s * akq;
                    a[k][q] = s * akp + c * akq;
                }
                for (size_t k = 0; k < n; ++k) {
                    const double apk = a[p][k], aqk = a[q][k];
                    a[p][k] = c * apk - s * aqk;
                    a[q][k] = s * apk + c * aqk;
                }
                for (size_t k = 0; k < n; ++k) {
                    const double vkp = vectors[k][p], vkq = vectors[k][q];
                    vectors[k][p] = c * vkp - s * vkq;
                    vectors[k][q] = s * vkp + c * vkq;
                }
            }
    }
    values.resize(n);
    for (size_t i = 0; i < n; ++i)
        values[i] = a[i][i];
}

struct Transform
{
    Vector centre;
    Matrix projection; // kDimension rows of kCount
};

Vector featuresOf(const VoiceStatistics &statistics)
{
    const auto features = SpeakerEmbeddingExtractor::features(statistics);
    if (!features)
        return {};
    const auto values = features->values();
    return Vector(values.begin(), values.end());
}

Transform fit(const std::vector<Recording> &recordings, const std::vector<bool> &use)
{
    std::vector<Vector> x;
    std::vector<int> label;
    for (const Recording &r : recordings) {
        if (!use[size_t(r.voice)])
            continue;
        for (const VoiceStatistics &s : r.pieces)
            if (Vector v = featuresOf(s); !v.empty()) {
                x.push_back(v);
                label.push_back(r.voice);
            }
        if (Vector v = featuresOf(r.whole); !v.empty()) {
            x.push_back(v);
            label.push_back(r.voice);
        }
    }
    const double n = double(x.size());
    Vector centre(kCount, 0.0);
    for (const Vector &v : x)
        for (int j = 0; j < kCount; ++j)
            centre[size_t(j)] += v[size_t(j)] / n;
    std::map<int, std::pair<Vector, int>> means;
    for (size_t i = 0; i < x.size(); ++i) {
        auto &[mean, count] = means[label[i]];
        mean.resize(kCount, 0.0);
        for (int j = 0; j < kCount; ++j)
            mean[size_t(j)] += x[i][size_t(j)];
        ++count;
    }
    for (auto &[voice, entry] : means)
        for (double &value : entry.first)
            value /= entry.second;
    Matrix within(kCount, Vector(kCount, 0.0)), between(kCount, Vector(kCount, 0.0));
    for (size_t i = 0; i < x.size(); ++i) {
        const Vector &mean = means[label[i]].first;
        for (int a = 0; a < kCount; ++a)
            for (int b = 0; b < kCount; ++b)
                within[size_t(a)][size_t(b)] += (x[i][size_t(a)] - mean[size_t(a)]) * (x[i][size_t(b)] - mean[size_t(b)]) / n;
    }
    for (const auto &[voice, entry] : means)
        for (int a = 0; a < kCount; ++a)
            for (int b = 0; b < kCount; ++b)
                between[size_t(a)][size_t(b)] +=
                    (entry.first[size_t(a)] - centre[size_t(a)]) * (entry.first[size_t(b)] - centre[size_t(b)]) / double(means.size());
    // A little shrinkage towards the diagonal: a few dozen voices do not pin down every
    // correlation within a voice.
    const double shrink = qEnvironmentVariableIsSet("REF_SHRINK") ? qEnvironmentVariable("REF_SHRINK").toDouble() : 0.1;
    for (int a = 0; a < kCount; ++a)
        for (int b = 0; b < kCount; ++b)
            if (a != b)
                within[size_t(a)][size_t(b)] *= 1 - shrink;
    Vector values;
    Matrix vectors;
    eigen(within, values, vectors);
    // Whitening: W = diag(1/sqrt(value)) · vectorsᵀ
    Matrix whiten(kCount, Vector(kCount, 0.0));
    for (int r = 0; r < kCount; ++r)
        for (int c = 0; c < kCount; ++c)
            whiten[size_t(r)][size_t(c)] = vectors[size_t(c)][size_t(r)] / std::sqrt(std::max(values[size_t(r)], 1e-12));
    Matrix spread(kCount, Vector(kCount, 0.0));
    for (int a = 0; a < kCount; ++a)
        for (int b = 0; b < kCount; ++b) {
            double sum = 0;
            for (int i = 0; i < kCount; ++i)
                for (int j = 0; j < kCount; ++j)
                    sum += whiten[size_t(a)][size_t(i)] * between[size_t(i)][size_t(j)] * whiten[size_t(b)][size_t(j)];
            spread[size_t(a)][size_t(b)] = sum;
        }
    Vector spreadValues;
    Matrix spreadVectors;
    eigen(spread, spreadValues, spreadVectors);
    std::vector<int> order(kCount);
    for (int i = 0; i < kCount; ++i)
        order[size_t(i)] = i;
    std::sort(order.begin(), order.end(), [&](int a, int b) { return spreadValues[size_t(a)] > spreadValues[size_t(b)]; });
    Transform transform{centre, Matrix(kDimension, Vector(kCount, 0.0))};
    const int used = qEnvironmentVariableIsSet("REF_DIMS") ? qEnvironmentVariable("REF_DIMS").toInt() : kDimension;
    for (int d = 0; d < std::min(used, kDimension); ++d) {
        const int column = order[size_t(d)];
        for (int j = 0; j < kCount; ++j) {
            double sum = 0;
            for (int i = 0; i < kCount; ++i)
                sum += spreadVectors[size_t(i)][size_t(column)] * whiten[size_t(i)][size_t(j)];
            transform.projection[size_t(d)][size_t(j)] = sum;
        }
    }
    return transform;
}

Vector embed(const Transform &transform, const VoiceStatistics &statistics)
{
    const Vector x = featuresOf(statistics);
    if (x.empty())
        return {};
    Vector z(kDimension, 0.0);
    double norm = 0;
    for (int d = 0; d < kDimension; ++d) {
        for (int j = 0; j < kCount; ++j)
            z[size_t(d)] += transform.projection[size_t(d)][size_t(j)] * (x[size_t(j)] - transform.centre[size_t(j)]);
        norm += z[size_t(d)] * z[size_t(d)];
    }
    for (double &value : z)
        value /= std::sqrt(norm);
    return z;
}

double cosine(const Vector &a, const Vector &b)
{
    double dot = 0;
    for (size_t i = 0; i < a.size(); ++i)
        dot += a[i] * b[i];
    return dot;
}

struct Scores
{
    std::vector<double> same, different, sameByChannel[5];
};

const QStringList kChannels{QStringLiteral("clean"), QStringLiteral("bass"), QStringLiteral("treble"),
                            QStringLiteral("telephone"), QStringLiteral("noise")};

// A profile of each voice in `half` from its clean texts 0 and 1, scored with `transform`
// against every other recording of the half, whole and in pieces.
void score(const std::vector<Recording> &recordings, const std::vector<bool> &half, const Transform &transform, Scores &scores)
{
    std::map<int, Vector> profiles;
    std::map<int, VoiceStatistics> sums;
    for (const Recording &r : recordings)
        if (half[size_t(r.voice)] && r.channel == QLatin1String("clean") && r.text < 2)
            sums[r.voice] += r.whole;
    for (const auto &[voice, sum] : sums)
        profiles[voice] = embed(transform, sum);
    for (const Recording &r : recordings) {
        if (!half[size_t(r.voice)] || r.text < 2)
            continue;
        std::vector<Vector> heard{embed(transform, r.whole)};
        if (!qEnvironmentVariableIsSet("REF_WHOLE"))
            for (const VoiceStatistics &piece : r.pieces)
                heard.push_back(embed(transform, piece));
        for (const Vector &h : heard) {
            if (h.empty())
                continue;
            for (const auto &[voice, profile] : profiles) {
                const double s = cosine(h, profile);
                if (voice == r.voice) {
                    scores.same.push_back(s);
                    scores.sameByChannel[kChannels.indexOf(r.channel)].push_back(s);
                } else {
                    scores.different.push_back(s);
                }
            }
        }
    }
}

double quantile(std::vector<double> values, double q)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(q * double(values.size())))];
}

void printArray(const char *name, const Vector &values)
{
    std::printf("inline constexpr std::array<double, %zu> %s{", values.size(), name);
    for (size_t i = 0; i < values.size(); ++i)
        std::printf("%s%.9g", i ? ", " : "", values[i]);
    std::printf("};\n");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::vector<Recording> recordings;
    QStringList voices;
    // In the order of their names, and each noise from its file's name: the same files give the
    // same transform in whatever order they are named.
    QStringList paths;
    for (int i = 1; i < argc; ++i)
        paths.append(QString::fromLocal8Bit(argv[i]));
    std::sort(paths.begin(), paths.end(), [](const QString &a, const QString &b) {
        return QFileInfo(a).fileName() < QFileInfo(b).fileName();
    });
    for (const QString &path : paths) {
        const QStringList parts = QFileInfo(path).completeBaseName().split(QLatin1Char('.'));
        if (parts.size() != 3 || !kChannels.contains(parts[1])) {
            std::fprintf(stderr, "not <voice>.<channel>.<text>.wav: %s\n", qPrintable(path));
            return 1;
        }
        if (!voices.contains(parts[0]))
            voices.append(parts[0]);
        const int voice = int(voices.indexOf(parts[0]));
        const std::vector<float> samples = readWav(path);
        recordings.push_back(measured(voice, parts[1], parts[2].toInt(), samples));
        if (parts[1] == QLatin1String("clean"))
            recordings.push_back(measured(voice, QStringLiteral("noise"), parts[2].toInt(), withNoise(samples, uint32_t(qHash(QFileInfo(path).fileName(), 0)))));
        if (!SpeakerEmbeddingExtractor::features(recordings.back().whole)) {
            std::fprintf(stderr, "no voice measured in %s\n", qPrintable(path));
            return 1;
        }
    }
    if (voices.size() < 10) {
        std::fprintf(stderr, "too few reference voices\n");
        return 1;
    }
    const size_t count = size_t(voices.size());
    std::vector<bool> odd(count), even(count), all(count, true);
    for (size_t v = 0; v < count; ++v) {
        odd[v] = v % 2 == 1;
        even[v] = !odd[v];
    }
    Scores scores;
    score(recordings, odd, fit(recordings, even), scores);
    score(recordings, even, fit(recordings, odd), scores);
    std::fprintf(stderr, "different: 90 %% %.3f, 95 %% %.3f, 99 %% %.3f; same: 5 %% %.3f, 10 %% %.3f, 20 %% %.3f\n",
                 quantile(scores.different, 0.9), quantile(scores.different, 0.95), quantile(scores.different, 0.99),
                 quantile(scores.same, 0.05), quantile(scores.same, 0.1), quantile(scores.same, 0.2));
    std::fprintf(stderr, "cross-fitted cosines: different voices 99.5 %% under %.3f (max %.3f); same voice 95 %% over %.3f, median %.3f\n",
                 quantile(scores.different, 0.995), quantile(scores.different, 1.0), quantile(scores.same, 0.05),
                 quantile(scores.same, 0.5));
    for (const double q : {0.95, 0.98, 0.995})
        std::fprintf(stderr, "  same voice over the cosine %.1f %% of different voices stay under: %.1f %%\n", 100 * q,
                     100.0 * double(std::count_if(scores.same.begin(), scores.same.end(),
                                                  [&](double v) { return v >= quantile(scores.different, q); }))
                         / double(scores.same.size()));
    // Synthetic voice variants overlap (some pairs are nearly one voice), so the points are set
    // by how rarely a different voice reaches them: 5 % of different voices are suggested
    // (0.60), 2 % reach the sparse profiles' binding score (0.72) and 0.5 % the full profiles'
    // (0.85).
    const Vector cosines{quantile(scores.different, 0.95), quantile(scores.different, 0.98) + 1e-6,
                         quantile(scores.different, 0.995) + 2e-6};
    const Vector values{0.60, 0.72, 0.85};
    const Transform transform = fit(recordings, all);

    std::printf("#pragma once\n\n// Generated by scripts/speaker-reference.sh from %zu reference recordings of %lld voices; do not\n"
                "// edit by hand.\n#include <array>\n\nnamespace orvella::core::speakers::reference {\n",
                recordings.size(), (long long)voices.size());
    printArray("kFeatureCentre", transform.centre);
    std::printf("inline constexpr std::array<std::array<double, %d>, %d> kProjection{{\n", kCount, kDimension);
    for (const Vector &row : transform.projection) {
        std::printf("    {");
        for (size_t j = 0; j < row.size(); ++j)
            std::printf("%s%.9g", j ? ", " : "", row[j]);
        std::printf("},\n");
    }
    std::printf("}};\n");
    printArray("kScoreCosines", cosines);
    printArray("kScoreValues", values);
    std::printf("} // namespace orvella::core::speakers::reference\n");
    return 0;
}
