// A fetched message's text as the queue program handed it over: bytes in task memory, or its
// body file, mapped rather than read, so that a large message is never copied into this
// process's heap. The text is parsed where it lies; it stays unchanged while the body lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/com/hresult.h"
#include "platform/com/taskmem.h"

class MessageBody {
 public:
  MessageBody() = default;
  // A zero-terminated text in task memory (a queue entry's msgBody).
  MessageBody(CoTaskMemPtr<char> text);  // NOLINT: taken over as it comes
  MessageBody(CoTaskMemPtr<char> text, std::size_t size);
  // The first size bytes of the open file fd, mapped read-only; the body keeps a descriptor of
  // its own. E_OUTOFMEMORY when it cannot be mapped.
  static HRESULT Map(int fd, std::uint64_t size, MessageBody& out);

  std::string_view view() const { return view_; }
  // The file a mapped body is the start of, open as long as the body lives; -1 for bytes in memory.
  int File() const;
  bool empty() const { return view_.empty(); }
  // A mapped body's pages leave this process's memory (the file keeps them) until they are
  // read again: after the parser's pass, the import reads only the parts it writes, piece by
  // piece. Nothing for bytes in memory.
  void ReleasePages() const;
  // The same for the whole pages inside part, a piece of view().
  void ReleasePages(std::string_view part) const;

 private:
  struct Mapping;
  CoTaskMemPtr<char> text_;
  std::shared_ptr<Mapping> mapping_;
  std::string_view view_;
};
