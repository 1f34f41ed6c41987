/*
 * Converts the library window's navigation state to and from compact JSON, and derives new states
 * from existing ones. On saving, restorationSnapshot() copies the lasting fields and encoded()
 * writes them, with each selected row as a prefixed string. On launch, restored() runs decode(),
 * copies the result into a fresh navigation and applies a route last, so the route wins over what
 * was stored. The operations on a navigation are const: they copy the current state, change the
 * copy and return it, so a caller has to keep the returned value. Only selectingPrimary() adds to
 * the back history, and goingBack() consumes it.
 */
#include "core/library/LibraryWorkspaceNavigation.h"

#include "core/library/SessionIdentifier.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace orvella::core {

namespace {

constexpr int snapshotVersion = 1;
// Stored data is the window's own, but it sits in a settings file: bound what is read back.
constexpr qsizetype maximumSnapshotBytes = 4 * 1024 * 1024;
// Limits the entries looked at, not those accepted, so invalid entries count towards it too.
constexpr int maximumSelectedItems = 100000;

// This is the stored form that selectionFromText() parses. The prefix is what tells the two kinds
// apart, so a change here needs the same change there, or rows saved earlier are dropped on
// reading.
QString selectionText(const LibraryWorkspaceSelection &selection)
{
    return selection.isSession() ? QStringLiteral("session:") + selection.sessionId()
                                 : QStringLiteral("speaker:") + selection.speakerId().toString(QUuid::WithoutBraces);
}

std::optional<LibraryWorkspaceSelection> selectionFromText(const QString &text)
{
    if (text.startsWith(QLatin1String("session:"))) {
        // Both prefixes are eight characters long, so mid(8) leaves just the identifier:
        // "session:abc" gives "abc".
        const QString id = text.mid(8);
        if (!SessionIdentifier::isValid(id))
            return std::nullopt;
        return LibraryWorkspaceSelection::session(id);
    }
    if (text.startsWith(QLatin1String("speaker:"))) {
        const QUuid id = QUuid::fromString(text.mid(8));
        // QUuid::fromString() returns a null UUID for malformed text, so this one check covers
        // both bad text and a stored null UUID.
        if (id.isNull())
            return std::nullopt;
        return LibraryWorkspaceSelection::speaker(id);
    }
    return std::nullopt;
}

std::optional<LibraryWorkspaceSelection> selectionFromJson(const QJsonValue &value)
{
    // A missing key yields an undefined value, which is not a string, so an absent selection and
    // one of the wrong type both read as none.
    return value.isString() ? selectionFromText(value.toString()) : std::nullopt;
}

LibrarySidebarItem itemFromJson(const QJsonValue &value, const LibrarySidebarItem &fallback)
{
    if (!value.isString())
        return fallback;
    return LibrarySidebarItem::fromIdentifier(value.toString()).value_or(fallback);
}

} // namespace

// ---- LibraryWorkspaceSelection ----

LibraryWorkspaceSelection LibraryWorkspaceSelection::session(QString sessionId)
{
    // The kind is set together with its own identifier while the other identifier keeps its empty
    // default. Equality compares both identifiers, so filling the unused one would make equal rows
    // differ.
    LibraryWorkspaceSelection selection;
    selection.m_kind = Kind::session;
    selection.m_sessionId = std::move(sessionId);
    return selection;
}

LibraryWorkspaceSelection LibraryWorkspaceSelection::speaker(QUuid speakerId)
{
    LibraryWorkspaceSelection selection;
    selection.m_kind = Kind::speaker;
    selection.m_speakerId = speakerId;
    return selection;
}

// ---- LibraryWorkspaceRestorationSnapshot ----

QByteArray LibraryWorkspaceRestorationSnapshot::encoded() const
{
    QJsonObject object;
    object.insert(QStringLiteral("version"), snapshotVersion);
    object.insert(QStringLiteral("sidebarItem"), sidebarItem.identifier());
    object.insert(QStringLiteral("lastLibraryItem"), lastLibraryItem.identifier());
    // An absent selection leaves its key out altogether, which decode() reads back as none.
    if (primarySelection)
        object.insert(QStringLiteral("primarySelection"), selectionText(*primarySelection));
    QStringList selected;
    selected.reserve(selectedItems.size());
    for (const auto &item : selectedItems)
        selected.append(selectionText(item));
    selected.sort(); // a set has no order; a stable one keeps equal navigations byte-equal
    object.insert(QStringLiteral("selectedItems"), QJsonArray::fromStringList(selected));
    if (anchorSelection)
        object.insert(QStringLiteral("anchorSelection"), selectionText(*anchorSelection));
    object.insert(QStringLiteral("showsInspector"), showsInspector);
    object.insert(QStringLiteral("visibleColumns"), QJsonObject{{QStringLiteral("sidebar"), visibleColumns.showsSidebar},
                                                                {QStringLiteral("content"), visibleColumns.showsContent},
                                                                {QStringLiteral("detail"), visibleColumns.showsDetail}});
    object.insert(QStringLiteral("transcriptFocused"), transcriptFocused);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<LibraryWorkspaceRestorationSnapshot> LibraryWorkspaceRestorationSnapshot::decode(const QByteArray &data)
{
    // The size is checked before parsing, so an oversized value costs no parsing work.
    if (data.isEmpty() || data.size() > maximumSnapshotBytes)
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    // A missing or non-numeric version becomes -1 and fails the comparison like any other foreign
    // version. The whole snapshot is then refused, unlike a bad single entry further down, which
    // is only skipped or replaced by its default.
    if (object.value(QStringLiteral("version")).toInt(-1) != snapshotVersion)
        return std::nullopt;

    LibraryWorkspaceRestorationSnapshot snapshot;
    snapshot.sidebarItem = itemFromJson(object.value(QStringLiteral("sidebarItem")), LibrarySidebarItem());
    // The item to return to from the settings is never the settings item itself.
    snapshot.lastLibraryItem = itemFromJson(object.value(QStringLiteral("lastLibraryItem")), LibrarySidebarItem());
    if (snapshot.lastLibraryItem.isSettings())
        snapshot.lastLibraryItem = LibrarySidebarItem();
    snapshot.primarySelection = selectionFromJson(object.value(QStringLiteral("primarySelection")));
    // A missing or mistyped value gives an empty array, hence an empty selection. Repeated entries
    // merge in the set.
    const QJsonArray selected = object.value(QStringLiteral("selectedItems")).toArray();
    for (qsizetype i = 0; i < std::min<qsizetype>(selected.size(), maximumSelectedItems); ++i) {
        if (const auto item = selectionFromJson(selected.at(i)))
            snapshot.selectedItems.insert(*item);
    }
    snapshot.anchorSelection = selectionFromJson(object.value(QStringLiteral("anchorSelection")));
    // The fallbacks here and below equal the struct's member defaults, so a missing flag reads as
    // it would in a fresh snapshot.
    snapshot.showsInspector = object.value(QStringLiteral("showsInspector")).toBool(true);
    const QJsonObject columns = object.value(QStringLiteral("visibleColumns")).toObject();
    snapshot.visibleColumns.showsSidebar = columns.value(QStringLiteral("sidebar")).toBool(true);
    snapshot.visibleColumns.showsContent = columns.value(QStringLiteral("content")).toBool(true);
    snapshot.visibleColumns.showsDetail = columns.value(QStringLiteral("detail")).toBool(true);
    snapshot.transcriptFocused = object.value(QStringLiteral("transcriptFocused")).toBool(false);
    return snapshot;
}

// ---- LibraryWorkspaceNavigation ----

void LibraryWorkspaceNavigation::assignFields(const LibraryWorkspaceNavigation &other)
{
    // Copies everything but m_history. A new field has to be added here as well as in operator==,
    // or going back would silently reset it to its default. The search texts are included, so a
    // step back also brings back the earlier search.
    sidebarItem = other.sidebarItem;
    lastLibraryItem = other.lastLibraryItem;
    primarySelection = other.primarySelection;
    selectedItems = other.selectedItems;
    anchorSelection = other.anchorSelection;
    showsInspector = other.showsInspector;
    visibleColumns = other.visibleColumns;
    transcriptFocused = other.transcriptFocused;
    searchQuery = other.searchQuery;
    transcriptQuery = other.transcriptQuery;
}

LibraryWorkspaceNavigation LibraryWorkspaceNavigation::applying(const LibraryWorkspaceRoute &route) const
{
    LibraryWorkspaceNavigation next = *this;
    switch (route.kind()) {
    case LibraryWorkspaceRoute::Kind::Settings:
        // Only the sidebar item changes. lastLibraryItem is not refreshed here, so it must already
        // name the item that exitingSettings() should return to.
        next.sidebarItem = LibrarySidebarItem::settings();
        return next;
    case LibraryWorkspaceRoute::Kind::Sessions:
        break;
    }
    next.sidebarItem = LibrarySidebarItem::smartView(LibrarySection::sessions, LibrarySmartViewKind::all);
    next.lastLibraryItem = next.sidebarItem;
    // The old selection, search text and history go even when the route lists no session or only
    // invalid identifiers; nothing is selected then.
    next.selectedItems.clear();
    next.primarySelection.reset();
    for (const QString &id : route.sessionIds()) {
        // Invalid identifiers are skipped before the primary row is chosen, so the first valid one
        // becomes primary. For a list of one invalid identifier, then A, B and A again, the
        // primary row is A and the selected set is A and B.
        if (!SessionIdentifier::isValid(id))
            continue;
        const auto selection = LibraryWorkspaceSelection::session(id);
        if (!next.primarySelection)
            next.primarySelection = selection;
        next.selectedItems.insert(selection);
    }
    next.anchorSelection = next.primarySelection;
    // Only the library search is cleared, as it could hide the routed sessions; transcriptQuery
    // stays as it was.
    next.searchQuery.clear();
    next.m_history.clear();
    return next;
}

LibraryWorkspaceNavigation LibraryWorkspaceNavigation::selectingPrimary(const LibraryWorkspaceSelection &selection) const
{
    LibraryWorkspaceNavigation next = *this;
    // The step is built without its own history. A plain copy of this navigation would nest the
    // whole history inside each entry, and the nesting would grow with every selection.
    LibraryWorkspaceNavigation step;
    step.assignFields(*this);
    next.m_history.push_back(std::move(step));
    // Drops the oldest entries from the front. With 16 steps stored, the push makes 17 and the
    // range covers just the first.
    if (next.m_history.size() > size_t(maximumHistoryDepth))
        next.m_history.erase(next.m_history.begin(), next.m_history.end() - maximumHistoryDepth);

    const LibrarySection section = selection.isSession() ? LibrarySection::sessions : LibrarySection::speakers;
    // A sidebar item already in the right section is kept, so selecting a row does not throw the
    // user out of the folder or view being browsed. Opening a session from the speakers section
    // does switch the sidebar.
    if (sidebarItem.section() != section)
        next.sidebarItem = LibrarySidebarItem::smartView(section, LibrarySmartViewKind::all);
    next.lastLibraryItem = next.sidebarItem;
    next.primarySelection = selection;
    next.selectedItems = {selection};
    next.anchorSelection = selection;
    return next;
}

LibraryWorkspaceNavigation LibraryWorkspaceNavigation::exitingSettings() const
{
    LibraryWorkspaceNavigation next = *this;
    // lastLibraryItem is a public field and may itself hold the settings item. The default item is
    // used then, since otherwise the result would still be in the settings.
    if (next.sidebarItem.isSettings())
        next.sidebarItem = next.lastLibraryItem.isSettings() ? LibrarySidebarItem() : next.lastLibraryItem;
    return next;
}

LibraryWorkspaceNavigation LibraryWorkspaceNavigation::goingBack() const
{
    if (m_history.empty())
        return *this;
    // Stored steps carry no history, so the remaining entries are handed to the restored one. With
    // history A, B and current state C, the first call gives B with history A, the second gives A
    // with none. C is not recorded anywhere, so there is no way forward again.
    LibraryWorkspaceNavigation previous = m_history.back();
    previous.m_history.assign(m_history.begin(), m_history.end() - 1);
    return previous;
}

LibraryWorkspaceRestorationSnapshot LibraryWorkspaceNavigation::restorationSnapshot() const
{
    // Both search texts and the back history are left out, so a restored navigation starts without
    // them.
    LibraryWorkspaceRestorationSnapshot snapshot;
    snapshot.sidebarItem = sidebarItem;
    snapshot.lastLibraryItem = lastLibraryItem;
    snapshot.primarySelection = primarySelection;
    snapshot.selectedItems = selectedItems;
    snapshot.anchorSelection = anchorSelection;
    snapshot.showsInspector = showsInspector;
    snapshot.visibleColumns = visibleColumns;
    snapshot.transcriptFocused = transcriptFocused;
    return snapshot;
}

LibraryWorkspaceNavigation LibraryWorkspaceNavigation::restored(const QByteArray &data,
                                                                const std::optional<LibraryWorkspaceRoute> &route)
{
    // Data that cannot be decoded leaves this default navigation in place, and a route still
    // applies to it.
    LibraryWorkspaceNavigation navigation;
    if (const auto snapshot = LibraryWorkspaceRestorationSnapshot::decode(data)) {
        navigation.sidebarItem = snapshot->sidebarItem;
        navigation.lastLibraryItem = snapshot->lastLibraryItem;
        navigation.primarySelection = snapshot->primarySelection;
        navigation.selectedItems = snapshot->selectedItems;
        navigation.anchorSelection = snapshot->anchorSelection;
        navigation.showsInspector = snapshot->showsInspector;
        navigation.visibleColumns = snapshot->visibleColumns;
        navigation.transcriptFocused = snapshot->transcriptFocused;
        // A primary row is always among the selected rows.
        if (navigation.primarySelection)
            navigation.selectedItems.insert(*navigation.primarySelection);
    }
    // Applied after the stored fields, a sessions route replaces the stored sidebar item and
    // selection but keeps the inspector, column and transcript focus settings.
    return route ? navigation.applying(*route) : navigation;
}

bool operator==(const LibraryWorkspaceNavigation &a, const LibraryWorkspaceNavigation &b)
{
    // Comparing m_history calls this operator again for each entry. It ends one level down,
    // because entries are stored with an empty history.
    return a.sidebarItem == b.sidebarItem && a.lastLibraryItem == b.lastLibraryItem
        && a.primarySelection == b.primarySelection && a.selectedItems == b.selectedItems
        && a.anchorSelection == b.anchorSelection && a.showsInspector == b.showsInspector
        && a.visibleColumns == b.visibleColumns && a.transcriptFocused == b.transcriptFocused
        && a.searchQuery == b.searchQuery && a.transcriptQuery == b.transcriptQuery && a.m_history == b.m_history;
}

} // namespace orvella::core
