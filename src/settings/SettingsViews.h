#pragma once

#include "settings/SettingsView.h"

namespace orvella {

struct LibraryViewFactories;
class SettingsAppState;

// Sets the library window's settings factories: the category list in the content column and
// the settings view (with the window's update controller) in the detail column.
void installSettingsViews(LibraryViewFactories &factories, SettingsAppState *appState, SettingsView::TabFactories tabs = {});

} // namespace orvella
