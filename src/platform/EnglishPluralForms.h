#pragma once

namespace orvella {

// Installs the English forms of the counted texts ("1 speaker", "2 speakers"). The texts in
// the code are English plurals, and Qt shows a counted text as it stands unless a translation
// gives its forms, so English needs one of its own. Installed before any translation of the
// interface language, which then takes precedence. Once per process; false when the
// translation could not be loaded.
bool installEnglishPluralForms();

} // namespace orvella
