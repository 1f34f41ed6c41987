#pragma once

#include "core/support/SupportBundleReport.h"
#include "platform/OrvellaError.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

namespace orvella::core {

class SupportBundleError : public OrvellaError
{
public:
    using OrvellaError::OrvellaError;
};

// Encrypts a report to the support team's public key (an anonymous sealed box: only the
// holder of the matching secret key can open it, and this machine cannot read it back) and
// writes it atomically, readable by the user only.
//
// File layout: the magic bytes, then crypto_box_seal(report JSON, support public key).
class SupportBundleExporter
{
public:
    // The build's support key.
    SupportBundleExporter();
    // `publicKey`: the 32 raw bytes of an X25519 public key.
    explicit SupportBundleExporter(QByteArray publicKey);

    static QByteArray fileMagic();
    // The build's key, decoded from hex; empty when the build has none or it is malformed.
    static QByteArray buildPublicKey();

    // False when no usable key was given: the bundle cannot be made.
    bool isAvailable() const;

    // Encrypts and writes on a worker thread. Throws SupportBundleError.
    QCoro::Task<> exportReport(const SupportBundleReport &report, const QString &path) const;

    // The synchronous work, for the worker thread.
    static void writeBundle(const QByteArray &plaintext, const QByteArray &publicKey, const QString &path);

private:
    QByteArray m_publicKey;
};

} // namespace orvella::core
