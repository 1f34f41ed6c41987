#pragma once

#include "platform/OrvellaError.h"
#include "platform/TaskHandle.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>
#include <utility>

namespace orvella {

// The power assertions (inhibitor locks) that every process holds, as one read returns them:
// process identifier (a number) to a list of assertion maps with the keys "AssertType",
// "AssertName" and "GlobalUniqueID". The entries keep the order of the read. Values are not
// trusted: whoever parses a snapshot checks every type.
struct PowerAssertionSnapshot
{
    QList<std::pair<QVariant, QVariant>> processes;
};

// A snapshot could not be read or is too large to process. Only logged.
class ProcessPowerAssertionReadError : public OrvellaError
{
public:
    enum class Case { nativeReadFailed, maximumAssertionCountExceeded, missingSnapshot };

    static ProcessPowerAssertionReadError nativeReadFailed(qint32 status)
    {
        return {Case::nativeReadFailed, QStringLiteral("ListInhibitors failed with status ") + QString::number(status), status};
    }
    static ProcessPowerAssertionReadError maximumAssertionCountExceeded(int maximum)
    {
        return {Case::maximumAssertionCountExceeded,
                QStringLiteral("Power assertion snapshot exceeded the ") + QString::number(maximum)
                    + QStringLiteral("-assertion processing limit"),
                maximum};
    }
    static ProcessPowerAssertionReadError missingSnapshot()
    {
        return {Case::missingSnapshot, QStringLiteral("ListInhibitors returned no snapshot"), 0};
    }

    Case errorCase() const { return m_case; }
    // The status of a failed read, or the maximum of an oversized snapshot.
    qint64 value() const { return m_value; }

private:
    ProcessPowerAssertionReadError(Case errorCase, QString description, qint64 value)
        : OrvellaError(std::move(description))
        , m_case(errorCase)
        , m_value(value)
    {
    }

    Case m_case;
    qint64 m_value;
};

// Reads the current assertions of every process. Called off the main thread; thread-safe.
class PowerAssertionSnapshotReading
{
public:
    virtual ~PowerAssertionSnapshotReading() = default;
    // Throws ProcessPowerAssertionReadError, or CancellationError once `token` is cancelled.
    virtual PowerAssertionSnapshot readSnapshot(CancellationToken token) = 0;
};

// The verified identity of a running process: its application and the vendor that ships it.
struct ProcessIdentity
{
    QString bundleIdentifier;
    QString teamIdentifier;

    friend bool operator==(const ProcessIdentity &, const ProcessIdentity &) = default;
};

// Where a vendor installs an application. A process counts as that application only when its
// executable is part of one of these installations.
struct VendorInstallation
{
    QString bundleIdentifier;
    QString teamIdentifier;
    // Folders of the vendor's own packages ("/opt/zoom").
    QStringList installLocations;
    // Flatpak application identifiers under which the vendor's application is published.
    QStringList flatpakApplicationIds;
};

// Establishes which application a process is. Called off the main thread; thread-safe.
class ProcessCodeIdentityReading
{
public:
    virtual ~ProcessCodeIdentityReading() = default;
    // The identity of the process, or none when it cannot be proved.
    virtual std::optional<ProcessIdentity> identity(qint32 processIdentifier) = 0;
};

} // namespace orvella
