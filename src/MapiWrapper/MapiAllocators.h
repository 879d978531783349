// The module-wide MAPI allocator table. Every MAPI buffer this library obtains or releases goes
// through it, so that a buffer is always freed by the allocator family that made it. The
// library only reads the table; the module that links it fills it (the store provider from the
// allocators MAPI hands to its entry point and its logons).
#pragma once

#include "platform/mapi/mapidefs.h"

struct MapiAllocators {
  LPALLOCATEBUFFER allocateBuffer;
  LPALLOCATEMORE allocateMore;
  LPFREEBUFFER freeBuffer;
};

// Starts out with the platform's own allocators, which is what a client module uses; a
// provider stores what MAPI passes to it before the first library call.
extern MapiAllocators g_mapiAllocators;
