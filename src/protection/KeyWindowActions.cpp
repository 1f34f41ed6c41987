/*
 * Ties a button to Return and Enter, or to Escape, through shortcuts owned by the scope widget,
 * and tags it with a property.
 */
#include "protection/KeyWindowActions.h"

#include <QPushButton>
#include <QShortcut>

namespace orvella::keywindow {

namespace {

void bind(QPushButton *button, QWidget *scope, const QKeySequence &key)
{
    auto *shortcut = new QShortcut(key, scope);
    // The keys work while focus is in the scope or its children; a hidden or disabled button
    // ignores them.
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    QObject::connect(shortcut, &QShortcut::activated, button, [button] {
        if (button->isEnabled() && button->isVisible())
            button->click();
    });
}

} // namespace

void makeDefaultAction(QPushButton *button, QWidget *scope)
{
    button->setDefault(true);
    button->setProperty("defaultAction", true);
    bind(button, scope, QKeySequence(Qt::Key_Return));
    bind(button, scope, QKeySequence(Qt::Key_Enter));
}

void makeCancelAction(QPushButton *button, QWidget *scope)
{
    button->setProperty("cancelAction", true);
    bind(button, scope, QKeySequence(Qt::Key_Escape));
}

} // namespace orvella::keywindow
