#pragma once

#include <QString>

namespace orvella::core {

// Facts about this computer that decide which transcription model suits it.
struct Device
{
    // The processor's name as the kernel reports it ("" when unknown).
    static QString chipName();
    // Installed memory in whole gigabytes (rounded to the nearest).
    static int physicalMemoryGB();
};

} // namespace orvella::core
