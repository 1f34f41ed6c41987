#pragma once

#include <QString>

namespace orvella::core {

// Writes the recovery key as a text file that only its owner can read (mode 0600). The file
// is written beside the destination and renamed over it, so a reader never sees half a key
// and the text never exists under looser permissions. A symbolic link at the destination is
// replaced, not followed.
class RecoveryPhraseFileWriter
{
public:
    // Throws OrvellaError when the file cannot be written.
    static void write(const QString &text, const QString &path);
};

} // namespace orvella::core
