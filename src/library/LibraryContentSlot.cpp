#include "library/LibraryContentSlot.h"

#include <QVBoxLayout>

namespace orvella {

LibraryContentSlot::LibraryContentSlot(const QString &objectName, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(objectName);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

void LibraryContentSlot::show(const QString &key, const std::function<QWidget *()> &factory)
{
    if (m_key && *m_key == key)
        return;
    m_key = key;
    if (m_view) {
        // Out of the tree at once, deleted from the event loop: the old view may be the one
        // whose signal led here.
        m_view->hide();
        m_view->setParent(nullptr);
        m_view->deleteLater();
        m_view = nullptr;
    }
    if (factory) {
        m_view = factory();
        if (m_view)
            layout()->addWidget(m_view);
    }
    emit viewChanged();
}

} // namespace orvella
