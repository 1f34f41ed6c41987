#pragma once

#include "platform/KeyboardShortcuts.h"

#include <QList>
#include <QWidget>

class QLabel;

namespace orvella {

// The "Shortcuts" category: one recorder per global shortcut. The facility stores and applies
// what is recorded; the configuration is not involved.
class ShortcutsTab : public QWidget
{
    Q_OBJECT
public:
    // `names`: start listening, stop listening, new session, open library, in that order.
    // Without a facility, or where it cannot grab keys, the recorders are disabled and the
    // reason is shown.
    ShortcutsTab(KeyboardShortcuts *shortcuts, QList<KeyboardShortcutName> names, QWidget *parent = nullptr);

    // The label of a shortcut name without its colon ("Open Library"); empty for another name.
    static QString shortcutTitle(const QString &nameText);

private:
    QLabel *m_refusal;
};

} // namespace orvella
