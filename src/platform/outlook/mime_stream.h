// What the mail client's MIME converter shares between its two directions: GMime set up once,
// its parser and writer options, GMime's streams over the platform's IStream, and owning
// pointers for GMime's objects and strings.
#pragma once

#include <gmime/gmime.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/com/stream.h"

namespace mime_converter {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct GFreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFreeDeleter>;

// GMime initialised for the process (idempotent).
void InitGMime();
// How messages are read: lenient about what senders get wrong, header bytes that are not UTF-8
// read as Windows-1252 so that no name comes out as question marks.
GMimeParserOptions* ParserOptions();
// How messages are written: CR LF line ends, parameters encoded as RFC 2231 says.
GMimeFormatOptions* FormatOptions();

// A GMime stream over an IStream, between start and end (end -1: to the stream's end). The stream
// keeps a reference to the IStream and seeks it before each read or write, so that the substreams
// GMime makes of a parsed message read their parts where they lie rather than in copies.
GRef<GMimeStream> StreamOver(IStream* stream, gint64 start = 0, gint64 end = -1);

// Reads the whole of a GMime stream in pieces; false when a read fails or use answers false.
template <class Use>
bool EachPiece(GMimeStream* stream, Use&& use) {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = g_mime_stream_read(stream, buffer, sizeof buffer);
    if (n < 0) return false;
    if (n == 0) return true;
    if (!use(std::string_view(buffer, static_cast<size_t>(n)))) return false;
  }
}

// Writes all of bytes to an IStream; false when it takes less.
bool WriteAll(IStream* stream, std::string_view bytes);

}  // namespace mime_converter
