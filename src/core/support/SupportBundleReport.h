#pragma once

#include "core/support/SupportDiagnostics.h"

#include <QByteArray>
#include <QString>

namespace orvella::core {

// The content of a diagnostics bundle: the application's versions and a diagnostics snapshot.
struct SupportBundleReport
{
    static constexpr int formatVersion = 1;

    QString appVersion;
    QString build;
    SupportDiagnostics::Snapshot diagnostics;

    SupportBundleReport(QString appVersion, QString build, SupportDiagnostics::Snapshot diagnostics);

    // The plaintext that is encrypted into the bundle.
    QByteArray toJson() const;
};

} // namespace orvella::core
