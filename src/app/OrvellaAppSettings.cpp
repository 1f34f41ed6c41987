// The settings mode of the library window: its category list and settings view over the
// application state, the delegate's login item and the user defaults.
#include "app/OrvellaApp.h"

#include "app/AppDelegate.h"
#include "app/AppStateSettingsModel.h"
#include "settings/SettingsViews.h"

namespace orvella {

void OrvellaApp::installSettingsViews()
{
    AppStateSettingsModel::Environment environment;
    environment.delegate = m_delegate;
    environment.defaults = m_env.defaults;
    auto *model = new AppStateSettingsModel(m_appState.get(), std::move(environment), this);
    // Output, Models and AI Apps come with their own subsystems; until then they show a notice.
    ::orvella::installSettingsViews(m_libraryViewFactories, model);
}

} // namespace orvella
