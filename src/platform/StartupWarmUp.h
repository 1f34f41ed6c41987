#pragma once

#include <functional>
#include <thread>

namespace orvella {

// Reads, on a thread of its own, what the first window needs and the main thread would
// otherwise read in line while it builds that window: the system's font configuration (the
// font database is filled on first use of any font) and the image format plugins (loaded on
// the first picture a style or an icon reads). Both are shared by the whole process behind
// Qt's own locks, so a main thread that gets there first waits for the reading or does it
// itself; nothing it sees differs. Made once the application object exists; waits for the
// thread when it goes, before the application object does.
//
// `firstRead`, when given, runs first on the same thread: a read of the program's own that the
// main thread needs early and that is safe to make from another thread (behind a lock of its
// own, as the transcription model catalog is).
class StartupWarmUp
{
public:
    explicit StartupWarmUp(std::function<void()> firstRead = {});
    ~StartupWarmUp();

    StartupWarmUp(const StartupWarmUp &) = delete;
    StartupWarmUp &operator=(const StartupWarmUp &) = delete;

private:
    std::thread m_worker;
};

} // namespace orvella
