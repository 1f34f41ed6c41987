#pragma once

#include <QString>
#include <QtGlobal>

namespace orvella::test {

// The dimensions of a generated ggml Whisper model file. The weights are random numbers from
// a fixed seed: the model transcribes nonsense, but through the engine's real code path.
struct GeneratedWhisperModel
{
    int vocabularySize = 51864; // 51864: English only; 51865: multilingual
    int audioContext = 1500;
    int audioState = 64;
    int audioHeads = 2;
    int audioLayers = 1;
    int textContext = 448;
    int textState = 64;
    int textHeads = 2;
    int textLayers = 1;
    int melBands = 80;
    quint32 seed = 1;

    // Small enough for every test (a few megabytes).
    static GeneratedWhisperModel tiny() { return {}; }
    static GeneratedWhisperModel tinyMultilingual()
    {
        GeneratedWhisperModel model;
        model.vocabularySize = 51865;
        return model;
    }
    // The dimensions of Whisper's base.en (about 148 MB), for benchmarks.
    static GeneratedWhisperModel baseEnglishSized()
    {
        GeneratedWhisperModel model;
        model.audioState = model.textState = 512;
        model.audioHeads = model.textHeads = 8;
        model.audioLayers = model.textLayers = 6;
        return model;
    }

    // Writes the model file (16-bit weights, as Whisper's own files have); false when it
    // could not be written.
    bool write(const QString &path) const;
};

} // namespace orvella::test

#include <QStringList>
#include <QTemporaryDir>

namespace orvella::test {

// A model catalog of the built-in model and one generated Whisper model, "downloaded" into a
// temporary models folder; the process's shared catalog while it lives.
class GeneratedWhisperCatalog
{
public:
    explicit GeneratedWhisperCatalog(const GeneratedWhisperModel &model = GeneratedWhisperModel::tiny(),
                                     QStringList languages = {QStringLiteral("en")});
    ~GeneratedWhisperCatalog();
    GeneratedWhisperCatalog(const GeneratedWhisperCatalog &) = delete;
    GeneratedWhisperCatalog &operator=(const GeneratedWhisperCatalog &) = delete;

    bool isValid() const { return m_valid; }
    static QString identifier() { return QStringLiteral("whisper-generated"); }
    QString modelPath() const { return m_modelPath; }
    QString modelsDirectory() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    QString m_modelPath;
    bool m_valid = false;
};

} // namespace orvella::test
