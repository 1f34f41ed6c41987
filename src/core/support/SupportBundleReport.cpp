/*
 * Holds the versions and diagnostics snapshot of one report and writes them as indented JSON,
 * nesting the snapshot's own object under "diagnostics".
 */
#include "core/support/SupportBundleReport.h"

#include <QJsonDocument>

namespace orvella::core {

SupportBundleReport::SupportBundleReport(QString appVersion, QString build, SupportDiagnostics::Snapshot diagnostics)
    : appVersion(std::move(appVersion))
    , build(std::move(build))
    , diagnostics(std::move(diagnostics))
{
}

QByteArray SupportBundleReport::toJson() const
{
    // `formatVersion` lets a reader tell layouts apart, so it belongs with any change to these
    // keys.
    const QJsonObject object{{QStringLiteral("formatVersion"), formatVersion},
                             {QStringLiteral("appVersion"), appVersion},
                             {QStringLiteral("build"), build},
                             {QStringLiteral("diagnostics"), diagnostics.toJson()}};
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

} // namespace orvella::core
