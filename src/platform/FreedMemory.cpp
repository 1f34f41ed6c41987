/*
 * Asks glibc to trim its heaps; elsewhere it does nothing.
 */
#include "platform/FreedMemory.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace orvella {

void releaseFreedMemory()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

} // namespace orvella
