/*
 * Defines the shared allocator table, preset to the platform's three MAPI allocator functions.
 */
#include "MapiWrapper/MapiAllocators.h"

#include "platform/mapi/mapiutil.h"

MapiAllocators g_mapiAllocators{MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer};
