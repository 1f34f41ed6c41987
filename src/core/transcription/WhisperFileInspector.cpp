#include "core/transcription/WhisperFileInspector.h"

#include <QCoreApplication>
#include <QFile>

#include <ggml.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace orvella::core {

namespace {

QString tr(const char *text)
{
    return QCoreApplication::translate("WhisperModel", text);
}

constexpr quint32 kGgmlMagic = 0x67676d6c; // "ggml", little-endian

// How a tensor of each weight type is stored: elements per block and bytes per block. These
// are the file format's, fixed since the types were introduced; kept here so that reading a
// file's structure does not load the numeric library (the engine checks every tensor's size
// against the library's own figures again when it loads the file). Other types are refused.
struct TensorLayout
{
    qint64 blockElements = 0;
    qint64 blockBytes = 0;
};

TensorLayout tensorLayout(qint32 type)
{
    switch (type) {
    case GGML_TYPE_F32: return {1, 4};
    case GGML_TYPE_F16: return {1, 2};
    case GGML_TYPE_Q4_0: return {32, 18};
    case GGML_TYPE_Q4_1: return {32, 20};
    case GGML_TYPE_Q5_0: return {32, 22};
    case GGML_TYPE_Q5_1: return {32, 24};
    case GGML_TYPE_Q8_0: return {32, 34};
    case GGML_TYPE_Q2_K: return {256, 84};
    case GGML_TYPE_Q3_K: return {256, 110};
    case GGML_TYPE_Q4_K: return {256, 144};
    case GGML_TYPE_Q5_K: return {256, 176};
    case GGML_TYPE_Q6_K: return {256, 210};
    default: return {};
    }
}

struct Failure
{
    ModelLoadError::Reason reason;
};

// Sequential reads with the file's length in view: any read past the end is a truncation.
class Reader
{
public:
    explicit Reader(QFile &file)
        : m_file(file)
        , m_size(file.size())
    {
    }

    qint64 remaining() const { return m_size - m_file.pos(); }

    qint32 readInt()
    {
        char bytes[4];
        readBytes(bytes, 4);
        qint32 value = 0;
        std::memcpy(&value, bytes, 4); // the format is little-endian, as is every host we build for
        return value;
    }

    void readBytes(char *data, qint64 length)
    {
        if (length > remaining())
            throw Failure{ModelLoadError::Reason::truncated};
        if (m_file.read(data, length) != length)
            throw Failure{ModelLoadError::Reason::unreadable};
    }

    void skip(qint64 length)
    {
        if (length < 0)
            throw Failure{ModelLoadError::Reason::notAModelFile};
        if (length > remaining())
            throw Failure{ModelLoadError::Reason::truncated};
        if (!m_file.seek(m_file.pos() + length))
            throw Failure{ModelLoadError::Reason::unreadable};
    }

private:
    QFile &m_file;
    qint64 m_size;
};

void require(bool condition)
{
    if (!condition)
        throw Failure{ModelLoadError::Reason::notAModelFile};
}

qint64 checkedProduct(qint64 a, qint64 b)
{
    require(a >= 0 && b >= 0 && (b == 0 || a <= std::numeric_limits<qint64>::max() / b));
    return a * b;
}

WhisperModelDimensions readStructure(Reader &reader)
{
    require(quint32(reader.readInt()) == kGgmlMagic);

    WhisperModelDimensions d;
    d.vocabularySize = reader.readInt();
    d.audioContext = reader.readInt();
    d.audioState = reader.readInt();
    d.audioHeads = reader.readInt();
    d.audioLayers = reader.readInt();
    d.textContext = reader.readInt();
    d.textState = reader.readInt();
    d.textHeads = reader.readInt();
    d.textLayers = reader.readInt();
    d.melBands = reader.readInt();
    d.fileType = reader.readInt();
    // The engine's tokenizer and audio front end are fixed: a header with other values
    // belongs to some other model.
    require(d.vocabularySize >= 51864 && d.vocabularySize <= 51866);
    require(d.melBands == 80 || d.melBands == 128);
    require(d.audioContext > 0 && d.audioContext <= 1500 && d.textContext > 0 && d.textContext <= 448);
    require(d.audioState > 0 && d.audioState <= 8192 && d.audioState == d.textState);
    require(d.audioHeads > 0 && d.audioState % d.audioHeads == 0);
    require(d.textHeads > 0 && d.textState % d.textHeads == 0);
    require(d.audioLayers > 0 && d.audioLayers <= 64 && d.textLayers > 0 && d.textLayers <= 64);
    // The weight formats Whisper files come in (ggml's own check of this value aborts the
    // process instead of failing, so it is never reached with anything else).
    const int fileType = d.fileType % GGML_QNT_VERSION_FACTOR;
    static constexpr int kFileTypes[] = {GGML_FTYPE_ALL_F32,      GGML_FTYPE_MOSTLY_F16,  GGML_FTYPE_MOSTLY_Q4_0,
                                         GGML_FTYPE_MOSTLY_Q4_1,  GGML_FTYPE_MOSTLY_Q8_0, GGML_FTYPE_MOSTLY_Q5_0,
                                         GGML_FTYPE_MOSTLY_Q5_1,  GGML_FTYPE_MOSTLY_Q2_K, GGML_FTYPE_MOSTLY_Q3_K,
                                         GGML_FTYPE_MOSTLY_Q4_K,  GGML_FTYPE_MOSTLY_Q5_K, GGML_FTYPE_MOSTLY_Q6_K};
    require(d.fileType >= 0 && std::find(std::begin(kFileTypes), std::end(kFileTypes), fileType) != std::end(kFileTypes));

    const qint32 filterBands = reader.readInt();
    const qint32 fftBins = reader.readInt();
    require(filterBands > 0 && filterBands <= 512 && fftBins > 0 && fftBins <= 4096);
    reader.skip(checkedProduct(checkedProduct(filterBands, fftBins), qint64(sizeof(float))));

    const qint32 vocabularyEntries = reader.readInt();
    require(vocabularyEntries >= 0 && vocabularyEntries <= d.vocabularySize);
    for (qint32 i = 0; i < vocabularyEntries; ++i) {
        const qint32 length = reader.readInt();
        require(length >= 0 && length <= 1024);
        reader.skip(length);
    }

    // Tensors follow until the end of the file, each a header and its data.
    const qint64 expectedTensors = 11 + 15LL * d.audioLayers + 24LL * d.textLayers;
    qint64 tensors = 0;
    while (reader.remaining() > 0) {
        const qint32 dimensions = reader.readInt();
        const qint32 nameLength = reader.readInt();
        const qint32 type = reader.readInt();
        require(dimensions >= 1 && dimensions <= 4);
        require(nameLength > 0 && nameLength <= 256);
        const TensorLayout layout = tensorLayout(type);
        require(layout.blockElements > 0);
        qint64 elements = 1;
        for (qint32 i = 0; i < dimensions; ++i) {
            const qint32 extent = reader.readInt();
            require(extent > 0);
            elements = checkedProduct(elements, extent);
        }
        reader.skip(nameLength);
        require(elements % layout.blockElements == 0);
        reader.skip(checkedProduct(elements / layout.blockElements, layout.blockBytes));
        ++tensors;
    }
    // A file cut between two tensors still parses; what it lacks is tensors.
    if (tensors < expectedTensors)
        throw Failure{ModelLoadError::Reason::truncated};
    return d;
}

} // namespace

WhisperModelDimensions WhisperFileInspector::inspect(const QString &path, const QString &modelIdentifier, const QString &modelName)
{
    QFile file(path);
    auto error = [&](ModelLoadError::Reason reason) {
        QString message;
        switch (reason) {
        case ModelLoadError::Reason::missing:
            message = tr("The model file of %1 is missing. Download the model again.").arg(modelName);
            break;
        case ModelLoadError::Reason::empty:
            message = tr("The model file of %1 is empty. Download the model again.").arg(modelName);
            break;
        case ModelLoadError::Reason::truncated:
            message = tr("The model file of %1 is incomplete: it ends before its data does. Download the model again.")
                          .arg(modelName);
            break;
        case ModelLoadError::Reason::notAModelFile:
            message = tr("The model file of %1 is not a Whisper model. Download the model again.").arg(modelName);
            break;
        case ModelLoadError::Reason::unreadable:
            message = tr("The model file of %1 cannot be read: %2").arg(modelName, file.errorString());
            break;
        case ModelLoadError::Reason::rejected:
            message = tr("The model %1 could not be loaded.").arg(modelName);
            break;
        }
        return ModelLoadError(reason, modelIdentifier, message);
    };
    if (!file.exists())
        throw error(ModelLoadError::Reason::missing);
    if (!file.open(QIODevice::ReadOnly))
        throw error(ModelLoadError::Reason::unreadable);
    if (file.size() == 0)
        throw error(ModelLoadError::Reason::empty);
    Reader reader(file);
    try {
        return readStructure(reader);
    } catch (const Failure &failure) {
        throw error(failure.reason);
    }
}

} // namespace orvella::core
