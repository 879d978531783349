// The growable byte buffer of the provider's MIME component: text appended piece by piece, or
// counted bytes set as a whole (a body, a codec's output), which may hold zero bytes. A zero
// byte always follows the data, so Text() can be handed on as a C string. Also the storage of
// the store provider's memory stream, which reserves room with Grow and writes into Data().
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class CTextBuffer {
 public:
  CTextBuffer() = default;
  CTextBuffer(std::size_t capacity, std::size_t growStep) { Reset(capacity, growStep); }

  // Drops the content and allocates capacity bytes.
  void Reset(std::size_t capacity, std::size_t growStep);
  // Appends text; grows by the grow step beyond the need when room runs short.
  void Append(std::string_view text);
  void AppendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Adds n bytes of room, content kept.
  void Grow(std::size_t n);
  // The content as a string; the buffer is left empty.
  std::string Detach();
  void Free();

  // Replaces the content by counted bytes.
  void SetCounted(std::string_view bytes, std::size_t growStep);
  // Whether the content was set as a whole (SetCounted) rather than appended.
  bool LengthValid() const { return lengthValid_; }

  std::string_view View() const { return std::string_view(memory_.data(), used_); }
  const char* Text() const { return memory_.empty() ? "" : memory_.data(); }
  char* Data() { return memory_.data(); }
  // Bytes allocated for data, without the zero byte that follows.
  std::size_t Size() const { return memory_.empty() ? 0 : memory_.size() - 1; }
  // Bytes of data held.
  std::size_t Used() const { return used_; }
  std::size_t Capacity() const { return capacity_; }
  std::size_t GrowStep() const { return growStep_; }

 private:
  void Resize(std::size_t size);

  std::vector<char> memory_;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
  std::size_t growStep_ = 0;
  bool lengthValid_ = false;
};
