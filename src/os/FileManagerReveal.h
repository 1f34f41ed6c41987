#pragma once

#include <QString>

namespace orvella::os {

// Shows the file or folder selected in the desktop's file manager (the FileManager1 D-Bus
// service); where no file manager offers it, opens the folder that holds it.
void revealInFileManager(const QString &path);

} // namespace orvella::os
