// The settings mode of the library window: its category list and settings view over the
// application state, the delegate's login item and the user defaults.
#include "app/OrvellaApp.h"

#include "agents/PrivacyTab.h"
#include "app/AppDelegate.h"
#include "agents/AgentApplications.h"
#include "app/AppStateAgentSetup.h"
#include "app/AppStateAgentsModel.h"
#include "app/AppStateModelsTabModel.h"
#include "app/AppStateRetentionModel.h"
#include "app/AppStateSettingsModel.h"
#include "os/SystemProcessRunner.h"
#include "settings/ModelsTab.h"
#include "settings/RetentionTab.h"
#include "settings/SettingsViews.h"

namespace orvella {

void OrvellaApp::installSettingsViews()
{
    AppStateSettingsModel::Environment environment;
    environment.delegate = m_delegate;
    environment.defaults = m_env.defaults;
    auto *model = new AppStateSettingsModel(m_appState.get(), std::move(environment), this);
    // What the "Connect an app" panel of the AI Apps category is built with.
    m_agentSetupAppState = new AppStateAgentSetup(
        m_appState.get(), AgentSetupEnvironment::production(AgentApplications::standard(std::make_shared<os::SystemProcessRunner>())),
        this);
    auto *agents = new AppStateAgentsModel(m_appState.get(), this);
    SettingsView::TabFactories tabs;
    tabs.models = modelsTabFactory(model, new AppStateModelsTabModel(m_appState.get(), this));
    auto *retention = new AppStateRetentionModel(m_appState.get(), m_delegate, this);
    QPointer<AppStateSettingsModel> settings(model);
    QPointer<AppStateRetentionModel> retentionState(retention);
    tabs.output = [settings, retentionState](SettingsEditor &editor) -> QWidget * {
        return new RetentionTab(settings, retentionState, &editor);
    };
    tabs.privacy = [agents = QPointer<AppStateAgentsModel>(agents), setup = QPointer<AgentSetupAppState>(m_agentSetupAppState)]() -> QWidget * {
        PrivacyTab::Environment environment;
        environment.agentSetup = setup.data();
        return new PrivacyTab(agents.data(), std::move(environment));
    };
    ::orvella::installSettingsViews(m_libraryViewFactories, model, std::move(tabs));
}

} // namespace orvella
