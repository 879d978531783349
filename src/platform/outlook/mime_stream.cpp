/*
 * Adapts a COM IStream to GMime's stream interface and holds GMime's process-wide setup and the
 * parser and format options the converter shares. A registered GMimeStream subclass maps GMime's
 * read, write, seek and length callbacks onto IStream calls. Each GMime stream keeps its own
 * position between bound_start and bound_end and seeks the IStream to that position before every
 * read or write, so several GMime streams and substreams can share one IStream. ComStreamType and
 * both option getters call InitGMime themselves, so GMime is set up before the type is registered
 * or any options are made.
 */
#include "platform/outlook/mime_stream.h"

#include <algorithm>
#include <mutex>

namespace mime_converter {

namespace {

// The GObject type of a GMime stream over an IStream.
struct ComStream {
  // The GMime base comes first so that casting between GMimeStream* and ComStream* (AsComStream,
  // ComFinalize) addresses the same object.
  GMimeStream parent;
  // One reference, taken in StreamOver and released in ComFinalize.
  IStream* stream;
  bool ended;  // a read of an unbounded stream found its end
};
struct ComStreamClass {
  GMimeStreamClass parent_class;
};

GType ComStreamType();

ComStream* AsComStream(GMimeStream* s) { return reinterpret_cast<ComStream*>(s); }

// Moves the IStream to where this stream's next byte lies.
bool SeekTo(ComStream* s) {
  LARGE_INTEGER at{};
  at.QuadPart = s->parent.position;
  return SUCCEEDED(s->stream->Seek(at, STREAM_SEEK_SET, nullptr));
}

ssize_t ComRead(GMimeStream* stream, char* buf, size_t len) {
  ComStream* s = AsComStream(stream);
  // A bound_end of -1 means unbounded; otherwise the read is cut at the bound, e.g. position 90,
  // bound_end 100 and len 4096 read at most 10 bytes.
  if (stream->bound_end != -1) {
    if (stream->position >= stream->bound_end) return 0;
    len = static_cast<size_t>(std::min<gint64>(static_cast<gint64>(len), stream->bound_end - stream->position));
  }
  if (!SeekTo(s)) return -1;
  ULONG got = 0;
  // IStream counts are ULONG, so one call asks for at most 1 GiB; the caller sees a short read and
  // simply reads again.
  const ULONG want = static_cast<ULONG>(std::min<size_t>(len, 1u << 30));
  if (FAILED(s->stream->Read(buf, want, &got))) return -1;
  // ComEos uses this flag for an unbounded stream, which has no bound_end to compare against.
  if (got == 0) s->ended = true;
  stream->position += got;
  return static_cast<ssize_t>(got);
}

ssize_t ComWrite(GMimeStream* stream, const char* buf, size_t len) {
  ComStream* s = AsComStream(stream);
  if (stream->bound_end != -1) {
    // Writing at or past the bound fails with -1, whereas a read there returns 0 to mean end of
    // stream.
    if (stream->position >= stream->bound_end) return -1;
    len = static_cast<size_t>(std::min<gint64>(static_cast<gint64>(len), stream->bound_end - stream->position));
  }
  if (!SeekTo(s)) return -1;
  size_t done = 0;
  while (done < len) {
    ULONG written = 0;
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(len - done, 1u << 30));
    // A failed write or one that makes no progress stops the loop instead of spinning; whatever
    // was written so far still counts.
    if (FAILED(s->stream->Write(buf + done, chunk, &written)) || written == 0) break;
    done += written;
  }
  stream->position += static_cast<gint64>(done);
  // Returns a partial count as success; -1 only when nothing at all of a non-empty buffer went
  // out.
  return done == 0 && len > 0 ? -1 : static_cast<ssize_t>(done);
}

// Flushing and closing are left to whoever owns the IStream, so both simply report success.
int ComFlush(GMimeStream*) { return 0; }
int ComClose(GMimeStream*) { return 0; }

gboolean ComEos(GMimeStream* stream) {
  if (stream->bound_end != -1) return stream->position >= stream->bound_end;
  return AsComStream(stream)->ended;
}

// Resets to the start of this stream's window, not to byte 0 of the IStream.
int ComReset(GMimeStream* stream) {
  stream->position = stream->bound_start;
  AsComStream(stream)->ended = false;
  return 0;
}

gint64 ComLength(GMimeStream* stream) {
  // For an unbounded stream this is the IStream's size from Stat minus bound_start; if Stat fails
  // the result is -1.
  if (stream->bound_end != -1) return stream->bound_end - stream->bound_start;
  STATSTG st{};
  if (FAILED(AsComStream(stream)->stream->Stat(&st, STATFLAG_NONAME))) return -1;
  return static_cast<gint64>(st.cbSize.QuadPart) - stream->bound_start;
}

// Offsets are relative to the window: with bound_start 100, SEEK_SET 20 gives 120, and SEEK_END -5
// over a 50-byte window gives 145. A target outside the window returns -1 and leaves the position
// unchanged.
gint64 ComSeek(GMimeStream* stream, gint64 offset, GMimeSeekWhence whence) {
  gint64 real;
  switch (whence) {
    case GMIME_STREAM_SEEK_SET:
      real = stream->bound_start + offset;
      break;
    case GMIME_STREAM_SEEK_CUR:
      real = stream->position + offset;
      break;
    case GMIME_STREAM_SEEK_END: {
      const gint64 length = ComLength(stream);
      if (length < 0) return -1;
      real = stream->bound_start + length + offset;
      break;
    }
    default:
      return -1;
  }
  if (real < stream->bound_start) return -1;
  if (stream->bound_end != -1 && real > stream->bound_end) return -1;
  stream->position = real;
  AsComStream(stream)->ended = false;
  return real;
}

gint64 ComTell(GMimeStream* stream) { return stream->position; }

// The substream shares this stream's IStream under new bounds; release() hands the new object's
// reference to GMime.
GMimeStream* ComSubstream(GMimeStream* stream, gint64 start, gint64 end) {
  return StreamOver(AsComStream(stream)->stream, start, end).release();
}

void ComFinalize(GObject* object) {
  ComStream* s = reinterpret_cast<ComStream*>(object);
  if (s->stream) s->stream->Release();
  s->stream = nullptr;
  // Chains to the parent class's finalize only after the IStream reference has been dropped.
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

void ComClassInit(gpointer klass, gpointer) {
  auto* streamClass = static_cast<GMimeStreamClass*>(klass);
  streamClass->read = ComRead;
  streamClass->write = ComWrite;
  streamClass->flush = ComFlush;
  streamClass->close = ComClose;
  streamClass->eos = ComEos;
  streamClass->reset = ComReset;
  streamClass->seek = ComSeek;
  streamClass->tell = ComTell;
  streamClass->length = ComLength;
  streamClass->substream = ComSubstream;
  G_OBJECT_CLASS(klass)->finalize = ComFinalize;
}

GType ComStreamType() {
  // A function-local static is initialised once even under concurrent callers, so the type is
  // registered only once.
  static GType type = [] {
    InitGMime();
    GTypeInfo info{};
    info.class_size = sizeof(ComStreamClass);
    info.class_init = ComClassInit;
    info.instance_size = sizeof(ComStream);
    return g_type_register_static(GMIME_TYPE_STREAM, "ArvolinComStream", &info, GTypeFlags(0));
  }();
  return type;
}

}  // namespace

void InitGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

GMimeParserOptions* ParserOptions() {
  static GMimeParserOptions* const options = [] {
    InitGMime();
    GMimeParserOptions* o = g_mime_parser_options_new();
    static const char* charsets[] = {"UTF-8", "windows-1252", nullptr};
    g_mime_parser_options_set_fallback_charsets(o, charsets);
    g_mime_parser_options_set_rfc2047_compliance_mode(o, GMIME_RFC_COMPLIANCE_LOOSE);
    g_mime_parser_options_set_address_compliance_mode(o, GMIME_RFC_COMPLIANCE_LOOSE);
    g_mime_parser_options_set_parameter_compliance_mode(o, GMIME_RFC_COMPLIANCE_LOOSE);
    return o;
  }();
  return options;
}

GMimeFormatOptions* FormatOptions() {
  static GMimeFormatOptions* const options = [] {
    InitGMime();
    GMimeFormatOptions* o = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(o, GMIME_NEWLINE_FORMAT_DOS);
    g_mime_format_options_set_param_encoding_method(o, GMIME_PARAM_ENCODING_METHOD_RFC2231);
    return o;
  }();
  return options;
}

GRef<GMimeStream> StreamOver(IStream* stream, gint64 start, gint64 end) {
  // The AddRef is balanced by ComFinalize; g_mime_stream_construct sets the window and places the
  // position at start.
  auto* s = static_cast<ComStream*>(g_object_new(ComStreamType(), nullptr));
  stream->AddRef();
  s->stream = stream;
  s->ended = false;
  g_mime_stream_construct(&s->parent, start, end);
  return GRef<GMimeStream>(&s->parent);
}

// Writes in chunks of at most 1 GiB so each count fits a ULONG; a write that makes no progress
// returns false rather than looping forever.
bool WriteAll(IStream* stream, std::string_view bytes) {
  while (!bytes.empty()) {
    ULONG written = 0;
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(bytes.size(), 1u << 30));
    if (FAILED(stream->Write(bytes.data(), chunk, &written)) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace mime_converter
