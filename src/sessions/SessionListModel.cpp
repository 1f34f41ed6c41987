/*
 * Supplies the session list with rows copied from the library model and turns each record into
 * text and state values when a view asks. The constructor takes the first copy and reloadRows
 * replaces it when the filtered sessions change; changes of primary session, selection or speakers
 * only tell the views to read the same rows again. Views come in through data, which builds its
 * text through presentation. The setters push in state owned elsewhere and notify the views only
 * when the value really differs.
 */
#include "sessions/SessionListModel.h"

#include "core/library/LibraryViewModel.h"

#include <QCoreApplication>
#include <QKeySequence>

namespace orvella {

SessionListModel::SessionListModel(core::LibraryViewModel *model, QObject *parent)
    : QAbstractListModel(parent)
    , m_model(model)
{
    // Read without a null check, so the library model must exist here. Later methods test m_model,
    // a QPointer that turns null once the library model is destroyed.
    m_rows = model->filteredSessions();
    connect(model, &core::LibraryViewModel::filteredSessionsChanged, this, &SessionListModel::reloadRows);
    // These signals alter what rows show, not which rows there are, so no reset is needed and the
    // views keep selection and scroll position.
    for (auto signal : {&core::LibraryViewModel::primarySessionIdChanged, &core::LibraryViewModel::selectedSessionIdsChanged,
                        &core::LibraryViewModel::speakersChanged})
        connect(model, signal, this, &SessionListModel::refreshAllRows);
}

// A valid parent is itself a row, and the rows of a flat list have no children.
int SessionListModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(m_rows.size()); }

std::optional<int> SessionListModel::rowOf(const QString &sessionId) const
{
    for (int row = 0; row < m_rows.size(); ++row) {
        if (m_rows[row].id == sessionId)
            return row;
    }
    return std::nullopt;
}

QModelIndex SessionListModel::indexOf(const QString &sessionId) const
{
    const std::optional<int> row = rowOf(sessionId);
    return row ? index(*row) : QModelIndex();
}

core::CompactSessionRowPresentation SessionListModel::presentation(int row) const
{
    // The row must lie within the list, as at() does not tolerate other values; data checks this
    // before it calls here.
    const core::LibrarySession &session = m_rows.at(row);
    QStringList names;
    // With neither a matching registry nor a library model, names stays empty and the rest is
    // still formatted from the record.
    if (m_registry && m_registry->sessionID == session.id) {
        // The viewer's names, even none: its registry is newer than the stored labels.
        for (const core::SessionSpeakerRegistry::Person &person : m_registry->identifiedPeople())
            names.append(person.name);
    } else if (m_model) {
        for (const QString &label : session.speakerLabels)
            names.append(m_model->displayName(label));
    }
    const QLocale locale;
    return core::CompactSessionRowPresentation::make(session.title, session.startedAt, names, session.duration, session.isActive,
                                                     session.systemAudioCaptureIncomplete, session.transcriptionIncomplete,
                                                     locale, QTimeZone::systemTimeZone());
}

QString SessionListModel::speakerDisplayText(int row) const
{
    const QString text = presentation(row).speakerText;
    // The translation context is spelled out because these strings are filed under
    // CompactSessionRow, not under this class.
    return text.isEmpty() ? QCoreApplication::translate("CompactSessionRow", "Speakers", "Compact session row without attributed speakers")
                          : text;
}

QString SessionListModel::statusAccessibilityLabel(core::CompactSessionRowStatus status)
{
    switch (status) {
    case core::CompactSessionRowStatus::active:
        return QCoreApplication::translate("CompactSessionRow", "Recording", "Compact session row active status");
    case core::CompactSessionRowStatus::systemAudioCaptureIncomplete:
        return QCoreApplication::translate("CompactSessionRow", "System audio incomplete",
                                           "Compact session row incomplete system audio status");
    case core::CompactSessionRowStatus::transcriptionIncomplete:
        return QCoreApplication::translate("CompactSessionRow", "Transcription may be incomplete");
    }
    return {};
}

QString SessionListModel::accessibilityValue(int row) const
{
    const core::CompactSessionRowPresentation shown = presentation(row);
    // The order here is the order of the joined text. With nobody named, an active primary session
    // gives "Speakers", the two details, "Recording", "Primary".
    QStringList parts{speakerDisplayText(row), shown.primaryDetail, shown.secondaryDetail};
    for (core::CompactSessionRowStatus status : shown.statuses)
        parts.append(statusAccessibilityLabel(status));
    if (m_model && m_model->primarySessionId() == m_rows.at(row).id)
        parts.append(QCoreApplication::translate("CompactSessionRow", "Primary", "VoiceOver state for primary Library session"));
    return parts.join(QStringLiteral(", "));
}

std::optional<int> SessionListModel::shortcutIndex(int row) const
{
    // Row 0 gives 1 and row 8 gives 9; row 9 and negative rows give nothing.
    if (row >= 0 && row < 9)
        return row + 1;
    return std::nullopt;
}

QVariant SessionListModel::data(const QModelIndex &index, int role) const
{
    // The upper bound also turns away an index kept from before the list became shorter.
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const int row = index.row();
    const core::LibrarySession &session = m_rows.at(row);
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return presentation(row).titleText;
    case Qt::AccessibleDescriptionRole:
        return accessibilityValue(row);
    case SessionIdRole:
        return session.id;
    case IsPrimaryRole:
        return m_model && m_model->primarySessionId() == session.id;
    case IsBulkSelectedRole:
        return m_model && m_model->selectedSessionIds().contains(session.id);
    case ShortcutHintRole: {
        const std::optional<int> shortcut = shortcutIndex(row);
        // An empty m_editingSessionId equals no id, so outside a rename this last test hides
        // nothing.
        if (!shortcut || !m_commandHints || m_editingSessionId == session.id)
            return QString();
        // Qt's digit keys have consecutive codes: for row 2 the shortcut is 3, and Key_0 + 3 is
        // Key_3.
        return QKeySequence(Qt::CTRL | Qt::Key(Qt::Key_0 + *shortcut)).toString(QKeySequence::NativeText);
    }
    case SpeakerTextRole:
        return speakerDisplayText(row);
    default:
        return {};
    }
}

void SessionListModel::setCommandHints(bool held)
{
    if (held == m_commandHints)
        return;
    m_commandHints = held;
    refreshAllRows();
}

void SessionListModel::setSpeakerRegistry(const std::optional<core::SessionSpeakerRegistry> &registry)
{
    if (registry == m_registry)
        return;
    m_registry = registry;
    refreshAllRows();
}

void SessionListModel::setEditingSessionId(const std::optional<QString> &sessionId)
{
    if (sessionId == m_editingSessionId)
        return;
    // Both the row that leaves the edit and the one that enters it change their hint, hence the
    // refresh of all rows.
    m_editingSessionId = sessionId;
    refreshAllRows();
}

void SessionListModel::reloadRows()
{
    if (!m_model)
        return;
    const QList<core::LibrarySession> &rows = m_model->filteredSessions();
    bool sameOrder = rows.size() == m_rows.size();
    // Equal sizes are settled first, so one index serves both lists. Going from A, B, C to A, C, B
    // stops at index 1 and leads to a reset.
    for (qsizetype i = 0; sameOrder && i < rows.size(); ++i)
        sameOrder = rows[i].id == m_rows[i].id;
    if (sameOrder) {
        // The same rows with new records (a rename, a comment): the views keep their place.
        m_rows = rows;
        refreshAllRows();
        return;
    }
    beginResetModel();
    // The swap has to happen between the two reset calls, so that views drop their old indexes
    // before the row count changes.
    m_rows = rows;
    endResetModel();
}

void SessionListModel::refreshAllRows()
{
    // An empty list has no last row to name. Sending no role list means that every role may have
    // changed.
    if (!m_rows.isEmpty())
        emit dataChanged(index(0), index(int(m_rows.size()) - 1));
}

} // namespace orvella
