/*
 * Fills in the library window's two settings factories, which make the category list and the
 * detail view over one shared application state.
 */
#include "settings/SettingsViews.h"

#include "library/LibraryView.h"
#include "library/LibraryViewFactories.h"
#include "settings/SettingsAppState.h"
#include "settings/SettingsTabList.h"

#include <QPointer>

namespace orvella {

void installSettingsViews(LibraryViewFactories &factories, SettingsAppState *appState, SettingsView::TabFactories tabs)
{
    // The factories can run after the state is gone; the guarded pointer is then null and they
    // return no widget.
    QPointer<SettingsAppState> state(appState);
    factories.settingsCategories = [state](LibraryView &) -> QWidget * {
        return state ? new SettingsTabList(state) : nullptr;
    };
    factories.settingsDetail = [state, tabs](LibraryView &window) -> QWidget * {
        return state ? new SettingsView(state, window.updaterController(), tabs) : nullptr;
    };
}

} // namespace orvella
