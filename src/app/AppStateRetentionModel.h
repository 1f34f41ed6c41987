#pragma once

#include "settings/RetentionAppState.h"

#include <QPointer>

namespace orvella {

class AppDelegate;
class AppState;

// The Output tab's view of the application: the state's open library and interface locale,
// and the delegate's transcript cleanup.
class AppStateRetentionModel final : public RetentionAppState
{
    Q_OBJECT
public:
    AppStateRetentionModel(AppState *appState, AppDelegate *delegate, QObject *parent = nullptr);

    bool libraryIsReady() const override;
    std::shared_ptr<core::SessionIndex> sessionIndex() const override;
    core::RetentionService::SessionRecordsProvider sessionRecordsProvider() const override;
    QString sessionsDirectory() const override;
    core::ConfigurationManager &configurationStore() const override;
    QCoro::Task<> runTranscriptCleanup() override;
    QLocale currentLocale() const override;

private:
    QPointer<AppState> m_appState;
    QPointer<AppDelegate> m_delegate;
};

} // namespace orvella
