/*
 * Seals a diagnostics report to a public key and saves it as a file. `exportReport` serialises the
 * report on the calling thread, hands the bytes to a worker running `writeBundle`, and turns the
 * text that comes back into an exception. The key is fixed at construction, and one of the wrong
 * length makes the exporter unavailable.
 */
#include "core/support/SupportBundleExporter.h"

#include "BuildConfig.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <QtConcurrent>

#include <sodium.h>

namespace orvella::core {

namespace {

QString tr(const char *text) { return QCoreApplication::translate("SupportBundleExporter", text); }

bool sodiumReady()
{
    // `sodium_init` returns 1 when the library was already initialised, so only a negative result
    // is failure. The static runs it once, even with several workers, and remembers the result.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The worker answers with the failure's description (empty on success): exceptions do not
// cross QtConcurrent unchanged.
QFuture<QString> startWrite(QByteArray plaintext, QByteArray publicKey, QString path)
{
    return QtConcurrent::run([plaintext = std::move(plaintext), publicKey = std::move(publicKey), path = std::move(path)] {
        try {
            SupportBundleExporter::writeBundle(plaintext, publicKey, path);
            return QString();
        } catch (const OrvellaError &error) {
            return error.localizedDescription();
        }
    });
}

} // namespace

SupportBundleExporter::SupportBundleExporter()
    : SupportBundleExporter(buildPublicKey())
{
}

SupportBundleExporter::SupportBundleExporter(QByteArray publicKey)
    : m_publicKey(std::move(publicKey))
{
}

QByteArray SupportBundleExporter::fileMagic() { return QByteArrayLiteral("ORVELLA-DIAGNOSTICS-1\n"); }

QByteArray SupportBundleExporter::buildPublicKey()
{
    const QString hex = QStringLiteral(ORVELLA_SUPPORT_PUBLIC_KEY).trimmed();
    static const QRegularExpression hexOnly(QStringLiteral("^[0-9A-Fa-f]+$"));
    // `fromHex` skips characters that are not hex digits, so a malformed key has to be caught
    // before decoding. A 32-byte key needs exactly 64 digits.
    if (hex.size() != 2 * crypto_box_PUBLICKEYBYTES || !hexOnly.match(hex).hasMatch())
        return {};
    return QByteArray::fromHex(hex.toLatin1());
}

bool SupportBundleExporter::isAvailable() const { return m_publicKey.size() == crypto_box_PUBLICKEYBYTES; }

QCoro::Task<> SupportBundleExporter::exportReport(const SupportBundleReport &report, const QString &path) const
{
    if (!isAvailable())
        throw SupportBundleError(tr("This build has no key to encrypt diagnostics with."));
    // The worker receives its own values, so it does not depend on `report`, `path` or this
    // exporter while the coroutine is suspended.
    auto future = startWrite(report.toJson(), m_publicKey, path);
    const QString failure = co_await std::move(future);
    if (!failure.isEmpty())
        throw SupportBundleError(failure);
}

void SupportBundleExporter::writeBundle(const QByteArray &plaintext, const QByteArray &publicKey, const QString &path)
{
    // Checked again because this can be called directly, and sealing reads a full key's length
    // from the buffer.
    if (!sodiumReady() || publicKey.size() != crypto_box_PUBLICKEYBYTES)
        throw SupportBundleError(tr("The diagnostics could not be encrypted."));
    // Sealing adds 48 bytes, so a 100-byte report becomes 148, and 170 in the file after the 22
    // magic bytes.
    QByteArray sealed(qsizetype(plaintext.size() + crypto_box_SEALBYTES), Qt::Uninitialized);
    if (crypto_box_seal(reinterpret_cast<unsigned char *>(sealed.data()),
                        reinterpret_cast<const unsigned char *>(plaintext.constData()), quint64(plaintext.size()),
                        reinterpret_cast<const unsigned char *>(publicKey.constData()))
        != 0)
        throw SupportBundleError(tr("The diagnostics could not be encrypted."));

    // The target path is replaced only by `commit`; a failure before that leaves an existing file
    // as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw SupportBundleError(tr("The diagnostics file could not be created."));
    const QByteArray content = fileMagic() + sealed;
    if (file.write(content) != content.size() || !file.commit())
        throw SupportBundleError(tr("The diagnostics file could not be written."));
    // Runs after `commit`, when the path names the new file.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

} // namespace orvella::core
