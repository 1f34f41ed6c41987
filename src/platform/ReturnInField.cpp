/*
 * Swallows presses of Return and Enter in a line edit with an event filter, before the field
 * itself handles them.
 */
#include "platform/ReturnInField.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>

namespace orvella {

namespace {

class ReturnKeeper final : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        const auto *key = static_cast<QKeyEvent *>(event);
        return key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    }
};

} // namespace

void keepReturnInField(QLineEdit *field)
{
    if (!field)
        return;
    // The field is the filter's parent, so the filter is deleted along with it.
    field->installEventFilter(new ReturnKeeper(field));
}

} // namespace orvella
