#include "Pelmora/sync/MessageBody.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

struct MessageBody::Mapping {
  void* address = nullptr;
  std::size_t length = 0;
  int file = -1;
  ~Mapping() {
    if (address) ::munmap(address, length);
    if (file >= 0) ::close(file);
  }
};

int MessageBody::File() const { return mapping_ ? mapping_->file : -1; }

MessageBody::MessageBody(CoTaskMemPtr<char> text) : text_(std::move(text)) {
  if (text_) view_ = std::string_view(text_.get());
}

namespace {

// A message text ends at its first zero byte, wherever it came from.
std::string_view UpToZero(const char* bytes, std::size_t size) {
  const void* zero = std::memchr(bytes, 0, size);
  return std::string_view(bytes, zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - bytes) : size);
}

}  // namespace

MessageBody::MessageBody(CoTaskMemPtr<char> text, std::size_t size) : text_(std::move(text)) {
  if (text_) view_ = UpToZero(text_.get(), size);
}

HRESULT MessageBody::Map(int fd, std::uint64_t size, MessageBody& out) {
  out = MessageBody();
  if (size == 0) return S_OK;
  if (size > SIZE_MAX) return E_OUTOFMEMORY;
  void* p = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return E_OUTOFMEMORY;
  // Read front to back, once by the parser and once more for the parts written out.
  ::madvise(p, static_cast<std::size_t>(size), MADV_SEQUENTIAL);
  out.mapping_ = std::make_shared<Mapping>();
  out.mapping_->address = p;
  out.mapping_->length = static_cast<std::size_t>(size);
  // Parts read where they lie may go on to be read from the file itself.
  out.mapping_->file = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  // Looked through a piece at a time, each piece's pages let go: the parser reads them next.
  constexpr std::size_t kPiece = std::size_t{4} << 20;
  const auto* bytes = static_cast<const char*>(p);
  const auto length = static_cast<std::size_t>(size);
  std::size_t end = 0;
  for (; end < length; end += kPiece) {
    const std::string_view piece(bytes + end, std::min(kPiece, length - end));
    if (const std::string_view upTo = UpToZero(piece.data(), piece.size()); upTo.size() < piece.size()) {
      end += upTo.size();
      break;
    }
    out.ReleasePages(piece);
  }
  out.view_ = std::string_view(bytes, std::min(end, length));
  return S_OK;
}

void MessageBody::ReleasePages() const {
  if (mapping_) ::madvise(mapping_->address, mapping_->length, MADV_DONTNEED);
}

void MessageBody::ReleasePages(std::string_view part) const {
  if (!mapping_ || part.empty()) return;
  const auto base = reinterpret_cast<std::uintptr_t>(mapping_->address);
  const std::uintptr_t end = base + mapping_->length;
  auto from = reinterpret_cast<std::uintptr_t>(part.data());
  std::uintptr_t to = from + part.size();
  if (from < base || to > end) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  from = (from + page - 1) / page * page;
  // The mapping's last page is whole in the mapping even where the file ends inside it.
  to = to == end ? (to + page - 1) / page * page : to / page * page;
  if (from < to) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}
