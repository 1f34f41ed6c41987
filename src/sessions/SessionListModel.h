#pragma once

#include "core/library/CompactSessionRowPresentation.h"
#include "core/library/LibrarySession.h"
#include "core/timeline/SessionSpeakerRegistry.h"

#include <QAbstractListModel>
#include <QPointer>

#include <optional>

namespace orvella {

namespace core {
class LibraryViewModel;
} // namespace core

// The session list's rows: the library model's filtered and sorted sessions, one row each,
// identified by the session's identifier. Each row's presentation is formatted when it is read;
// the speakers come from the viewer's registry while it belongs to the row's session, else from
// the session's stored labels as the library names them.
class SessionListModel : public QAbstractListModel
{
    Q_OBJECT
public:
    enum Role {
        SessionIdRole = Qt::UserRole + 1,
        IsPrimaryRole,
        IsBulkSelectedRole,
        // "Ctrl+3" while Ctrl is held for the first nine rows and the row is not being edited;
        // empty otherwise.
        ShortcutHintRole,
        SpeakerTextRole,
    };

    explicit SessionListModel(core::LibraryViewModel *model, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    const core::LibrarySession &session(int row) const { return m_rows.at(row); }
    std::optional<int> rowOf(const QString &sessionId) const;
    QModelIndex indexOf(const QString &sessionId) const;

    core::CompactSessionRowPresentation presentation(int row) const;
    // The presentation's speakers, or "Speakers" when it names nobody.
    QString speakerDisplayText(int row) const;
    // Speakers, both details, the status labels and "Primary", joined by ", ".
    QString accessibilityValue(int row) const;
    // 1...9 for the first nine rows.
    std::optional<int> shortcutIndex(int row) const;

    void setCommandHints(bool held);
    bool commandHints() const { return m_commandHints; }
    void setSpeakerRegistry(const std::optional<core::SessionSpeakerRegistry> &registry);
    // The row being renamed shows no hint.
    void setEditingSessionId(const std::optional<QString> &sessionId);

    static QString statusAccessibilityLabel(core::CompactSessionRowStatus status);

private:
    void reloadRows();
    void refreshAllRows();

    QPointer<core::LibraryViewModel> m_model;
    QList<core::LibrarySession> m_rows;
    bool m_commandHints = false;
    std::optional<core::SessionSpeakerRegistry> m_registry;
    std::optional<QString> m_editingSessionId;
};

} // namespace orvella
