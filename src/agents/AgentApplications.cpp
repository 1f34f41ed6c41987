/*
 * Finds an agent's desktop entry, reads it and turns it into a command line that starts the agent
 * or an icon that shows it. entryFor tries the possible file names in each folder and hands what
 * exists to readEntry, which undoes the value escapes and splits Exec while leaving its field
 * codes in place. start then has commandLine fill in those codes for the given files and passes
 * the program and its arguments to the runner. icon needs no more than the lookup. Entries are not
 * cached, so each lookup reads the files again.
 */
#include "agents/AgentApplications.h"

#include "platform/ProcessRunner.h"

#include <QFile>
#include <QHash>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTextStream>
#include <QUrl>

namespace orvella {

namespace {

// The value escapes of a desktop entry ("\s", "\n", "\t", "\r", "\\").
QString unescapeValue(const QString &value)
{
    // This is the first of two unescaping layers for Exec; splitExec is the second. Four
    // backslashes inside a quoted argument become two here and one there, while a backslash before
    // a double quote passes through unchanged for splitExec to resolve.
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c != QLatin1Char('\\') || i + 1 == value.size()) {
            out.append(c);
            continue;
        }
        const QChar next = value.at(++i);
        switch (next.unicode()) {
        case 's': out.append(QLatin1Char(' ')); break;
        case 'n': out.append(QLatin1Char('\n')); break;
        case 't': out.append(QLatin1Char('\t')); break;
        case 'r': out.append(QLatin1Char('\r')); break;
        case '\\': out.append(QLatin1Char('\\')); break;
        default: // not a value escape: kept for the Exec quoting rules
            out.append(c);
            out.append(next);
            break;
        }
    }
    return out;
}

// Splits Exec into arguments: blanks separate them, double quotes group, and inside quotes a
// backslash keeps the next character. None when a quote is left open.
std::optional<QStringList> splitExec(const QString &exec)
{
    QStringList arguments;
    QString current;
    bool inQuotes = false;
    // Tells an empty quoted argument from no argument at all, since current is empty in both
    // cases. With it, a "" b gives three arguments, while a run of blanks between a and b adds
    // none.
    bool hasArgument = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec.at(i);
        if (inQuotes) {
            if (c == QLatin1Char('"'))
                inQuotes = false;
            else if (c == QLatin1Char('\\') && i + 1 < exec.size())
                current.append(exec.at(++i));
            else
                current.append(c);
        } else if (c == QLatin1Char('"')) {
            inQuotes = true;
            hasArgument = true;
        } else if (c == QLatin1Char(' ') || c == QLatin1Char('\t')) {
            if (hasArgument)
                arguments.append(current);
            current.clear();
            hasArgument = false;
        } else {
            current.append(c);
            hasArgument = true;
        }
    }
    if (inQuotes)
        return std::nullopt;
    if (hasArgument)
        arguments.append(current);
    return arguments;
}

} // namespace

AgentApplications::AgentApplications(QStringList applicationFolders, std::shared_ptr<ProcessRunner> runner)
    : m_folders(std::move(applicationFolders))
    , m_runner(std::move(runner))
{
}

AgentApplications::~AgentApplications() = default;

std::shared_ptr<AgentApplications> AgentApplications::standard(std::shared_ptr<ProcessRunner> runner)
{
    return std::make_shared<AgentApplications>(QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation),
                                               std::move(runner));
}

QStringList AgentApplications::desktopFileNames(const core::MCPSetupClient &client)
{
    QStringList names{client.bundleIdentifier + QStringLiteral(".desktop")};
    for (const QString &flatpak : client.installation.flatpakApplicationIds)
        names.append(flatpak + QStringLiteral(".desktop"));
    names.append(client.rawValue + QStringLiteral(".desktop"));
    return names;
}

std::optional<DesktopEntry> AgentApplications::readEntry(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    QTextStream stream(&file);
    bool inEntry = false;
    QHash<QString, QString> values;
    while (!stream.atEnd()) {
        const QString line = stream.readLine().trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            // Another group header switches reading off again, so the Exec or Name of a [Desktop
            // Action ...] group cannot stand in for the entry's own.
            inEntry = line == QStringLiteral("[Desktop Entry]");
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (!inEntry || equals <= 0)
            continue;
        const QString key = line.left(equals).trimmed();
        // The first value of a repeated key is kept. A localized key such as Name[de] is stored
        // under its full text, so it does not replace Name.
        if (!values.contains(key))
            values.insert(key, unescapeValue(line.mid(equals + 1).trimmed()));
    }
    if (values.value(QStringLiteral("Type")) != QStringLiteral("Application")
        || values.value(QStringLiteral("Hidden")) == QStringLiteral("true"))
        return std::nullopt;
    const auto exec = splitExec(values.value(QStringLiteral("Exec")));
    if (!exec || exec->isEmpty())
        return std::nullopt;
    return DesktopEntry{path, values.value(QStringLiteral("Name")), values.value(QStringLiteral("Icon")), *exec};
}

QStringList AgentApplications::commandLine(const DesktopEntry &entry, const QStringList &files)
{
    QStringList urls;
    for (const QString &file : files)
        urls.append(QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded));
    QStringList arguments;
    bool tookFiles = false;
    for (const QString &argument : entry.exec) {
        // A code that stands alone becomes its list; within an argument only "%%" is kept.
        if (argument == QStringLiteral("%f") || argument == QStringLiteral("%u")) {
            const QStringList &values = argument == QStringLiteral("%f") ? files : urls;
            // Without files the code disappears instead of leaving an empty argument, and it still
            // counts as having taken them.
            if (!values.isEmpty())
                arguments.append(values.first());
            tookFiles = true;
            continue;
        }
        if (argument == QStringLiteral("%F") || argument == QStringLiteral("%U")) {
            arguments.append(argument == QStringLiteral("%F") ? files : urls);
            tookFiles = true;
            continue;
        }
        if (argument == QStringLiteral("%i")) {
            if (!entry.icon.isEmpty()) {
                arguments.append(QStringLiteral("--icon"));
                arguments.append(entry.icon);
            }
            continue;
        }
        QString expanded;
        bool literal = false;
        for (qsizetype i = 0; i < argument.size(); ++i) {
            // A percent sign that ends the argument is ordinary text. With the name Notes,
            // --title=%c becomes --title=Notes, and 50% stays 50%.
            if (argument.at(i) != QLatin1Char('%') || i + 1 == argument.size()) {
                expanded.append(argument.at(i));
                literal = true;
                continue;
            }
            // Stepping over the code's letter keeps it from being read again: %%c gives the text
            // %c, not a percent sign followed by the name.
            const QChar code = argument.at(++i);
            if (code == QLatin1Char('%'))
                expanded.append(QLatin1Char('%'));
            else if (code == QLatin1Char('c'))
                expanded.append(entry.name);
            else if (code == QLatin1Char('k'))
                expanded.append(entry.path);
            // Any other code (a deprecated one, or a file code inside a word) is dropped.
        }
        // An argument made of dropped codes alone goes with them.
        if (literal || !expanded.isEmpty())
            arguments.append(expanded);
    }
    if (!tookFiles)
        arguments.append(files);
    return arguments;
}

std::optional<DesktopEntry> AgentApplications::entryFor(const core::MCPSetupClient &client) const
{
    // Folders are the outer loop, so a usable entry in an earlier folder wins under any of its
    // names, even over a better-ranked name in a later folder.
    for (const QString &folder : m_folders)
        for (const QString &name : desktopFileNames(client)) {
            const QString path = folder + QLatin1Char('/') + name;
            if (!QFileInfo::exists(path))
                continue;
            if (auto entry = readEntry(path))
                return entry;
        }
    return std::nullopt;
}

QIcon AgentApplications::icon(const core::MCPSetupClient &client) const
{
    const auto entry = entryFor(client);
    if (!entry || entry->icon.isEmpty())
        return QIcon();
    if (QFileInfo(entry->icon).isAbsolute())
        return QFileInfo::exists(entry->icon) ? QIcon(entry->icon) : QIcon();
    return QIcon::fromTheme(entry->icon);
}

bool AgentApplications::start(const core::MCPSetupClient &client, const QStringList &files) const
{
    const auto entry = entryFor(client);
    if (!entry || !m_runner)
        return false;
    QStringList arguments = commandLine(*entry, files);
    // The program is taken off the list because startDetached gets it separately; left in, it
    // would be passed to itself as an argument.
    const QString program = arguments.takeFirst();
    // Only a ProcessStartError becomes false; any other exception reaches the caller.
    try {
        m_runner->startDetached(program, arguments);
    } catch (const ProcessStartError &) {
        return false;
    }
    return true;
}

} // namespace orvella
