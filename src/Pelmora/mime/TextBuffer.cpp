/*
 * Implements CTextBuffer over a vector that holds one byte more than Size(), so the zero after the
 * data always fits. Append and Grow go through Resize, which keeps the content and rewrites the
 * terminator. Reset and SetCounted replace everything, and only SetCounted sets the length flag
 * true.
 */
#include "Pelmora/mime/TextBuffer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void CTextBuffer::Resize(std::size_t size) {
  memory_.resize(size + 1, '\0');
  memory_[used_] = '\0';
}

void CTextBuffer::Reset(std::size_t capacity, std::size_t growStep) {
  memory_.assign(capacity + 1, '\0');
  used_ = 0;
  capacity_ = capacity;
  growStep_ = growStep;
  lengthValid_ = false;
}

void CTextBuffer::Append(std::string_view text) {
  if (text.empty()) return;
  // The buffer grows when fewer than 100 spare bytes would remain. With Size 200 and used 150,
  // appending 10 needs 260, so Size becomes 200 plus the grow step plus 110.
  if (Size() < used_ + text.size() + 100) Resize(Size() + growStep_ + text.size() + 100);
  std::memcpy(memory_.data() + used_, text.data(), text.size());
  used_ += text.size();
  memory_[used_] = '\0';
}

void CTextBuffer::AppendFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  // The first vsnprintf only measures, and the copied va_list is needed because args cannot be
  // walked a second time.
  int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (length > 0) {
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, again);
    text.pop_back();
    Append(text);
  }
  va_end(again);
}

void CTextBuffer::Grow(std::size_t n) { Resize(Size() + n); }

std::string CTextBuffer::Detach() {
  std::string out(View());
  Free();
  return out;
}

void CTextBuffer::Free() {
  memory_.clear();
  memory_.shrink_to_fit();
  used_ = 0;
  lengthValid_ = false;
}

void CTextBuffer::SetCounted(std::string_view bytes, std::size_t growStep) {
  memory_.assign(bytes.size() + 1, '\0');
  std::memcpy(memory_.data(), bytes.data(), bytes.size());
  used_ = bytes.size();
  capacity_ = bytes.size();
  growStep_ = growStep;
  lengthValid_ = true;
}
