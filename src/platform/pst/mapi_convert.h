// Conversions between the store's owned values and MAPI's SPropValue, and the mapping of
// data-layer failures to MAPI results.
#pragma once

#include <exception>
#include <vector>

#include "platform/mapi/mapidefs.h"
#include "platform/pst/prop_value.h"

namespace pst {

// Copies p into dst, with memory chained to parent (MAPIAllocateMore). For a string asked as
// the other width, wantTag carries the requested type.
HRESULT toSPropValue(const Prop& p, std::uint32_t wantTag, SPropValue& dst, void* parent);
// Reads a caller's value; false for a type the store cannot keep.
bool fromSPropValue(const SPropValue& v, Prop& out);

// The value of stored for the requested tag: the same type, a string of the other width, or
// any type for PT_UNSPECIFIED. Nothing when the types do not fit.
std::optional<Prop> coerce(const Prop& stored, std::uint32_t wantTag);

// A new SPropTagArray (MAPIAllocateBuffer) holding tags.
HRESULT allocTagArray(const std::vector<ULONG>& tags, LPSPropTagArray* out);
// A new problem array, or null for no problems.
HRESULT allocProblems(const std::vector<SPropProblem>& problems, LPSPropProblemArray* out);

// The MAPI result for an exception thrown below a MAPI method.
HRESULT hrFromException(std::exception_ptr e);

// The time now as a FILETIME.
std::int64_t nowFiletime();

// Convenience builders.
Prop makeLong(std::uint32_t tag, std::int64_t v);
Prop makeBinary(std::uint32_t tag, std::string bytes);
Prop makeString8(std::uint32_t tag, std::string text);

}  // namespace pst
