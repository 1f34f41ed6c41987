#pragma once

#include "core/mcp/MCPClientIdentity.h"
#include "platform/Logger.h"

#include <QMap>
#include <QMutex>
#include <QObject>

#include <memory>
#include <QString>

#include <optional>

namespace orvella {
class UserDefaults;
}

namespace orvella::core {

// The agent clients' access levels, one record per client in the user defaults, keyed by the
// client's row identifier. A token client is recorded at Enabled the first time it is seen, a
// signing-identity client at Disabled, for the user to raise or forget. Only the user's own
// changes (through setAccessLevel) raise a level: nothing read from the process environment
// does. Thread-safe; the records are written on the main thread.
class MCPPermissionManager
{
public:
    static QString defaultsKey() { return QStringLiteral("mcpClientPermissions"); }

    struct Options
    {
        std::optional<Logger> logger;
        // Lets tests run the confirmations of Trusted tools without a person; never set by
        // the application.
        bool tier2AutoApproveForTesting = false;
        // Where the records live; the standard user defaults when null.
        UserDefaults *defaults = nullptr;
    };

    MCPPermissionManager();
    explicit MCPPermissionManager(Options options);
    ~MCPPermissionManager();

    bool tier2AutoApproveForTesting() const { return m_tier2AutoApproveForTesting; }

    // Every stored record by its key. A key that does not parse into an identity is still
    // reported, so that the user can see and forget it.
    QMap<QString, MCPClientPermissions> allClientPermissions() const;
    std::optional<MCPClientPermissions> permissions(const MCPClientIdentity &identity) const;
    void setAccessLevel(MCPClientAccessLevel level, const MCPClientIdentity &identity);
    void forgetClient(const MCPClientIdentity &identity);
    // Removes a record by its raw key (also one that does not parse).
    void forgetRecord(const QString &rowIdentifier);

    // The client's level, recording it first when it is new: token clients start Enabled,
    // signing-identity clients Disabled. A stored name follows the client's current name.
    MCPClientAccessLevel admitClient(const MCPClientIdentity &identity);

private:
    void persist(); // under m_mutex
    void load();

    Logger m_log;
    bool m_tier2AutoApproveForTesting = false;
    UserDefaults *m_defaults = nullptr;
    // Writes from other threads are queued to this main-thread object; they are dropped with it.
    std::unique_ptr<QObject> m_writer;
    mutable QMutex m_mutex;
    QMap<QString, MCPClientPermissions> m_records;
};

} // namespace orvella::core
