// Large values on their way into the store kept in an unlinked temporary file beside it, so
// that a body or a file written through a stream is not held in memory until it is saved.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/pst/prop_value.h"

namespace pst {

class Spool {
 public:
  // An unlinked file in dir, or in $TMPDIR (else /tmp) when dir is empty; null with *err set
  // to the errno when none can be made.
  static std::shared_ptr<Spool> create(const std::string& dir, int* err);
  // Where spools of the store at storePath go: the store's own disk ("" for ":memory:").
  static std::string dirFor(const std::string& storePath);
  // The size bytes of fd from offset, read where they lie, through a descriptor of its own: fd
  // must be a file (EPERM otherwise) that holds the range (ERANGE otherwise), and its bytes there
  // must stay as they are while the spool lives. Such a spool is never written; its copies go
  // into dir.
  static std::shared_ptr<Spool> view(int fd, std::uint64_t offset, std::uint64_t size, const std::string& dir,
                                     int* err);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  std::uint64_t size() const { return size_; }
  // 0 or the errno (EROFS for a view); after a failed write the spool keeps its size.
  int write(const void* data, std::size_t n, std::uint64_t at);
  int resize(std::uint64_t size);
  // Exactly n bytes from at (inside size()): 0 or the errno.
  int read(void* out, std::size_t n, std::uint64_t at) const;
  // A new spool with the first n bytes of this one, in the same directory.
  std::shared_ptr<Spool> copy(std::uint64_t n, int* err) const;

 private:
  Spool(int fd, std::string dir) : fd_(fd), dir_(std::move(dir)) {}
  int fd_;
  std::string dir_;
  std::uint64_t size_ = 0;
  std::uint64_t offset_ = 0;  // where a view's bytes start in its file
  bool view_ = false;
};

// A committed stream's value, kept in its spool until the object is saved. A spool handed to an
// object never changes: objects, copies of them and read streams share it.
struct SpooledValue {
  std::uint32_t tag = 0;
  std::uint64_t size = 0;  // may stop short of the spool's end (a text's odd last byte)
  std::shared_ptr<const Spool> spool;
  // The value in memory; throws DbError when the spool cannot be read.
  Prop load() const;
};
using SpooledValues = std::map<std::uint16_t, SpooledValue>;

std::uint64_t spooledSize(const SpooledValues& values);

}  // namespace pst
