// Stream reading and writing shared by the body operations.
#pragma once

#include <string>

#include "MapiWrapper/MapiPtrs.h"
#include "platform/com/stream.h"

namespace mapiwrapper_detail {

// Reads chunk bytes at a time, appending each as zero-terminated text, until a read gives no
// bytes; a failing read throws CMAPIException.
std::string ReadChunks(IStream* stream, ULONG chunk);
// Writes all size bytes; a failing or short write throws CMAPIException.
void WriteAll(IStream* stream, const void* data, ULONG size);

}  // namespace mapiwrapper_detail
