// The entries that the crash test's child writes and the test checks: each is made from its
// sequence number alone, so a reader can tell a whole entry from a damaged one.
#pragma once

#include "queue/CDXMMapstore.h"

#include <cstdint>
#include <optional>

CDXlist MakeCrashEntry(std::uint64_t seq);
// The sequence number of a whole, undamaged entry; nothing when the entry is not one that
// MakeCrashEntry made.
std::optional<std::uint64_t> CheckCrashEntry(const CDXlist& entry);
