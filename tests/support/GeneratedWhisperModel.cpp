/*
 * Writes a Whisper model file in ggml layout filled with seeded random weights, and publishes a
 * model catalog that lists it. The writer emits header, mel filters, vocabulary and tensors
 * strictly in sequence, because the format has no index and a reader takes each value by position.
 * The catalog class writes the model into its own directory, hashes the finished file, and only
 * then installs the catalog as the shared one, which its destructor clears again.
 */
#include "support/GeneratedWhisperModel.h"

#include <QFile>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace orvella::test {

namespace {

// IEEE 754 half precision, rounded to nearest; the weights are small, normal numbers.
quint16 toHalf(float value)
{
    quint32 bits = 0;
    std::memcpy(&bits, &value, 4);
    const quint32 sign = (bits >> 16) & 0x8000u;
    // Swaps the single-precision bias of 127 for the half-precision 15: 1.0f has a stored exponent
    // of 127, giving 15 here and 0x3c00 as the result.
    const int exponent = int((bits >> 23) & 0xff) - 127 + 15;
    quint32 mantissa = bits & 0x7fffffu;
    if (exponent <= 0)
        return quint16(sign); // too small: zero
    if (exponent >= 31)
        return quint16(sign | 0x7c00u);
    // Adds half of the lowest bit that survives the shift by 13. A carry into bit 23 means the
    // mantissa rolled over to zero, so the exponent goes up by one: mantissa 0x7fffff with
    // exponent 15 becomes 0x4000, which is 2.0.
    mantissa += 0x1000u; // round
    if (mantissa & 0x800000u)
        return quint16(sign | (quint32(exponent + 1) << 10));
    return quint16(sign | (quint32(exponent) << 10) | (mantissa >> 13));
}

class Writer
{
public:
    Writer(QFile &file, quint32 seed)
        : m_file(file)
        , m_random(seed)
    {
    }

    void integer(qint32 value) { raw(&value, 4); }
    void raw(const void *data, qint64 length)
    {
        // A short write is remembered rather than reported here, so callers can write everything
        // and ask `ok()` once at the end.
        if (m_file.write(static_cast<const char *>(data), length) != length)
            m_ok = false;
    }
    bool ok() const { return m_ok; }

    enum class Type { f32 = 0, f16 = 1 };

    // One tensor: its header, then `count` values around `mean`.
    void tensor(const std::string &name, std::vector<int> shape, Type type, float mean = 0.0f, float spread = 0.02f)
    {
        // The header order is fixed: number of dimensions, name length, value type, the extents,
        // then the name's bytes without a terminator.
        integer(qint32(shape.size()));
        integer(qint32(name.size()));
        integer(qint32(type));
        qint64 count = 1;
        for (int extent : shape) {
            integer(extent);
            count *= extent;
        }
        raw(name.data(), qint64(name.size()));
        std::normal_distribution<float> values(mean, spread);
        // Values are produced in blocks so that a large tensor never sits in memory whole: 100000
        // values go out as 65536 and then 34464.
        constexpr qint64 kBlock = 1 << 16;
        std::vector<float> f32;
        std::vector<quint16> f16;
        for (qint64 done = 0; done < count; done += kBlock) {
            const qint64 n = std::min(kBlock, count - done);
            if (type == Type::f32) {
                f32.resize(size_t(n));
                for (float &value : f32)
                    value = values(m_random);
                raw(f32.data(), n * 4);
            } else {
                f16.resize(size_t(n));
                for (quint16 &value : f16)
                    value = toHalf(values(m_random));
                raw(f16.data(), n * 2);
            }
        }
    }

private:
    QFile &m_file;
    std::mt19937 m_random;
    bool m_ok = true;
};

// Word-like pieces for the text tokens; token 220 is the lone blank, as in Whisper's own
// vocabulary (the decoder looks it up).
std::string tokenText(int id)
{
    static const char *const syllables[] = {"ba", "ko", "ri", "ta", "mu", "le", "so", "ni", "ve", "da"};
    if (id == 220)
        return " ";
    // Even ids get a leading blank: 12 gives " riko", 13 gives "tako". Apart from 220, the texts
    // repeat every 100 ids, so they do not identify a token.
    std::string text = id % 2 == 0 ? " " : "";
    text += syllables[id % 10];
    text += syllables[(id / 10) % 10];
    return text;
}

} // namespace

bool GeneratedWhisperModel::write(const QString &path) const
{
    QFile file(path);
    // Truncation discards an older file at this path. When a later write fails, the partial file
    // stays there and only the return value tells.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    Writer out(file, seed);

    out.integer(0x67676d6c); // "ggml"
    for (int value : {vocabularySize, audioContext, audioState, audioHeads, audioLayers, textContext, textState, textHeads,
                      textLayers, melBands, 1 /* mostly 16-bit floats */})
        out.integer(value);

    // Mel filters: positive weights, as a filter bank has.
    constexpr int kFftBins = 201;
    out.integer(melBands);
    out.integer(kFftBins);
    // A generator of its own, so drawing the filters does not advance the one that `out` uses for
    // the tensors.
    std::mt19937 filterRandom(seed + 1);
    std::uniform_real_distribution<float> filterValue(0.0f, 0.05f);
    for (int i = 0; i < melBands * kFftBins; ++i) {
        const float value = filterValue(filterRandom);
        out.raw(&value, 4);
    }

    // The text tokens; the control tokens after them are named by the engine itself.
    const int textTokens = vocabularySize >= 51865 ? 50257 : 50256;
    // Fewer entries than `vocabularySize`: with 51865 there are 50257 texts, and the remaining
    // 1608 ids have none in the file. The token embedding below still needs a row for each id.
    out.integer(textTokens);
    for (int id = 0; id < textTokens; ++id) {
        const std::string text = tokenText(id);
        out.integer(qint32(text.size()));
        out.raw(text.data(), qint64(text.size()));
    }

    using T = Writer::Type;
    const int s = audioState;
    out.tensor("encoder.positional_embedding", {s, audioContext}, T::f32);
    out.tensor("encoder.conv1.weight", {3, melBands, s}, T::f16, 0.0f, 0.05f);
    out.tensor("encoder.conv1.bias", {1, s}, T::f32);
    out.tensor("encoder.conv2.weight", {3, s, s}, T::f16, 0.0f, 0.05f);
    out.tensor("encoder.conv2.bias", {1, s}, T::f32);
    // Writes one transformer block; `cross` adds the second attention set that decoder blocks need
    // to read the encoder's output. The extents come from `audioState` for decoder blocks too, so
    // `textState` must equal it for them to fit the decoder's embeddings.
    auto block = [&](const std::string &prefix, bool cross) {
        // Normalisation weights are drawn around 1 so that they roughly keep the scale of their
        // input; around 0 they would all but erase it.
        out.tensor(prefix + "mlp_ln.weight", {s}, T::f32, 1.0f);
        out.tensor(prefix + "mlp_ln.bias", {s}, T::f32);
        out.tensor(prefix + "mlp.0.weight", {s, 4 * s}, T::f16);
        out.tensor(prefix + "mlp.0.bias", {4 * s}, T::f32);
        out.tensor(prefix + "mlp.2.weight", {4 * s, s}, T::f16);
        out.tensor(prefix + "mlp.2.bias", {s}, T::f32);
        for (const std::string attention : cross ? std::vector<std::string>{"attn", "cross_attn"} : std::vector<std::string>{"attn"}) {
            out.tensor(prefix + attention + "_ln.weight", {s}, T::f32, 1.0f);
            out.tensor(prefix + attention + "_ln.bias", {s}, T::f32);
            out.tensor(prefix + attention + ".query.weight", {s, s}, T::f16);
            out.tensor(prefix + attention + ".query.bias", {s}, T::f32);
            // Whisper's key projection has no bias, hence no "key.bias" beside it.
            out.tensor(prefix + attention + ".key.weight", {s, s}, T::f16);
            out.tensor(prefix + attention + ".value.weight", {s, s}, T::f16);
            out.tensor(prefix + attention + ".value.bias", {s}, T::f32);
            out.tensor(prefix + attention + ".out.weight", {s, s}, T::f16);
            out.tensor(prefix + attention + ".out.bias", {s}, T::f32);
        }
    };
    for (int layer = 0; layer < audioLayers; ++layer)
        block("encoder.blocks." + std::to_string(layer) + ".", false);
    out.tensor("encoder.ln_post.weight", {s}, T::f32, 1.0f);
    out.tensor("encoder.ln_post.bias", {s}, T::f32);

    const int t = textState;
    out.tensor("decoder.positional_embedding", {t, textContext}, T::f32);
    out.tensor("decoder.token_embedding.weight", {t, vocabularySize}, T::f16);
    for (int layer = 0; layer < textLayers; ++layer)
        block("decoder.blocks." + std::to_string(layer) + ".", true);
    out.tensor("decoder.ln.weight", {t}, T::f32, 1.0f);
    out.tensor("decoder.ln.bias", {t}, T::f32);
    // QFile buffers its writes, so a full disk may show only at the flush; both results count.
    return out.ok() && file.flush();
}

} // namespace orvella::test

#include "core/models/WhisperModel.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace orvella::test {

// Each early return leaves `m_valid` unset and the shared catalog untouched.
GeneratedWhisperCatalog::GeneratedWhisperCatalog(const GeneratedWhisperModel &model, QStringList languages)
{
    if (!m_dir.isValid())
        return;
    const QString folder = m_dir.filePath(identifier());
    QDir().mkpath(folder);
    m_modelPath = folder + QStringLiteral("/ggml-generated.bin");
    if (!model.write(m_modelPath))
        return;
    // Reopened to hash what reached the disk; `write` closed its own QFile on return.
    QFile file(m_modelPath);
    if (!file.open(QIODevice::ReadOnly))
        return;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    const QJsonObject builtIn{{"id", "pocketsphinx-en-us"},  {"displayName", "PocketSphinx US English"},
                              {"engine", "pocketsphinx"},     {"builtIn", true},
                              {"directory", "@POCKETSPHINX@/en-us"}, {"languages", QJsonArray{"en"}},
                              {"sizeMB", 37},                 {"acousticModel", "en-us"},
                              {"languageModel", "en-us.lm.bin"}, {"dictionary", "cmudict-en-us.dict"}};
    // The size and hash describe the file just written, so they must be taken after it is
    // complete. `sizeMB` rounds down: 5767168 bytes, or 5.5 MiB, gives 5.
    const QJsonObject generated{
        {"id", identifier()},
        {"displayName", "Generated Whisper"},
        {"engine", "whisper"},
        {"languages", QJsonArray::fromStringList(languages)},
        {"sizeMB", int(file.size() >> 20)},
        {"modelFile", "ggml-generated.bin"},
        {"files", QJsonArray{QJsonObject{{"path", "ggml-generated.bin"},
                                         {"url", "http://127.0.0.1:9/ggml-generated.bin"},
                                         {"size", double(file.size())},
                                         {"sha256", QString::fromLatin1(hash.result().toHex())}}}}};
    const QByteArray json = QJsonDocument(QJsonObject{{"models", QJsonArray{builtIn, generated}}}).toJson();
    core::WhisperModelCatalog::setShared(
        std::make_shared<const core::WhisperModelCatalog>(core::WhisperModelCatalog::fromJson(json, m_dir.path())));
    m_valid = true;
}

GeneratedWhisperCatalog::~GeneratedWhisperCatalog()
{
    // Runs after a failed construction as well, and puts null in place rather than any catalog set
    // earlier. The members, `m_dir` included, are destroyed only after this line.
    core::WhisperModelCatalog::setShared(nullptr);
}

} // namespace orvella::test
