// Streams that collect what the caller writes in memory and hand the whole content on at
// Commit: the property streams of in-memory objects and the compressing RTF wrapper.
#pragma once

#include <functional>
#include <string>

#include "platform/com/comptr.h"
#include "platform/com/stream.h"

namespace mapi {

// Reads a stream from its current position to its end.
HRESULT ReadWholeStream(IStream* stream, std::string* out);
// Writes all bytes, however the stream splits them.
HRESULT WriteWholeStream(IStream* stream, const std::string& data);

using CommitSink = std::function<HRESULT(const std::string& content)>;

// A new stream holding initial, positioned at its start. Commit hands the content to sink;
// with flushOnRelease, uncommitted writes go to sink at the last Release too. keepAlive holds
// the object the sink writes to for as long as the stream lives.
HRESULT CreateCommitStream(std::string initial, CommitSink sink, bool flushOnRelease, ComPtr<IUnknown> keepAlive,
                           IStream** out);

}  // namespace mapi
