// Read-only IStreams over bytes where they lie: memory the caller keeps, or a range of an open
// file, read with pread as the stream is read, so that a large text is neither copied nor mapped
// into the reader's memory.
#pragma once

#include "platform/com/stream.h"

#include <string_view>

// The bytes must stay as they are while the stream lives.
HRESULT CreateStreamOnView(std::string_view bytes, IStream** ppstm);
// size bytes of fd from offset; the stream reads through a descriptor of its own.
HRESULT CreateStreamOnFile(int fd, ULONGLONG offset, ULONGLONG size, IStream** ppstm);
