#pragma once

class QLineEdit;

namespace orvella {

// A line edit passes Return up to its dialog, which presses the default button: in a sheet
// of several fields that saves or closes the sheet while the user is still typing. After this
// call Return and Enter in the field do nothing at all.
void keepReturnInField(QLineEdit *field);

} // namespace orvella
