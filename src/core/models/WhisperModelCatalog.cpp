/*
 * Turns a JSON catalog of speech models into a WhisperModelCatalog, refusing the whole document at
 * the first thing wrong. fromJson hands the members of "models" one by one to parseEntry, which
 * fills an entry and checks its identifier, engine, paths, URLs and digests. It then looks at the
 * list as a whole for duplicates and for a built-in model in first place. Problems surface as a
 * thrown OrvellaError, so a caller gets a fully checked catalog or none. The document embedded
 * here takes the same route through builtIn.
 */
#include "core/models/WhisperModel.h"
#include "core/models/WhisperModelCatalogDocument.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>

#ifndef ORVELLA_POCKETSPHINX_MODEL_DIR
// Used when the build does not name the folder itself. A replacement must also be a string
// literal, since parseEntry puts it inside QStringLiteral.
#define ORVELLA_POCKETSPHINX_MODEL_DIR "/usr/share/pocketsphinx/model"
#endif

namespace orvella::core {

namespace {

// The catalog shipped with the application: the US-English model that the system's
// PocketSphinx package installs, then the six Whisper models in the order of their download
// sizes. Each Whisper file is the upstream ggml conversion, pinned by its byte size and its
// SHA-256 (the value two independent published sources agree on).
const char kBuiltInCatalog[] = R"json({
  "models": [
    {
      "id": "pocketsphinx-en-us",
      "displayName": "PocketSphinx US English",
      "engine": "pocketsphinx",
      "builtIn": true,
      "directory": "@POCKETSPHINX@/en-us",
      "languages": ["en"],
      "sizeMB": 37,
      "acousticModel": "en-us",
      "languageModel": "en-us.lm.bin",
      "dictionary": "cmudict-en-us.dict"
    },
    {
      "id": "whisper-tiny",
      "displayName": "Whisper Tiny",
      "engine": "whisper",
      "sizeMB": 77,
      "minimumMemoryGB": 2,
      "modelFile": "ggml-tiny.bin",
      "files": [{"path": "ggml-tiny.bin",
                 "url": "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-tiny.bin",
                 "size": 77691713,
                 "sha256": "be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21"}]
    },
    {
      "id": "whisper-base",
      "displayName": "Whisper Base",
      "engine": "whisper",
      "sizeMB": 153,
      "minimumMemoryGB": 4,
      "modelFile": "ggml-base.bin",
      "files": [{"path": "ggml-base.bin",
                 "url": "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-base.bin",
                 "size": 147951465,
                 "sha256": "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe"}]
    },
    {
      "id": "whisper-small",
      "displayName": "Whisper Small",
      "engine": "whisper",
      "sizeMB": 486,
      "minimumMemoryGB": 8,
      "modelFile": "ggml-small.bin",
      "files": [{"path": "ggml-small.bin",
                 "url": "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-small.bin",
                 "size": 487601967,
                 "sha256": "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b"}]
    },
    {
      "id": "whisper-small-en",
      "displayName": "Whisper Small (English)",
      "engine": "whisper",
      "languages": ["en"],
      "sizeMB": 487,
      "minimumMemoryGB": 8,
      "modelFile": "ggml-small.en.bin",
      "files": [{"path": "ggml-small.en.bin",
                 "url": "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-small.en.bin",
                 "size": 487614201,
                 "sha256": "c6138d6d58ecc8322097e0f987c32f1be8bb0a18532a3f88f734d1bbf9c41e5d"}]
    },
    {
      "id": "whisper-large-v3-turbo-q5",
      "displayName": "Whisper Large v3 Turbo (compact)",
      "engine": "whisper",
      "sizeMB": 627,
      "minimumMemoryGB": 16,
      "modelFile": "ggml-large-v3-turbo-q5_0.bin",
      "files": [{"path": "ggml-large-v3-turbo-q5_0.bin",
                 "url": "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo-q5_0.bin",
                 "size": 574041195,
                 "sha256": "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2"}]
    },
    {
      "id": "whisper-large-v3-turbo",
      "displayName": "Whisper Large v3 Turbo",
      "engine": "whisper",
      "sizeMB": 1620,
      "minimumMemoryGB": 32,
      "modelFile": "ggml-large-v3-turbo.bin",
      "files": [{"path": "ggml-large-v3-turbo.bin",
                 "url": "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin",
                 "size": 1624555275,
                 "sha256": "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69"}]
    }
  ]
})json";

} // namespace

bool isSafeModelIdentifier(const QString &identifier)
{
    // \z, not $: "$" also matches before a final line feed.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]{0,63}\\z"));
    // The pattern alone would let "a..b" through, as it allows dots after the first character, so
    // the double dot is refused separately. A leading dot, as in ".hidden", already fails the
    // pattern.
    return pattern.match(identifier).hasMatch() && !identifier.contains(QStringLiteral(".."));
}

namespace {

// A relative path that stays inside its folder: no absolute path, no "..", no empty part.
bool isSafeRelativePath(const QString &path)
{
    // A backslash is refused anywhere in the path, since the split below knows "/" as its one
    // separator and would take "..\x" for a single harmless name.
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QLatin1Char('\\')))
        return false;
    // split keeps empty parts, so "a//b" gives "a", "", "b" and "a/" gives "a", "". Both are
    // refused by the empty-part test.
    for (const QString &part : path.split(QLatin1Char('/'))) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    return true;
}

// Builds one entry and throws at the first rule it breaks. Fields that are missing or of the wrong
// JSON type read as an empty string, 0 or false, and the checks below decide whether that is
// acceptable. A list member that is not an object arrives as an empty object and fails on its
// empty identifier.
WhisperModelEntry parseEntry(const QJsonObject &object)
{
    // Reads the id from the JSON again, so the message can name the entry at whatever point
    // parsing stops. Both values go into one arg call, so a "%2" inside the id is not taken for a
    // placeholder.
    auto invalid = [&](const QString &why) {
        return OrvellaError(QStringLiteral("Invalid model catalog entry \"%1\": %2")
                                .arg(object.value(QStringLiteral("id")).toString(), why));
    };
    WhisperModelEntry entry;
    entry.identifier = object.value(QStringLiteral("id")).toString();
    if (!isSafeModelIdentifier(entry.identifier))
        throw invalid(QStringLiteral("unsafe identifier"));
    // Without a display name the identifier is shown, which is known to be non-empty by now.
    entry.displayName = object.value(QStringLiteral("displayName")).toString(entry.identifier);
    // A missing engine means whisper, but an engine that is named and unknown is an error.
    const QString engine = object.value(QStringLiteral("engine")).toString(QStringLiteral("whisper"));
    if (engine == QLatin1String("pocketsphinx"))
        entry.engine = SpeechEngineKind::pocketSphinx;
    else if (engine == QLatin1String("whisper"))
        entry.engine = SpeechEngineKind::whisper;
    else
        throw invalid(QStringLiteral("unknown engine"));
    entry.approximateSizeMB = object.value(QStringLiteral("sizeMB")).toInt();
    // Entries that state no languages, such as whisper-tiny, keep an empty list.
    for (const auto &language : object.value(QStringLiteral("languages")).toArray())
        entry.languages << language.toString();
    entry.builtIn = object.value(QStringLiteral("builtIn")).toBool();
    entry.builtInDirectory = object.value(QStringLiteral("directory")).toString();
    // With the default folder, "@POCKETSPHINX@/en-us" becomes
    // "/usr/share/pocketsphinx/model/en-us". The result may be absolute, so it does not go through
    // isSafeRelativePath as the file names do.
    entry.builtInDirectory.replace(QStringLiteral("@POCKETSPHINX@"), QStringLiteral(ORVELLA_POCKETSPHINX_MODEL_DIR));
    entry.minimumMemoryGB = object.value(QStringLiteral("minimumMemoryGB")).toInt();
    entry.acousticModel = object.value(QStringLiteral("acousticModel")).toString();
    entry.languageModel = object.value(QStringLiteral("languageModel")).toString();
    entry.dictionary = object.value(QStringLiteral("dictionary")).toString();
    entry.modelFile = object.value(QStringLiteral("modelFile")).toString();
    // The engine decides which names are required: three for PocketSphinx, one for Whisper. A name
    // left out is empty, which isSafeRelativePath refuses, so the loop below also makes these
    // fields mandatory.
    const QStringList engineFiles = entry.engine == SpeechEngineKind::pocketSphinx
                                        ? QStringList{entry.acousticModel, entry.languageModel, entry.dictionary}
                                        : QStringList{entry.modelFile};
    for (const QString &path : engineFiles) {
        if (!isSafeRelativePath(path))
            throw invalid(QStringLiteral("unsafe engine file path"));
    }
    if (entry.builtIn && entry.builtInDirectory.isEmpty())
        throw invalid(QStringLiteral("built-in model without directory"));
    // A built-in entry may leave "files" out; the loop then does nothing, and the check after it
    // lets that pass.
    for (const auto &value : object.value(QStringLiteral("files")).toArray()) {
        const QJsonObject fileObject = value.toObject();
        WhisperModelFile file;
        file.path = fileObject.value(QStringLiteral("path")).toString();
        file.url = QUrl(fileObject.value(QStringLiteral("url")).toString());
        // A byte count a file can have: a larger number does not fit (its cast is undefined).
        const double size = fileObject.value(QStringLiteral("size")).toDouble(-1);
        // The default of -1 makes a missing size fail here. The upper bound is 2^63, one more than
        // the largest qint64. A fraction is cut off by the cast, so 10.5 is stored as 10.
        if (!(size >= 0 && size < 9223372036854775808.0))
            throw invalid(QStringLiteral("file without size or digest"));
        file.size = qint64(size);
        // SHA-256 where it is published; otherwise the SHA-1 the publisher gives.
        if (fileObject.contains(QStringLiteral("sha256"))) {
            // The presence of the "sha256" key settles the algorithm. A malformed SHA-256 does not
            // fall back to "sha1": it fails the length or hex check below.
            file.digestAlgorithm = QCryptographicHash::Sha256;
            // Lower case is the stored form, so a digest written in capitals passes the hex check,
            // which accepts a to f in lower case.
            file.digest = fileObject.value(QStringLiteral("sha256")).toString().toLower().toLatin1();
        } else {
            file.digestAlgorithm = QCryptographicHash::Sha1;
            file.digest = fileObject.value(QStringLiteral("sha1")).toString().toLower().toLatin1();
        }
        if (!isSafeRelativePath(file.path))
            throw invalid(QStringLiteral("unsafe file path"));
        const QString scheme = file.url.scheme();
        if (!file.url.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http")))
            throw invalid(QStringLiteral("file URL is not HTTP(S)"));
        // The star also matches an empty text; the length comparison below is what refuses an
        // empty digest.
        static const QRegularExpression hex(QStringLiteral("^[0-9a-f]*\\z"));
        // hashLength counts bytes and a byte takes two hex digits: 32 bytes make 64 characters for
        // SHA-256, 20 make 40 for SHA-1.
        const int digestLength = QCryptographicHash::hashLength(file.digestAlgorithm) * 2;
        if (file.size < 0 || file.digest.size() != digestLength || !hex.match(QString::fromLatin1(file.digest)).hasMatch())
            throw invalid(QStringLiteral("file without size or digest"));
        entry.files << file;
    }
    // A model that is not built in has to come from somewhere, so it needs at least one file to
    // download.
    if (!entry.builtIn && entry.files.isEmpty())
        throw invalid(QStringLiteral("downloadable model without files"));
    return entry;
}

} // namespace

QByteArray builtInModelCatalogDocument()
{
    return QByteArray(kBuiltInCatalog);
}

// Parses the document and keeps its order, which matters because the first entry has to be the
// built-in one. An empty modelsDirectory selects the default folder.
WhisperModelCatalog WhisperModelCatalog::fromJson(const QByteArray &json, const QString &modelsDirectory)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    // Text that does not parse gives a null document, which is not an object, so this one test
    // covers broken JSON and a top-level array.
    if (!document.isObject())
        throw OrvellaError(QStringLiteral("Invalid model catalog: %1").arg(parseError.errorString()));
    WhisperModelCatalog catalog;
    catalog.m_modelsDirectory = modelsDirectory.isEmpty() ? defaultModelsDirectory() : modelsDirectory;
    QStringList seen;
    // A missing "models" list reads as an empty array, skips the loop and is refused by the
    // emptiness check after it.
    for (const auto &value : document.object().value(QStringLiteral("models")).toArray()) {
        WhisperModelEntry entry = parseEntry(value.toObject());
        // Identifiers must be unique, compared exactly and with case, so that one identifier
        // stands for one entry.
        if (seen.contains(entry.identifier))
            throw OrvellaError(QStringLiteral("Invalid model catalog: \"%1\" is listed twice").arg(entry.identifier));
        seen << entry.identifier;
        catalog.m_entries << entry;
    }
    // Emptiness is tested first because front() must not be called on an empty list.
    if (catalog.m_entries.isEmpty() || !catalog.m_entries.front().builtIn)
        throw OrvellaError(QStringLiteral("Invalid model catalog: the first model must be the built-in one"));
    return catalog;
}

// The embedded text gets no exemption from the checks: a mistake made while editing it throws here
// at run time, not when the program is built.
WhisperModelCatalog WhisperModelCatalog::builtIn(const QString &modelsDirectory)
{
    return fromJson(builtInModelCatalogDocument(), modelsDirectory);
}

// Qt derives this location from the organisation and application names, so they must be set before
// the first call. The folder is not created here.
QString WhisperModelCatalog::defaultModelsDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/Models");
}

} // namespace orvella::core
