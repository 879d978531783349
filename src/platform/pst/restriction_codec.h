// The stored form of a search folder's criteria: a restriction tree and a container list as
// byte strings (little-endian 32-bit fields; values as tag, length and the value's bytes).
// Decoding checks every length and bounds the nesting, so a damaged file gives an error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/mapi/mapidefs.h"

namespace pst {

// Nothing for a restriction it cannot encode (bad pointers, nesting too deep).
bool encodeRestriction(const SRestriction& r, std::string& out);
// A new tree in one MAPIAllocateBuffer block chain; MAPI_E_CORRUPT_DATA for bad input.
HRESULT decodeRestriction(std::string_view in, LPSRestriction* out);

std::string encodeEntryList(const std::vector<std::string>& ids);
bool decodeEntryList(std::string_view in, std::vector<std::string>& out);

}  // namespace pst
