/*
 * Declares a widget that waits for a key and switches from a waiting page to an arrived page,
 * driven by a model it points to weakly.
 */
#pragma once

#include "platform/EnvelopeMigrationServicing.h"
#include "protection/MasterCarriageWaitModel.h"

#include <QPointer>
#include <QWidget>

namespace orvella {

// Content of the "master-carriage-wait" window. `openWindow` opens a window by identifier
// (the recovery-restore window); "Continue" closes this view's window.
class MasterCarriageWaitView : public QWidget
{
    Q_OBJECT
public:
    using OpenWindow = std::function<void(const QString &identifier)>;

    // Makes its own model from the service, the callback and the clock.
    MasterCarriageWaitView(EnvelopeMigrationServicing *migrationService, std::function<void()> onMasterAvailable,
                           OpenWindow openWindow, Clock &clock = Clock::system(), QWidget *parent = nullptr);
    MasterCarriageWaitView(MasterCarriageWaitModel *model, OpenWindow openWindow, QWidget *parent = nullptr);
    ~MasterCarriageWaitView() override;

    MasterCarriageWaitModel *model() const { return m_model; }

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void rebuild();

    // Turns null by itself if the model is deleted first.
    QPointer<MasterCarriageWaitModel> m_model;
    OpenWindow m_openWindow;
    QWidget *m_content = nullptr;
    // The arrival state m_content was built for; rebuild() runs again once the model reports a
    // different one.
    bool m_builtArrived = false;
};

} // namespace orvella
