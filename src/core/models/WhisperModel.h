#pragma once

#include "platform/OrvellaError.h"
#include "platform/TaskHandle.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QCoreApplication>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace orvella::core {

// One file of a downloadable model: where it lies inside the model's folder, where it is
// fetched from, and what it must be. The digest is SHA-256 where the file's SHA-256 is
// published by two independent sources, else the SHA-1 its publisher gives.
struct WhisperModelFile
{
    QString path;          // relative, inside the model folder
    QUrl url;
    qint64 size = 0;       // bytes
    QCryptographicHash::Algorithm digestAlgorithm = QCryptographicHash::Sha256;
    QByteArray digest;     // lower-case hex

    // "SHA-256" or "SHA-1".
    QString digestName() const;
};

// The recognition engine a model is made for.
enum class SpeechEngineKind {
    pocketSphinx, // acoustic model, language model and dictionary
    whisper,      // one ggml model file
};

// One entry of the transcription-model catalog.
struct WhisperModelEntry
{
    QString identifier;
    QString displayName;
    SpeechEngineKind engine = SpeechEngineKind::whisper;
    int approximateSizeMB = 0;
    QStringList languages;         // language codes it speaks; empty: every language
    bool builtIn = false;          // installed with the system, never downloaded
    QString builtInDirectory;      // folder of a built-in model
    // Memory from which the model is recommended for a computer.
    int minimumMemoryGB = 0;
    // Engine files, relative to the model folder: PocketSphinx's three, or Whisper's one.
    QString acousticModel;
    QString languageModel;
    QString dictionary;
    QString modelFile;
    QList<WhisperModelFile> files; // what a download fetches

    bool isEnglishOnly() const { return languages == QStringList{QStringLiteral("en")}; }
};

// The models the application offers, and the folder downloaded models live in. The first
// entry is the built-in model. One catalog is shared by the process; tests replace it.
class WhisperModelCatalog
{
public:
    // Throws OrvellaError when the document is not a valid catalog (unsafe file paths,
    // missing checksums, URLs that are not HTTP(S), no built-in first entry).
    static WhisperModelCatalog fromJson(const QByteArray &json, const QString &modelsDirectory = {});
    // The catalog shipped with the application (`modelsDirectory` empty: the default folder).
    static WhisperModelCatalog builtIn(const QString &modelsDirectory = {});
    static QString defaultModelsDirectory();

    static std::shared_ptr<const WhisperModelCatalog> shared();
    static void setShared(std::shared_ptr<const WhisperModelCatalog> catalog);

    const QList<WhisperModelEntry> &entries() const { return m_entries; }
    const WhisperModelEntry *entry(const QString &identifier) const;
    const QString &modelsDirectory() const { return m_modelsDirectory; }

private:
    QList<WhisperModelEntry> m_entries;
    QString m_modelsDirectory;
};

class ModelDownloadError : public OrvellaError
{
public:
    using OrvellaError::OrvellaError;
};

// A transcription model of the shared catalog, named by its identifier (the value the
// configuration stores). Values compare by identifier. An identifier that the catalog does
// not know stands for a model that is never present and cannot be downloaded.
class WhisperModel
{
    Q_DECLARE_TR_FUNCTIONS(WhisperModel)

public:
    WhisperModel(); // the built-in model
    explicit WhisperModel(QString identifier);

    static WhisperModel builtIn();
    static QList<WhisperModel> allCases();
    static std::optional<WhisperModel> fromIdentifier(const QString &identifier);

    // The models offered for a speech language (a language code; "" or "auto" for automatic
    // detection). Automatic detection offers the multilingual models, then the built-in
    // model. A single language offers the models made for it alone first (for English the
    // English-only Whisper file and the built-in model), then the multilingual ones; each
    // group in catalog order.
    static QList<WhisperModel> filtered(const QString &language);
    // The model to suggest for a computer and a language: among the offered downloadable
    // models, the one with the highest memory need that `ramGB` meets (among equals the one
    // offered first); the built-in model when none fits. The processor name does not change
    // the choice: every processor runs the same CPU engine.
    static WhisperModel recommended(const QString &chipName, int ramGB, const QString &language);
    static WhisperModel recommendedForCurrentDevice();
    // Removes what interrupted downloads left behind and the folders of models that the
    // catalog no longer lists. `directory` defaults to the catalog's models folder.
    static void pruneOldModels(const QString &directory = {});

    const QString &identifier() const { return m_identifier; }
    QString displayName() const;
    int approximateSizeMB() const;
    bool isBuiltIn() const;

    // The model's files are present.
    bool isDownloaded() const;
    // The model can be loaded by the engine now: known to the catalog and every engine file
    // present.
    bool isAvailableForUse() const;
    // Bytes on disk of a downloaded model (0 for the built-in one and absent models).
    qint64 diskUsageBytes() const;
    // "12.3 MB" for a downloaded model; absent when nothing is on disk of ours.
    std::optional<QString> formattedDiskUsage() const;

    // Where the model's files live.
    QString directory() const;
    SpeechEngineKind engine() const;
    // The files the engine loads: PocketSphinx's three, or Whisper's model file.
    struct EngineFiles
    {
        QString acousticModel;
        QString languageModel;
        QString dictionary;
        QString modelFile;
    };
    EngineFiles engineFiles() const;

    // While the returned handle lives, the model counts as in use (a recording or an import
    // transcribes with it) and `deleteModel()` refuses to remove it. Any thread.
    std::shared_ptr<void> markInUse() const;
    bool isInUse() const;

    // Downloads the model's files, verifies each against its size and digest (SHA-256, or
    // SHA-1 where the catalog gives that) and only then moves the complete folder into place.
    // A connection that breaks off is resumed with a range request. Progress is a fraction in 0...1 (called on the
    // calling thread). Throws CancellationError when `token` is cancelled, ModelDownloadError
    // on any network or verification failure; either way nothing of the download remains.
    // Must run on a thread with an event loop (the main thread in the application).
    QCoro::Task<> download(std::function<void(double)> progressCallback, CancellationToken token = {}) const;

    // Removes the downloaded files. Throws ModelDownloadError for the built-in model, for a
    // model in use, or when a file cannot be removed.
    void deleteModel() const;

    bool operator==(const WhisperModel &other) const { return m_identifier == other.m_identifier; }
    bool operator!=(const WhisperModel &other) const { return !(*this == other); }

private:
    std::optional<WhisperModelEntry> entry() const;
    QString m_identifier;
};

inline size_t qHash(const WhisperModel &model, size_t seed = 0)
{
    return qHash(model.identifier(), seed);
}

} // namespace orvella::core
