/*
 * Builds, writes, checks and removes the desktop entry that starts the program at login. Switching
 * the item on renders the whole text and replaces the file only when the two differ. The text
 * depends on whether the launch service is loaded at that moment, so a change there reaches the
 * entry at the next setEnabled(true). Failures to write or remove are thrown as OrvellaError,
 * while an unreadable entry counts as a missing one.
 */
#include "os/LoginItemManager.h"

#include "platform/OrvellaError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace orvella::os {

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A value of a desktop entry's key: one line, no control characters.
QString entryValue(const QString &text)
{
    QString value;
    // A line feed becomes a space, so a name containing one cannot begin a second key in the
    // entry.
    for (const QChar c : text)
        value += c.unicode() < 0x20 || c.unicode() == 0x7f ? QLatin1Char(' ') : c;
    return value;
}

} // namespace

// Escapes in two layers whose order matters: first for the quoted word, then for the entry's
// string syntax. For example, /opt/a b$c becomes "/opt/a b\$c" after quoting and "/opt/a b\\$c" in
// the result.
QString desktopExecArgument(const QString &argument)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    // An empty argument needs quotes, or it would vanish when the line is split into words.
    bool needsQuotes = argument.isEmpty();
    QString word;
    for (const QChar c : argument) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            throw OrvellaError(QStringLiteral("The path contains a control character and cannot be started at login."));
        needsQuotes = needsQuotes || reserved.contains(c);
        // A single percent sign would start a field code on an Exec line. It is not in the
        // reserved set, so it does not call for quotes by itself.
        if (c == QLatin1Char('%')) {
            word += QStringLiteral("%%");
            continue;
        }
        // Each of these is reserved, so the word is quoted, where the backslash escapes it.
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            word += QLatin1Char('\\');
        word += c;
    }
    if (needsQuotes)
        word = QLatin1Char('"') + word + QLatin1Char('"');
    // The entry's string syntax reads two backslashes as one before the Exec line is split.
    word.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return word;
}

bool runsFromBuildTree(const QString &executablePath)
{
    QDir folder = QFileInfo(executablePath).absoluteDir();
    for (;;) {
        if (QFileInfo::exists(folder.filePath(QStringLiteral("CMakeCache.txt"))))
            return true;
        // Moving up fails at the root, or where the parent folder does not exist, and that ends
        // the search.
        if (!folder.cdUp())
            return false;
    }
}

LoginItemManager::LoginItemManager(QString configHome, QString entryName, QString displayName, QString executablePath,
                                   std::shared_ptr<LaunchServiceControlling> launchService)
    : m_configHome(std::move(configHome))
    , m_entryName(std::move(entryName))
    , m_displayName(std::move(displayName))
    , m_executablePath(std::move(executablePath))
    , m_launchService(std::move(launchService))
{
}

QString LoginItemManager::entryPath() const
{
    return m_configHome + QStringLiteral("/autostart/") + m_entryName + QStringLiteral(".desktop");
}

QString LoginItemManager::entryContent() const
{
    // Checked before the launch service is consulted, so a relative path throws even when the
    // entry would start the job instead.
    if (!QDir::isAbsolutePath(m_executablePath))
        throw OrvellaError(QStringLiteral("The application's path is not absolute: ") + m_executablePath);
    // Through the job when it is installed: the service manager then restarts the program
    // after a failure.
    const QStringList command = m_launchService && m_launchService->isLoaded() ? m_launchService->startCommand()
                                                                                : QStringList{m_executablePath};
    QStringList words;
    for (const QString &argument : command)
        words << desktopExecArgument(argument);
    QString text;
    text += QStringLiteral("[Desktop Entry]\n");
    text += QStringLiteral("Type=Application\n");
    text += QStringLiteral("Name=") + entryValue(m_displayName) + QLatin1Char('\n');
    text += QStringLiteral("Exec=") + words.join(QLatin1Char(' ')) + QLatin1Char('\n');
    text += QStringLiteral("Icon=") + entryValue(m_entryName) + QLatin1Char('\n');
    text += QStringLiteral("Terminal=false\n");
    text += QStringLiteral("X-GNOME-Autostart-enabled=true\n");
    return text;
}

bool LoginItemManager::isEnabled()
{
    const QByteArray entry = readFile(entryPath());
    if (entry.isEmpty())
        return false;
    // The desktop's own switch for an entry, as its start-up settings write it.
    for (const QByteArray &line : entry.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed == "Hidden=true" || trimmed == "X-GNOME-Autostart-enabled=false")
            return false;
    }
    return true;
}

void LoginItemManager::setEnabled(bool enabled)
{
    const QString path = entryPath();
    if (!enabled) {
        // exists() follows links and reports false for a dangling one, so links are tested
        // separately and removed too. An entry that is already gone is no error.
        if ((QFileInfo::exists(path) || QFileInfo(path).isSymLink()) && !QFile::remove(path))
            throw OrvellaError(QStringLiteral("Could not remove ") + path);
        return;
    }
    // Rendered before the disk is touched, so a path that cannot be written throws and leaves the
    // old entry as it was.
    const QByteArray content = entryContent().toUtf8();
    // An entry that the desktop switched off differs from the rendered text, so it is rewritten
    // and thereby switched on again.
    if (readFile(path) == content)
        return;
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        throw OrvellaError(QStringLiteral("Could not create the folder for ") + path);
    // QSaveFile writes to a temporary file that commit() renames into place, so a failed write
    // leaves the former entry whole.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit())
        throw OrvellaError(QStringLiteral("Could not write ") + path + QStringLiteral(": ") + file.errorString());
}

} // namespace orvella::os
