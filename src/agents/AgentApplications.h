#pragma once

#include "core/mcp/MCPSetupClient.h"

#include <QIcon>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace orvella {

class ProcessRunner;

// An installed application as its desktop entry describes it.
struct DesktopEntry
{
    QString path;      // the entry's file
    QString name;      // Name
    QString icon;      // Icon: a theme name or an absolute file
    QStringList exec;  // Exec, split into the program and its arguments, field codes kept
};

// The agent applications installed for this user, found by their desktop entries, and started
// from them. A program is started with an argument list, never through a shell.
class AgentApplications
{
public:
    // `applicationFolders`: where desktop entries are looked for, the first one winning.
    AgentApplications(QStringList applicationFolders, std::shared_ptr<ProcessRunner> runner);
    ~AgentApplications();

    // The desktop's application folders ($XDG_DATA_HOME and $XDG_DATA_DIRS) and `runner`.
    static std::shared_ptr<AgentApplications> standard(std::shared_ptr<ProcessRunner> runner);

    // The names an agent's desktop entry may have: its bundle identifier, its Flatpak
    // identifiers and its raw value, each with ".desktop".
    static QStringList desktopFileNames(const core::MCPSetupClient &client);
    // Reads one entry; none when it is not an application entry that can be started.
    static std::optional<DesktopEntry> readEntry(const QString &path);
    // The argument list of `entry` with its field codes filled in for `files` (local files).
    // An entry that takes no files gets them as its last arguments.
    static QStringList commandLine(const DesktopEntry &entry, const QStringList &files);

    std::optional<DesktopEntry> entryFor(const core::MCPSetupClient &client) const;
    // The entry's icon; a null icon when the agent has no entry or its icon is not found.
    QIcon icon(const core::MCPSetupClient &client) const;
    // Starts the agent application from its entry, opening `files` with it; false when it has
    // no entry or the program could not be started.
    bool start(const core::MCPSetupClient &client, const QStringList &files = {}) const;

private:
    QStringList m_folders;
    std::shared_ptr<ProcessRunner> m_runner;
};

} // namespace orvella
