#pragma once

#include <QKeyCombination>
#include <QObject>
#include <QString>

namespace orvella {

// The desktop's side of system-wide keyboard shortcuts: grabbing one key combination so that it
// reaches this application whichever application is in front. Main thread.
class GlobalShortcutBackend : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~GlobalShortcutBackend() override = default;

    // False where the desktop offers no system-wide shortcuts; `unavailableReason()` says why.
    virtual bool isAvailable() const = 0;
    virtual QString unavailableReason() const = 0;

    // False when the combination cannot be grabbed (taken by another application, or a key
    // this keyboard does not have).
    virtual bool grab(QKeyCombination combination) = 0;
    virtual void ungrab(QKeyCombination combination) = 0;

signals:
    // A grabbed combination was released (key up).
    void released(QKeyCombination combination);
};

} // namespace orvella
