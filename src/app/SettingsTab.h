#pragma once

// The settings categories live with the settings views.
#include "settings/SettingsTab.h"
