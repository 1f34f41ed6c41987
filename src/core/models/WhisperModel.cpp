#include "core/models/WhisperModel.h"

#include "core/models/Device.h"
#include "platform/Logger.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>

#include <QCoroSignal>

#include <cstdio>

#ifndef ORVELLA_POCKETSPHINX_MODEL_DIR
#define ORVELLA_POCKETSPHINX_MODEL_DIR "/usr/share/pocketsphinx/model"
#endif

namespace orvella::core {

namespace {

const Logger &modelLog()
{
    static const Logger log{QStringLiteral("Models")};
    return log;
}

// The catalog shipped with the application: the US-English model that the system's
// PocketSphinx package installs. Further models are listed with their files, each with
// URL, size and SHA-256.
const char kBuiltInCatalog[] = R"json({
  "models": [
    {
      "id": "pocketsphinx-en-us",
      "displayName": "PocketSphinx US English",
      "builtIn": true,
      "directory": "@POCKETSPHINX@/en-us",
      "languages": ["en"],
      "sizeMB": 37,
      "recommended": true,
      "acousticModel": "en-us",
      "languageModel": "en-us.lm.bin",
      "dictionary": "cmudict-en-us.dict"
    }
  ]
})json";

const QString kStagingMarker = QStringLiteral(".partial-");

bool isSafeIdentifier(const QString &identifier)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$"));
    return pattern.match(identifier).hasMatch() && !identifier.contains(QStringLiteral(".."));
}

// A relative path that stays inside its folder: no absolute path, no "..", no empty part.
bool isSafeRelativePath(const QString &path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QLatin1Char('\\')))
        return false;
    for (const QString &part : path.split(QLatin1Char('/'))) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    return true;
}

WhisperModelEntry parseEntry(const QJsonObject &object)
{
    auto invalid = [&](const QString &why) {
        return OrvellaError(QStringLiteral("Invalid model catalog entry \"%1\": %2")
                                .arg(object.value(QStringLiteral("id")).toString(), why));
    };
    WhisperModelEntry entry;
    entry.identifier = object.value(QStringLiteral("id")).toString();
    if (!isSafeIdentifier(entry.identifier))
        throw invalid(QStringLiteral("unsafe identifier"));
    entry.displayName = object.value(QStringLiteral("displayName")).toString(entry.identifier);
    entry.approximateSizeMB = object.value(QStringLiteral("sizeMB")).toInt();
    for (const auto &language : object.value(QStringLiteral("languages")).toArray())
        entry.languages << language.toString();
    entry.builtIn = object.value(QStringLiteral("builtIn")).toBool();
    entry.builtInDirectory = object.value(QStringLiteral("directory")).toString();
    entry.builtInDirectory.replace(QStringLiteral("@POCKETSPHINX@"), QStringLiteral(ORVELLA_POCKETSPHINX_MODEL_DIR));
    entry.minimumMemoryGB = object.value(QStringLiteral("minimumMemoryGB")).toInt();
    entry.recommended = object.value(QStringLiteral("recommended")).toBool();
    entry.acousticModel = object.value(QStringLiteral("acousticModel")).toString();
    entry.languageModel = object.value(QStringLiteral("languageModel")).toString();
    entry.dictionary = object.value(QStringLiteral("dictionary")).toString();
    for (const QString &path : {entry.acousticModel, entry.languageModel, entry.dictionary}) {
        if (!isSafeRelativePath(path))
            throw invalid(QStringLiteral("unsafe engine file path"));
    }
    if (entry.builtIn && entry.builtInDirectory.isEmpty())
        throw invalid(QStringLiteral("built-in model without directory"));
    for (const auto &value : object.value(QStringLiteral("files")).toArray()) {
        const QJsonObject fileObject = value.toObject();
        WhisperModelFile file;
        file.path = fileObject.value(QStringLiteral("path")).toString();
        file.url = QUrl(fileObject.value(QStringLiteral("url")).toString());
        file.size = qint64(fileObject.value(QStringLiteral("size")).toDouble(-1));
        file.sha256 = fileObject.value(QStringLiteral("sha256")).toString().toLower().toLatin1();
        if (!isSafeRelativePath(file.path))
            throw invalid(QStringLiteral("unsafe file path"));
        const QString scheme = file.url.scheme();
        if (!file.url.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http")))
            throw invalid(QStringLiteral("file URL is not HTTP(S)"));
        if (file.size < 0 || file.sha256.size() != 64)
            throw invalid(QStringLiteral("file without size or SHA-256"));
        entry.files << file;
    }
    if (!entry.builtIn && entry.files.isEmpty())
        throw invalid(QStringLiteral("downloadable model without files"));
    return entry;
}

QMutex &sharedMutex()
{
    static QMutex mutex;
    return mutex;
}

std::shared_ptr<const WhisperModelCatalog> &sharedCatalog()
{
    static std::shared_ptr<const WhisperModelCatalog> catalog;
    return catalog;
}

QString formatBytes(qint64 bytes)
{
    return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

// Removes a folder tree unless it was committed.
class StagingFolder
{
public:
    explicit StagingFolder(QString path)
        : m_path(std::move(path))
    {
    }
    ~StagingFolder()
    {
        if (!m_committed && !m_path.isEmpty())
            QDir(m_path).removeRecursively();
    }
    const QString &path() const { return m_path; }
    void commit() { m_committed = true; }

private:
    QString m_path;
    bool m_committed = false;
};

struct ReplyDeleter
{
    void operator()(QNetworkReply *reply) const
    {
        if (reply) {
            reply->disconnect();
            reply->abort();
            reply->deleteLater();
        }
    }
};

QCoro::Task<> downloadFile(QNetworkAccessManager &network, const WhisperModelFile &file, const QString &target,
                           const QString &modelName, std::function<void(qint64)> received, CancellationToken token)
{
    QFileInfo(target).dir().mkpath(QStringLiteral("."));
    QFile output(target);
    if (!output.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw ModelDownloadError(WhisperModel::tr("The model %1 could not be saved: %2").arg(modelName, output.errorString()));

    QNetworkRequest request(file.url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(network.get(request));

    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 count = 0;
    QString failure;
    auto drain = [&] {
        const QByteArray chunk = reply->readAll();
        if (chunk.isEmpty() || !failure.isEmpty())
            return;
        count += chunk.size();
        if (count > file.size) {
            failure = WhisperModel::tr("The download of %1 is larger than expected.").arg(modelName);
            reply->abort();
            return;
        }
        hash.addData(chunk);
        if (output.write(chunk) != chunk.size()) {
            failure = WhisperModel::tr("The model %1 could not be saved: %2").arg(modelName, output.errorString());
            reply->abort();
            return;
        }
        received(count);
    };
    QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), drain);

    // The token has no callback: poll it and abort the transfer when it is cancelled.
    QTimer cancellationPoll;
    cancellationPoll.setInterval(50);
    QObject::connect(&cancellationPoll, &QTimer::timeout, reply.get(), [&] {
        if (token.isCancelled())
            reply->abort();
    });
    cancellationPoll.start();

    if (!reply->isFinished())
        co_await qCoro(reply.get(), &QNetworkReply::finished);
    cancellationPoll.stop();
    token.checkCancellation();
    if (failure.isEmpty() && reply->error() == QNetworkReply::NoError)
        drain();
    if (!failure.isEmpty())
        throw ModelDownloadError(failure);
    if (reply->error() != QNetworkReply::NoError)
        throw ModelDownloadError(WhisperModel::tr("The download of %1 failed: %2").arg(modelName, reply->errorString()));
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 200)
        throw ModelDownloadError(WhisperModel::tr("The download of %1 failed: the server answered %2.").arg(modelName).arg(status));
    if (count != file.size)
        throw ModelDownloadError(WhisperModel::tr("The download of %1 is incomplete.").arg(modelName));
    if (hash.result().toHex() != file.sha256)
        throw ModelDownloadError(
            WhisperModel::tr("The download of %1 failed verification: its checksum does not match.").arg(modelName));
    if (!output.flush())
        throw ModelDownloadError(WhisperModel::tr("The model %1 could not be saved: %2").arg(modelName, output.errorString()));
    output.close();
}

} // namespace

// MARK: - Catalog

WhisperModelCatalog WhisperModelCatalog::fromJson(const QByteArray &json, const QString &modelsDirectory)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (!document.isObject())
        throw OrvellaError(QStringLiteral("Invalid model catalog: %1").arg(parseError.errorString()));
    WhisperModelCatalog catalog;
    catalog.m_modelsDirectory = modelsDirectory.isEmpty() ? defaultModelsDirectory() : modelsDirectory;
    QStringList seen;
    for (const auto &value : document.object().value(QStringLiteral("models")).toArray()) {
        WhisperModelEntry entry = parseEntry(value.toObject());
        if (seen.contains(entry.identifier))
            throw OrvellaError(QStringLiteral("Invalid model catalog: \"%1\" is listed twice").arg(entry.identifier));
        seen << entry.identifier;
        catalog.m_entries << entry;
    }
    if (catalog.m_entries.isEmpty() || !catalog.m_entries.front().builtIn)
        throw OrvellaError(QStringLiteral("Invalid model catalog: the first model must be the built-in one"));
    return catalog;
}

WhisperModelCatalog WhisperModelCatalog::builtIn()
{
    return fromJson(QByteArray(kBuiltInCatalog));
}

QString WhisperModelCatalog::defaultModelsDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/Models");
}

std::shared_ptr<const WhisperModelCatalog> WhisperModelCatalog::shared()
{
    QMutexLocker lock(&sharedMutex());
    auto &catalog = sharedCatalog();
    if (!catalog)
        catalog = std::make_shared<const WhisperModelCatalog>(builtIn());
    return catalog;
}

void WhisperModelCatalog::setShared(std::shared_ptr<const WhisperModelCatalog> catalog)
{
    QMutexLocker lock(&sharedMutex());
    sharedCatalog() = std::move(catalog);
}

const WhisperModelEntry *WhisperModelCatalog::entry(const QString &identifier) const
{
    for (const auto &candidate : m_entries) {
        if (candidate.identifier == identifier)
            return &candidate;
    }
    return nullptr;
}

// MARK: - Model

WhisperModel::WhisperModel()
    : m_identifier(WhisperModelCatalog::shared()->entries().front().identifier)
{
}

WhisperModel::WhisperModel(QString identifier)
    : m_identifier(std::move(identifier))
{
}

WhisperModel WhisperModel::builtIn()
{
    return WhisperModel();
}

QList<WhisperModel> WhisperModel::allCases()
{
    QList<WhisperModel> models;
    for (const auto &entry : WhisperModelCatalog::shared()->entries())
        models << WhisperModel(entry.identifier);
    return models;
}

std::optional<WhisperModel> WhisperModel::fromIdentifier(const QString &identifier)
{
    if (!WhisperModelCatalog::shared()->entry(identifier))
        return std::nullopt;
    return WhisperModel(identifier);
}

QList<WhisperModel> WhisperModel::filtered(const QString &language)
{
    const bool automatic = language.isEmpty() || language == QLatin1String("auto");
    QList<WhisperModel> models;
    for (const auto &entry : WhisperModelCatalog::shared()->entries()) {
        if (automatic || entry.languages.isEmpty() || entry.languages.contains(language))
            models << WhisperModel(entry.identifier);
    }
    return models;
}

WhisperModel WhisperModel::recommended(const QString &chipName, int ramGB, const QString &language)
{
    Q_UNUSED(chipName)
    const auto catalog = WhisperModelCatalog::shared();
    std::optional<WhisperModel> firstFitting;
    for (const WhisperModel &model : filtered(language)) {
        const WhisperModelEntry *entry = catalog->entry(model.identifier());
        if (!entry || entry->minimumMemoryGB > ramGB)
            continue;
        if (entry->recommended)
            return model;
        if (!firstFitting)
            firstFitting = model;
    }
    return firstFitting.value_or(builtIn());
}

WhisperModel WhisperModel::recommendedForCurrentDevice()
{
    return recommended(Device::chipName(), Device::physicalMemoryGB(), QString());
}

void WhisperModel::pruneOldModels(const QString &directory)
{
    const auto catalog = WhisperModelCatalog::shared();
    const QString root = directory.isEmpty() ? catalog->modelsDirectory() : directory;
    const QDir dir(root);
    if (!dir.exists())
        return;
    for (const QFileInfo &info : dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks)) {
        const QString name = info.fileName();
        const bool leftover = name.contains(kStagingMarker);
        const bool unlisted = isSafeIdentifier(name) && !catalog->entry(name);
        if (leftover || unlisted) {
            modelLog().info(QStringLiteral("Removing old model folder %1").arg(name));
            QDir(info.absoluteFilePath()).removeRecursively();
        }
    }
}

std::optional<WhisperModelEntry> WhisperModel::entry() const
{
    const auto catalog = WhisperModelCatalog::shared();
    if (const WhisperModelEntry *found = catalog->entry(m_identifier))
        return *found;
    return std::nullopt;
}

QString WhisperModel::displayName() const
{
    const auto found = entry();
    return found ? found->displayName : m_identifier;
}

int WhisperModel::approximateSizeMB() const
{
    const auto found = entry();
    return found ? found->approximateSizeMB : 0;
}

bool WhisperModel::isBuiltIn() const
{
    const auto found = entry();
    return found && found->builtIn;
}

QString WhisperModel::directory() const
{
    const auto found = entry();
    if (!found)
        return {};
    if (found->builtIn)
        return found->builtInDirectory;
    return WhisperModelCatalog::shared()->modelsDirectory() + QLatin1Char('/') + found->identifier;
}

WhisperModel::EngineFiles WhisperModel::engineFiles() const
{
    const auto found = entry();
    if (!found)
        return {};
    const QString root = directory() + QLatin1Char('/');
    return {root + found->acousticModel, root + found->languageModel, root + found->dictionary};
}

bool WhisperModel::isDownloaded() const
{
    const auto found = entry();
    if (!found)
        return false;
    if (found->builtIn)
        return QFileInfo(directory()).isDir();
    // Files appear only together: the folder is moved into place after every file was verified.
    const QString root = directory() + QLatin1Char('/');
    for (const auto &file : found->files) {
        const QFileInfo info(root + file.path);
        if (!info.isFile() || info.size() != file.size)
            return false;
    }
    return true;
}

bool WhisperModel::isAvailableForUse() const
{
    if (!isDownloaded())
        return false;
    const EngineFiles files = engineFiles();
    return QFileInfo(files.acousticModel).isDir() && QFileInfo(files.languageModel).isFile()
           && QFileInfo(files.dictionary).isFile();
}

qint64 WhisperModel::diskUsageBytes() const
{
    if (isBuiltIn() || !isDownloaded())
        return 0;
    qint64 total = 0;
    QDirIterator it(directory(), QDir::Files | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

std::optional<QString> WhisperModel::formattedDiskUsage() const
{
    if (isBuiltIn() || !isDownloaded())
        return std::nullopt;
    return formatBytes(diskUsageBytes());
}

QCoro::Task<> WhisperModel::download(std::function<void(double)> progressCallback, CancellationToken token) const
{
    const auto found = entry();
    if (!found)
        throw ModelDownloadError(tr("The model %1 is not offered for download.").arg(m_identifier));
    token.checkCancellation();
    auto report = [&](double fraction) {
        if (progressCallback)
            progressCallback(std::clamp(fraction, 0.0, 1.0));
    };
    if (found->builtIn || isDownloaded()) {
        report(1.0);
        co_return;
    }

    const QString target = directory();
    QDir().mkpath(QFileInfo(target).absolutePath());
    StagingFolder staging(target + kStagingMarker + QString::number(QRandomGenerator::global()->generate64(), 16));
    if (!QDir().mkpath(staging.path()))
        throw ModelDownloadError(tr("The model %1 could not be saved: its folder cannot be created.").arg(found->displayName));

    qint64 total = 0;
    for (const auto &file : found->files)
        total += file.size;
    qint64 completed = 0;
    report(0.0);

    QNetworkAccessManager network;
    modelLog().info(QStringLiteral("Downloading model %1").arg(found->identifier));
    for (const auto &file : found->files) {
        const qint64 before = completed;
        co_await downloadFile(
            network, file, staging.path() + QLatin1Char('/') + file.path, found->displayName,
            [&](qint64 received) { report(total > 0 ? double(before + received) / double(total) : 0.0); }, token);
        completed += file.size;
    }
    token.checkCancellation();

    // Replace an older copy only now that the new one is complete; rename is atomic.
    if (QFileInfo::exists(target))
        QDir(target).removeRecursively();
    if (std::rename(QFile::encodeName(staging.path()).constData(), QFile::encodeName(target).constData()) != 0)
        throw ModelDownloadError(tr("The model %1 could not be moved into place.").arg(found->displayName));
    staging.commit();
    modelLog().info(QStringLiteral("Downloaded model %1").arg(found->identifier));
    report(1.0);
}

void WhisperModel::deleteModel() const
{
    const auto found = entry();
    if (!found)
        throw ModelDownloadError(tr("The model %1 is unknown.").arg(m_identifier));
    if (found->builtIn)
        throw ModelDownloadError(tr("%1 is part of the system and cannot be removed.").arg(found->displayName));
    const QString target = directory();
    if (QFileInfo::exists(target) && !QDir(target).removeRecursively())
        throw ModelDownloadError(tr("The files of %1 could not be removed.").arg(found->displayName));
}

} // namespace orvella::core
