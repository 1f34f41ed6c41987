/*
 * Looks up transcription models in a catalog shared by the whole process, fetches their files and
 * tells whether they can be loaded. A model value holds only its identifier; entry() looks up the
 * rest afresh, so replacing the shared catalog changes the answers. A download gathers verified
 * files in a staging folder beside the final one and renames that folder at the end, which lets
 * the presence check compare sizes alone. Use counts, kept per identifier under a second mutex,
 * hold off removal while a model is transcribing.
 */
#include "core/models/WhisperModel.h"

#include "core/library/CryptoLibraryLifetime.h"
#include "core/models/Device.h"
#include "core/models/WhisperModelCatalogDocument.h"
#include "core/transcription/WhisperFileInspector.h"
#include "core/ui/ByteCountText.h"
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


// download() puts this between the model's folder name and a random suffix, and pruneOldModels()
// recognises leftovers by it, so both must use the same text.
const QString kStagingMarker = QStringLiteral(".partial-");


QMutex &sharedMutex()
{
    static QMutex mutex;
    return mutex;
}

// Null until the first shared() call, and again after setShared() with null; shared() then builds
// the built-in catalog.
std::shared_ptr<const WhisperModelCatalog> &sharedCatalog()
{
    static std::shared_ptr<const WhisperModelCatalog> catalog;
    return catalog;
}

QString formatBytes(qint64 bytes)
{
    return byteCountText(bytes);
}

// Removes a folder tree unless it was committed.
class StagingFolder
{
public:
    explicit StagingFolder(QString path)
        : m_path(std::move(path))
    {
    }
    // Also runs when download() is left by an exception, so a failed or cancelled download clears
    // its files without a handler at each throw.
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

// Lets go of a reply at any stage. Disconnecting comes first because abort() emits signals, and
// the lambdas connected to them refer to locals of the attempt that are already gone. The deletion
// is deferred since the coroutine can be resumed from inside the reply's own finished signal.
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

// A transfer that broke off: worth resuming from where it stopped.
bool isDroppedConnection(QNetworkReply::NetworkError error)
{
    // Errors outside this list, such as a refused connection or a timeout, end the download
    // without another attempt.
    switch (error) {
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::UnknownNetworkError:
        return true;
    default:
        return false;
    }
}

// Where a ranged answer says its body starts ("bytes 1000-4999/5000" gives 1000); -1 when
// the header is missing or malformed.
qint64 contentRangeStart(const QByteArray &header)
{
    // The total may be "*" when the server does not know it. A start too large for qint64 converts
    // to 0, which never equals the positive count it is compared with.
    static const QRegularExpression pattern(QStringLiteral("^bytes\\s+(\\d+)-\\d+/(\\d+|\\*)$"));
    const auto match = pattern.match(QString::fromLatin1(header.trimmed()));
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

// Fetches one file into `target`, hashing it as it streams. A connection that drops after
// data arrived is resumed with a range request from the first missing byte; a server that
// answers a range request with the whole file is read from the start again.
QCoro::Task<> downloadFile(QNetworkAccessManager &network, const WhisperModelFile &file, const QString &target,
                           const QString &modelName, std::function<void(qint64)> received, CancellationToken token)
{
    constexpr int kMaximumAttempts = 20;
    constexpr int kMaximumFruitlessAttempts = 3;

    QFileInfo(target).dir().mkpath(QStringLiteral("."));
    QFile output(target);
    if (!output.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw ModelDownloadError(WhisperModel::tr("The model %1 could not be saved: %2").arg(modelName, output.errorString()));

    // The open file, hash and count outlive an attempt. They must describe the same bytes, because
    // the next range request and the final digest rest on them.
    QCryptographicHash hash(file.digestAlgorithm);
    qint64 count = 0;
    int fruitlessAttempts = 0;
    for (int attempt = 1;; ++attempt) {
        const qint64 countBefore = count;
        QNetworkRequest request(file.url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        // Offsets count from 0: with 1000 bytes stored, numbers 0 to 999, "bytes=1000-" asks for
        // the rest from the first missing one.
        if (count > 0)
            request.setRawHeader("Range", "bytes=" + QByteArray::number(count) + '-');
        // The secure connection loads OpenSSL's libcrypto, which must not tear itself down at exit.
        keepCryptoLibraryUntilExit();
        std::unique_ptr<QNetworkReply, ReplyDeleter> reply(network.get(request));

        QString failure;
        bool bodyStarted = false;
        // Moves what the reply has buffered into the file and the hash. It runs on readyRead and
        // once more after the transfer ends; a set failure makes later calls do nothing, so the
        // first cause is the one reported.
        auto drain = [&] {
            if (!failure.isEmpty())
                return;
            if (!bodyStarted) {
                bodyStarted = true;
                const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                if (count > 0 && status == 200) {
                    // The range was ignored: the whole file comes again.
                    output.seek(0);
                    // resize() leaves the write position alone, hence the seek before it; hash and
                    // count restart with the file.
                    output.resize(0);
                    hash.reset();
                    count = 0;
                } else if (count > 0 && status == 206 && contentRangeStart(reply->rawHeader("Content-Range")) != count) {
                    failure = WhisperModel::tr("The download of %1 failed: the server resumed it at the wrong place.")
                                  .arg(modelName);
                    reply->abort();
                    return;
                } else if (status != 200 && status != 206) {
                    return; // an error answer; its body is not the file
                }
            }
            const QByteArray chunk = reply->readAll();
            if (chunk.isEmpty())
                return;
            // Checked before anything is written, so the file never grows past its catalog size:
            // with 4000 of 5000 bytes stored, a chunk of 1001 is refused.
            if (count + chunk.size() > file.size) {
                failure = WhisperModel::tr("The download of %1 is larger than expected.").arg(modelName);
                reply->abort();
                return;
            }
            count += chunk.size();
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

        // Waiting for a signal that was already emitted would never end.
        if (!reply->isFinished())
            co_await qCoro(reply.get(), &QNetworkReply::finished);
        cancellationPoll.stop();
        // Must come before the error checks: the poll's abort() leaves an error on the reply that
        // would otherwise be reported as a failed download.
        token.checkCancellation();
        // What arrived before a drop is sound: keep it for the resumed request.
        if (failure.isEmpty() && (reply->error() == QNetworkReply::NoError || isDroppedConnection(reply->error())))
            drain();
        if (!failure.isEmpty())
            throw ModelDownloadError(failure);
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // A body that ended early, with or without an error from the connection.
        const bool answered = status == 0 || status == 200 || status == 206;
        // Status 0 means that no answer had arrived. Without a connection error a short body shows
        // only in the count: 3000 of 5000 bytes with status 200 counts as broken off.
        const bool brokeOff = reply->error() == QNetworkReply::NoError
                                  ? (status == 200 || status == 206) && count < file.size
                                  : answered && isDroppedConnection(reply->error());
        if (brokeOff) {
            if (attempt < kMaximumAttempts && count < file.size) {
                // Progress clears the tally, so a long download survives many drops, up to 20
                // requests in all, while the third attempt in a row without new bytes gives up. A
                // restart from zero that ends at 600 after 1000 had been stored also counts as
                // fruitless.
                fruitlessAttempts = count > countBefore ? 0 : fruitlessAttempts + 1;
                if (fruitlessAttempts < kMaximumFruitlessAttempts) {
                    modelLog().info(QStringLiteral("The download of %1 broke off after %2 bytes; resuming")
                                        .arg(file.path)
                                        .arg(count));
                    continue;
                }
            }
        }
        if (reply->error() != QNetworkReply::NoError) {
            if (status >= 400)
                throw ModelDownloadError(
                    WhisperModel::tr("The download of %1 failed: the server answered %2.").arg(modelName).arg(status));
            throw ModelDownloadError(WhisperModel::tr("The download of %1 failed: %2").arg(modelName, reply->errorString()));
        }
        if (status != 200 && status != 206)
            throw ModelDownloadError(
                WhisperModel::tr("The download of %1 failed: the server answered %2.").arg(modelName).arg(status));
        break;
    }
    if (count != file.size)
        throw ModelDownloadError(WhisperModel::tr("The download of %1 failed: the connection broke off before the end.").arg(modelName));
    // toHex() yields lower-case digits, so the catalog's digest must be lower-case too.
    if (hash.result().toHex() != file.digest)
        throw ModelDownloadError(WhisperModel::tr("The download of %1 failed verification: its %2 checksum does not match.")
                                     .arg(modelName, file.digestName()));
    // Buffered bytes may meet a full disk only now, and close() returns nothing that would tell.
    if (!output.flush())
        throw ModelDownloadError(WhisperModel::tr("The model %1 could not be saved: %2").arg(modelName, output.errorString()));
    output.close();
}

} // namespace

// MARK: - Catalog

QString WhisperModelFile::digestName() const
{
    return digestAlgorithm == QCryptographicHash::Sha1 ? QStringLiteral("SHA-1") : QStringLiteral("SHA-256");
}


// The returned pointer keeps its catalog alive even if setShared() replaces it meanwhile.
// builtIn() runs under a mutex that is not recursive, so it must not call shared(). If it throws,
// the pointer stays null and the next call tries again.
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

// The pointer leads into this catalog's list and is valid only while the catalog lives. Of two
// entries with one identifier the first is found; an unknown identifier gives null.
const WhisperModelEntry *WhisperModelCatalog::entry(const QString &identifier) const
{
    for (const auto &candidate : m_entries) {
        if (candidate.identifier == identifier)
            return &candidate;
    }
    return nullptr;
}

// MARK: - Use

namespace {

QMutex &useMutex()
{
    static QMutex mutex;
    return mutex;
}

// Number of live handles per model identifier, guarded by useMutex(). A model without handles has
// no key.
QHash<QString, int> &useCounts()
{
    static QHash<QString, int> counts;
    return counts;
}

} // namespace

// The handle holds a null pointer and tests as false, yet its deleter still runs when the last
// copy goes, and that lowers the count. The identifier is captured by value, so the handle may
// outlive this model value.
std::shared_ptr<void> WhisperModel::markInUse() const
{
    const QString identifier = m_identifier;
    {
        QMutexLocker lock(&useMutex());
        ++useCounts()[identifier];
    }
    return std::shared_ptr<void>(nullptr, [identifier](void *) {
        QMutexLocker lock(&useMutex());
        auto &counts = useCounts();
        if (--counts[identifier] <= 0)
            counts.remove(identifier);
    });
}

bool WhisperModel::isInUse() const
{
    QMutexLocker lock(&useMutex());
    return useCounts().value(m_identifier) > 0;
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
    const auto catalog = WhisperModelCatalog::shared();
    const bool automatic = language.isEmpty() || language == QLatin1String("auto");
    QList<WhisperModel> englishOnly;
    QList<WhisperModel> multilingual;
    QList<WhisperModel> builtIn;
    for (const auto &entry : catalog->entries()) {
        const WhisperModel model(entry.identifier);
        // Despite its name, englishOnly takes a downloadable model of any limited language set:
        // for "de", one listing "de" goes there and one listing only "en" is left out. With
        // automatic detection such models are not offered at all.
        if (entry.languages.isEmpty())
            multilingual << model;
        else if (entry.builtIn)
            builtIn << model;
        else if (!automatic && entry.languages.contains(language))
            englishOnly << model;
    }
    if (automatic) {
        // Detecting the language takes a multilingual model. The built-in model comes last:
        // it needs no download and stays choosable, though it only speaks its own language.
        return multilingual + builtIn;
    }
    QList<WhisperModel> offered = englishOnly;
    for (const WhisperModel &model : builtIn) {
        if (catalog->entry(model.identifier())->languages.contains(language))
            offered << model;
    }
    // A language with models made for it alone offers those first.
    return offered + multilingual;
}

WhisperModel WhisperModel::recommended(const QString &chipName, int ramGB, const QString &language)
{
    Q_UNUSED(chipName) // every processor runs the same CPU engine here
    const auto catalog = WhisperModelCatalog::shared();
    const QList<WhisperModel> offered = filtered(language);
    // The largest download the memory carries; among equals the one offered first, which
    // for a single language is the model made for it.
    std::optional<WhisperModel> best;
    int bestMemory = -1;
    for (const WhisperModel &model : offered) {
        const WhisperModelEntry *entry = catalog->entry(model.identifier());
        if (!entry || entry->builtIn || entry->minimumMemoryGB > ramGB)
            continue;
        // Strictly greater, so the earlier of two equals stays. With 12 GB and needs of 4, 8, 8
        // and 16 in this order, the first model needing 8 is chosen.
        if (entry->minimumMemoryGB > bestMemory) {
            best = model;
            bestMemory = entry->minimumMemoryGB;
        }
    }
    if (best)
        return *best;
    // Nothing downloadable fits: the built-in model, which needs no download.
    return builtIn();
}

WhisperModel WhisperModel::recommendedForCurrentDevice()
{
    // The empty language means automatic detection, so models limited to certain languages are not
    // suggested here, except the built-in one as the fallback.
    return recommended(Device::chipName(), Device::physicalMemoryGB(), QString());
}

// Call this while no download is running for the folder, since a staging folder in use carries the
// same marker as an abandoned one.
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
        const bool unlisted = isSafeModelIdentifier(name) && !catalog->entry(name);
        if (leftover || unlisted) {
            modelLog().info(QStringLiteral("Removing old model folder %1").arg(name));
            QDir(info.absoluteFilePath()).removeRecursively();
        }
    }
}

// Returns a copy, because a pointer into the catalog could dangle once the shared one is replaced.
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

// Gives an empty string for an unknown model. A downloadable model's path ends in its identifier
// without a slash, so download() can append the staging marker to form a sibling folder.
QString WhisperModel::directory() const
{
    const auto found = entry();
    if (!found)
        return {};
    if (found->builtIn)
        return found->builtInDirectory;
    return WhisperModelCatalog::shared()->modelsDirectory() + QLatin1Char('/') + found->identifier;
}

SpeechEngineKind WhisperModel::engine() const
{
    const auto found = entry();
    return found ? found->engine : SpeechEngineKind::whisper;
}

WhisperModel::EngineFiles WhisperModel::engineFiles() const
{
    const auto found = entry();
    if (!found)
        return {};
    const QString root = directory() + QLatin1Char('/');
    // The values are matched to EngineFiles by position, model file last, so reordering that
    // struct would silently swap paths.
    if (found->engine == SpeechEngineKind::whisper)
        return {{}, {}, {}, root + found->modelFile};
    return {root + found->acousticModel, root + found->languageModel, root + found->dictionary, {}};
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
        // Compares sizes without hashing, so a file damaged at equal length still passes;
        // download() therefore inspects a Whisper file before it skips the transfer.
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
    if (engine() == SpeechEngineKind::whisper)
        return QFileInfo(files.modelFile).isFile();
    // PocketSphinx's acoustic model is a folder, the other two are plain files.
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
    if (found->builtIn) {
        report(1.0);
        co_return;
    }
    if (isDownloaded()) {
        // A model whose file no longer loads (damaged on disk) is fetched again.
        bool sound = true;
        if (found->engine == SpeechEngineKind::whisper) {
            try {
                WhisperFileInspector::inspect(engineFiles().modelFile, found->identifier, found->displayName);
            } catch (const ModelLoadError &error) {
                modelLog().warning(QStringLiteral("Model %1 is damaged and is downloaded again: %2")
                                       .arg(found->identifier, error.localizedDescription()));
                sound = false;
            }
        }
        if (sound) {
            report(1.0);
            co_return;
        }
    }

    const QString target = directory();
    QDir().mkpath(QFileInfo(target).absolutePath());
    // The staging folder lies beside the target, so the final rename stays within one parent
    // folder. The random suffix keeps two downloads of one model apart.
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
        // Bytes of the files already done. With files of 300 and 100 bytes, 50 bytes into the
        // second the fraction is (300 + 50) / 400 = 0.875.
        const qint64 before = completed;
        co_await downloadFile(
            network, file, staging.path() + QLatin1Char('/') + file.path, found->displayName,
            [&](qint64 received) { report(total > 0 ? double(before + received) / double(total) : 0.0); }, token);
        completed += file.size;
    }
    // The last point where cancelling has an effect; no wait follows, and from here the old copy
    // is replaced.
    token.checkCancellation();

    // Replace an older copy only now that the new one is complete; rename is atomic.
    if (QFileInfo::exists(target))
        QDir(target).removeRecursively();
    // rename() cannot replace a folder that still has content, so leftovers of an incomplete
    // removal end in this error and the staging folder is cleared.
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
    if (isInUse())
        throw ModelDownloadError(
            tr("%1 is transcribing a recording or an import and cannot be removed now.").arg(found->displayName));
    const QString target = directory();
    // A model that was not downloaded counts as removed: no folder, no error.
    if (QFileInfo::exists(target) && !QDir(target).removeRecursively())
        throw ModelDownloadError(tr("The files of %1 could not be removed.").arg(found->displayName));
}

} // namespace orvella::core
