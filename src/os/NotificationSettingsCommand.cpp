/*
 * Tries settings programs in an order set by the running desktop and returns the first that
 * findExecutable locates, keeping the other desktop's program as second choice.
 */
#include "os/NotificationSettingsCommand.h"

namespace orvella::os {

std::optional<ProgramCall> notificationSettingsCommand(const QString &currentDesktop,
                                                       const std::function<QString(const QString &)> &findExecutable)
{
    const auto found = [&](const char *program, const char *argument) -> std::optional<ProgramCall> {
        const QString path = findExecutable(QString::fromLatin1(program));
        if (path.isEmpty())
            return std::nullopt;
        return ProgramCall{path, {QString::fromLatin1(argument)}};
    };
    // A lambda, so that the lookup runs only when its turn comes.
    const auto gnome = [&] { return found("gnome-control-center", "notifications"); };
    const auto kde = [&] {
        // Plasma 6 and late Plasma 5 name it "systemsettings", earlier Plasma 5 "systemsettings5".
        if (auto call = found("systemsettings", "kcm_notifications"))
            return call;
        return found("systemsettings5", "kcm_notifications");
    };
    // The value is a colon-separated list: "ubuntu:GNOME" splits into two names, neither of them
    // KDE. Anything without that whole name, an empty value included, tries GNOME first.
    const bool onKde = currentDesktop.split(QLatin1Char(':')).contains(QStringLiteral("KDE"), Qt::CaseInsensitive);
    if (onKde) {
        if (auto call = kde())
            return call;
        return gnome();
    }
    if (auto call = gnome())
        return call;
    return kde();
}

} // namespace orvella::os
