/*
 * Carries lists of running work from views up to a window without tying the two together. A
 * changed list makes its publisher climb the parent chain to a collector, which announces the
 * change later from the event loop. Whoever hears that calls gather(), which walks the widget tree
 * afresh and joins the lists, so the result is the state at the time of the walk.
 */
#include "library/LibraryActivityPublisher.h"

#include <QWidget>

namespace orvella {

LibraryActivityPublisher::LibraryActivityPublisher(QWidget *view)
    : QObject(view)
{
}

LibraryActivityPublisher::~LibraryActivityPublisher()
{
    if (!m_activities.isEmpty())
        notifyCollector();
}

void LibraryActivityPublisher::setActivities(const QList<core::LibraryActivity> &activities)
{
    if (activities == m_activities)
        return;
    // Stored before both notices, so a slot that reads activities() at once gets the new list.
    m_activities = activities;
    emit activitiesChanged();
    notifyCollector();
}

void LibraryActivityPublisher::notifyCollector()
{
    // The collector is looked up at each change: the view may have moved into the column after
    // this publisher was made.
    if (LibraryActivityCollector *collector = LibraryActivityCollector::of(parent()))
        collector->notifyChanged();
}

QList<core::LibraryActivity> LibraryActivityPublisher::gather(const QObject *root)
{
    QList<core::LibraryActivity> activities;
    if (!root)
        return activities;
    // Depth first, each object before its children, children in their order.
    for (QObject *child : root->children()) {
        if (auto *publisher = qobject_cast<LibraryActivityPublisher *>(child))
            activities += publisher->activities();
        activities += gather(child);
    }
    return activities;
}

LibraryActivityCollector::LibraryActivityCollector(QWidget *root)
    : QObject(root)
{
    setObjectName(QStringLiteral("library-activity-collector"));
}

LibraryActivityCollector *LibraryActivityCollector::of(const QObject *object)
{
    // A collector is a child of the widget it marks, so the climb looks among the direct children
    // of each object on the way.
    for (const QObject *current = object; current; current = current->parent()) {
        for (QObject *child : current->children()) {
            if (auto *collector = qobject_cast<LibraryActivityCollector *>(child))
                return collector;
        }
    }
    return nullptr;
}

void LibraryActivityCollector::notifyChanged()
{
    if (m_pending)
        return;
    m_pending = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the signal, so a change made by a slot during it queues another
            // announcement.
            m_pending = false;
            emit changed();
        },
        Qt::QueuedConnection);
}

QList<core::LibraryActivity> LibraryActivityCollector::gather() const { return LibraryActivityPublisher::gather(parent()); }

} // namespace orvella
