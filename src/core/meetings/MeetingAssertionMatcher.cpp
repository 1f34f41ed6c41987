/*
 * Reads the meeting application table from the program's resources on first use and uses it to
 * turn power assertions into meetings. `matches` picks the table rows for the chosen applications,
 * and `contexts` compares assertions with those rows and then confirms the owning process by its
 * identity. The table is constant once loaded, so the static methods share it without further
 * locking.
 */
#include "core/meetings/MeetingAssertionMatcher.h"

#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

// Resources of a static library are linked only when referenced.
static void initMeetingResources() { Q_INIT_RESOURCE(orvella_meetings_resources); }

namespace orvella::core {

namespace {

// The parsed table. `bundleByCatalogID` leads from the identifier callers choose by to the bundle
// identifier that the rows and installations carry.
struct Table
{
    QList<MeetingAssertionMatcher::Match> rows;
    QList<VendorInstallation> installations;
    QHash<QString, QString> bundleByCatalogID;
};

// Builds a requirement that ties the code to its bundle identifier and, through the leaf
// certificate's organisational unit, to the vendor's team. The values go between quotes without
// escaping, so callers pass only pairs found in the table.
QString requirementText(const QString &bundleIdentifier, const QString &teamIdentifier)
{
    return QStringLiteral("identifier \"") + bundleIdentifier
           + QStringLiteral("\" and anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and "
                            "certificate leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"")
           + teamIdentifier + QStringLiteral("\"");
}

// A value that is missing or not an array gives an empty list.
QStringList strings(const QJsonValue &value)
{
    QStringList result;
    for (const auto &item : value.toArray())
        result.append(item.toString());
    return result;
}

// The table ships inside the program; a damaged table is a build fault, so it fails loudly.
Table loadTable()
{
    initMeetingResources();
    QFile file(QStringLiteral(":/orvella/meetings/meeting-applications.json"));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("The meeting application table is missing");
    const auto root = QJsonDocument::fromJson(file.readAll()).object();
    Table table;
    QHash<QString, QString> teamByBundle;
    // Applications come first because each assertion row names only a bundle and takes its team
    // from the map filled here.
    for (const auto &value : root.value(QStringLiteral("applications")).toArray()) {
        const auto app = value.toObject();
        VendorInstallation installation{app.value(QStringLiteral("bundleIdentifier")).toString(),
                                        app.value(QStringLiteral("teamIdentifier")).toString(),
                                        strings(app.value(QStringLiteral("installLocations"))),
                                        strings(app.value(QStringLiteral("flatpakApplicationIds")))};
        table.bundleByCatalogID.insert(app.value(QStringLiteral("catalogIdentifier")).toString(), installation.bundleIdentifier);
        teamByBundle.insert(installation.bundleIdentifier, installation.teamIdentifier);
        table.installations.append(installation);
    }
    for (const auto &value : root.value(QStringLiteral("assertions")).toArray()) {
        const auto row = value.toObject();
        const auto bundle = row.value(QStringLiteral("bundleIdentifier")).toString();
        // Without this check the lookup below would yield an empty team, and the row would carry a
        // requirement for no vendor.
        if (!teamByBundle.contains(bundle))
            qFatal("The meeting application table names an unknown application");
        const auto team = teamByBundle.value(bundle);
        table.rows.append({bundle, team, row.value(QStringLiteral("assertionType")).toString(),
                           row.value(QStringLiteral("name")).toString(), requirementText(bundle, team)});
    }
    return table;
}

const Table &sharedTable()
{
    // A function-local static is initialised once even when several threads arrive together, and
    // the references handed out stay valid while the program runs.
    static const Table table = loadTable();
    return table;
}

} // namespace

const QList<MeetingAssertionMatcher::Match> &MeetingAssertionMatcher::table() { return sharedTable().rows; }

const QList<VendorInstallation> &MeetingAssertionMatcher::installations() { return sharedTable().installations; }

// Collecting bundles in a set first means that repeated identifiers do not repeat rows. The second
// loop walks the table, so the order of `catalogIDs` has no effect on the result.
QList<MeetingAssertionMatcher::Match> MeetingAssertionMatcher::matches(const QStringList &catalogIDs)
{
    QSet<QString> bundles;
    for (const auto &id : catalogIDs) {
        const auto bundle = sharedTable().bundleByCatalogID.value(id);
        if (!bundle.isEmpty())
            bundles.insert(bundle);
    }
    QList<Match> result;
    for (const auto &row : table())
        if (bundles.contains(row.bundleIdentifier))
            result.append(row);
    return result;
}

// Each assertion passes three steps: its type and name must equal a row's, its process must have
// an identity, and that identity must agree with the row. An assertion that fails a step is
// skipped without an error.
QList<MeetingContext> MeetingAssertionMatcher::contexts(const QList<ProcessPowerAssertion> &assertions, const QList<Match> &matches,
                                                        const ProcessIdentityForProcess &processIdentityForProcess,
                                                        CancellationToken token)
{
    QSet<qint32> lookedUp;
    QHash<qint32, ProcessIdentity> identities;
    QList<MeetingContext> result;
    for (const auto &assertion : assertions) {
        token.checkCancellation();
        QList<const Match *> candidates;
        for (const auto &row : matches)
            if (row.assertionType == assertion.assertionType && row.name == assertion.name)
                candidates.append(&row);
        // Comes before the identity lookup so that processes with unrelated assertions are not
        // looked up. Without a unique identifier the call could not be named.
        if (!assertion.globalUniqueID || candidates.isEmpty())
            continue;
        // Kept apart from `identities` so that a process found to have no identity is not asked
        // about again for its next assertion.
        if (!lookedUp.contains(assertion.processIdentifier)) {
            lookedUp.insert(assertion.processIdentifier);
            if (auto identity = processIdentityForProcess(assertion.processIdentifier))
                identities.insert(assertion.processIdentifier, *identity);
        }
        const auto identity = identities.constFind(assertion.processIdentifier);
        if (identity == identities.constEnd())
            continue;
        for (const auto *row : candidates) {
            // Type and name do not tell who holds the assertion, so both the bundle and the team
            // of the process have to agree.
            if (row->bundleIdentifier != identity->bundleIdentifier || row->teamIdentifier != identity->teamIdentifier)
                continue;
            // Bundle "com.example.app" with call identifier "42" gives "com.example.app:42".
            MeetingContext context{row->bundleIdentifier + QLatin1Char(':') + *assertion.globalUniqueID};
            // Several assertions held for the same call share the identifier and count as one
            // meeting.
            if (!result.contains(context))
                result.append(context);
            // The context depends only on bundle and call identifier, so a further matching row
            // would give the same one.
            break;
        }
    }
    return result;
}

// Answers only for a pair listed in the table, with the same text its rows carry; a known bundle
// with another team gives none.
std::optional<QString> MeetingAssertionMatcher::signingRequirement(const QString &bundleIdentifier, const QString &teamIdentifier)
{
    for (const auto &installation : installations())
        if (installation.bundleIdentifier == bundleIdentifier && installation.teamIdentifier == teamIdentifier)
            return requirementText(bundleIdentifier, teamIdentifier);
    return std::nullopt;
}

// Compares the bundle alone, so true says nothing about the team that signed it.
bool MeetingAssertionMatcher::supports(const QString &bundleIdentifier)
{
    for (const auto &installation : installations())
        if (installation.bundleIdentifier == bundleIdentifier)
            return true;
    return false;
}

} // namespace orvella::core
