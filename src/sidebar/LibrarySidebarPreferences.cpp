#include "sidebar/LibrarySidebarPreferences.h"

#include "platform/UserDefaults.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cmath>

namespace orvella {

namespace {

UserDefaults &orStandard(UserDefaults *defaults) { return defaults ? *defaults : UserDefaults::standard(); }

double clampedWidth(double width)
{
    return std::min(std::max(width, LibrarySidebarPreferences::minimumWidth), LibrarySidebarPreferences::maximumWidth);
}

} // namespace

QSet<QString> LibrarySidebarPreferences::loadDisclosureState(UserDefaults *defaults)
{
    const QVariant stored = orStandard(defaults).value(QLatin1String(disclosureStateKey));
    if (!stored.isValid())
        return {};
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(stored.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return {};
    QSet<QString> state;
    for (const QJsonValue &value : document.array()) {
        // An array holding anything but strings is not ours: none of it is kept.
        if (!value.isString())
            return {};
        state.insert(value.toString());
    }
    state.remove(QStringLiteral("sessions"));
    state.remove(QStringLiteral("speakers"));
    return state;
}

void LibrarySidebarPreferences::saveDisclosureState(const QSet<QString> &state, UserDefaults *defaults)
{
    QStringList sorted(state.cbegin(), state.cend());
    // QString's operator< compares UTF-16 code units; compare code points so that characters
    // beyond the basic plane sort after the others, as the stored order promises.
    std::sort(sorted.begin(), sorted.end(), [](const QString &a, const QString &b) { return a.toUcs4() < b.toUcs4(); });
    const QByteArray encoded = QJsonDocument(QJsonArray::fromStringList(sorted)).toJson(QJsonDocument::Compact);
    orStandard(defaults).setValue(QLatin1String(disclosureStateKey), encoded);
}

double LibrarySidebarPreferences::initialWidth(UserDefaults *defaults)
{
    return initialWidth(orStandard(defaults).value(QLatin1String(widthKey)));
}

double LibrarySidebarPreferences::initialWidth(const QVariant &stored)
{
    bool ok = false;
    const double width = stored.toDouble(&ok);
    // NaN fails the comparison and counts as not greater than 0.
    if (!ok || !(width > 0))
        return defaultWidth;
    return clampedWidth(width);
}

std::optional<double> LibrarySidebarPreferences::rememberWidth(double measured, double current, UserDefaults *defaults)
{
    const double width = clampedWidth(measured);
    if (!(std::abs(width - current) > 1))
        return std::nullopt;
    orStandard(defaults).setValue(QLatin1String(widthKey), width);
    return width;
}

} // namespace orvella
