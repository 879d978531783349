// The MAPI wrapper library: allocator table, exception, holders, smart pointers with their
// property, container, table and message operations, value conversions and name tables.
#pragma once

#include "MapiWrapper/MapiAllocators.h"
#include "MapiWrapper/MapiException.h"
#include "MapiWrapper/MapiHolders.h"
#include "MapiWrapper/MapiNames.h"
#include "MapiWrapper/MapiPtrs.h"
