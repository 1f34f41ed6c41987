#pragma once

#include "core/library/LibraryActivity.h"

#include <QList>
#include <QObject>

class QWidget;

namespace orvella {

// How a view inside the library window's detail column reports its running work (loading a
// session, its audio, a speaker's history) to the window's activity footer. The view makes one
// as its child and sets its list whenever it changes; the window gathers the lists of every
// publisher in its detail column, in the order the views sit in the widget tree, and notices
// when a publisher changes or goes away.
class LibraryActivityPublisher : public QObject
{
    Q_OBJECT
public:
    explicit LibraryActivityPublisher(QWidget *view);
    ~LibraryActivityPublisher() override;

    const QList<core::LibraryActivity> &activities() const { return m_activities; }
    void setActivities(const QList<core::LibraryActivity> &activities);

    // The activities of every publisher below `root` (itself included), in tree order.
    static QList<core::LibraryActivity> gather(const QObject *root);

Q_SIGNALS:
    void activitiesChanged();

private:
    void notifyCollector();
    QList<core::LibraryActivity> m_activities;
};

// Marks the widget whose publishers a window gathers; the window connects to `changed`.
class LibraryActivityCollector : public QObject
{
    Q_OBJECT
public:
    explicit LibraryActivityCollector(QWidget *root);

    // The collector of the nearest marked ancestor of `object`, or null.
    static LibraryActivityCollector *of(const QObject *object);

    QList<core::LibraryActivity> gather() const;
    // Announces `changed` once, from the event loop: publishers change while views are being
    // built or torn down, when the tree must not be walked.
    void notifyChanged();

Q_SIGNALS:
    void changed();

private:
    bool m_pending = false;
};

} // namespace orvella
