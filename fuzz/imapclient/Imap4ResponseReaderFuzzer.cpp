// Feeds arbitrary server bytes to the IMAP response reader and touches every field of what
// it makes; the sanitizers catch what goes wrong.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "imapclient/Imap4ResponseReader.h"

namespace {

// Keeps the spooled messages in memory files that go when closed: nothing reaches the disk.
struct MemorySpool : Imap4LiteralSpool {
  // Creates an anonymous memory file, lets the reader fill it and closes it at once; the name
  // returned is a fixed label on success and empty when fill or memfd_create fails.
  std::string keep(const std::function<bool(int fd)>& fill) override {
    int fd = ::memfd_create("fuzz-spool", MFD_CLOEXEC);
    if (fd < 0) return {};
    bool ok = fill(fd);
    ::close(fd);
    return ok ? "memory file" : "";
  }
};

// Serves as both owner and error handler, and sums sizes and values read from each response so
// that every accessor runs; the sum is unsigned and may wrap.
struct Sink : Imap4ResponseOwner, ErrorHandler {
  std::size_t touched = 0;
  std::int32_t code = 0;

  // Each dynamic_cast probes one response kind; a response of none of these kinds adds only its
  // name's length.
  void addResponse(std::unique_ptr<Imap4Response> r) override {
    touched += std::string_view(r->name()).size();
    if (auto* t = dynamic_cast<Imap4TextResponse*>(r.get()))
      touched += t->responseCode().size() + t->text().size();
    if (auto* f = dynamic_cast<Imap4FetchResponse*>(r.get())) {
      if (f->rfc822()) touched += f->rfc822()->size();
      if (f->body()) touched += f->body()->size();
      // Taken, so that no file of that name is removed.
      if (Imap4SpooledLiteral* m = f->messageFile()) touched += m->size() + m->take().size();
      if (f->flags()) touched += static_cast<std::size_t>(f->flags()->count());
      if (f->envelope() && f->envelope()->from) touched += f->envelope()->from->size();
      if (const Imap4BodyStructure* b = f->bodyStructure()) touched += b->parts.size() + b->size;
      touched += f->uid() + f->rfc822Size() + static_cast<std::size_t>(f->internalDate().year);
    }
    if (auto* a = dynamic_cast<Imap4AnnotationResponse*>(r.get())) {
      // findEntry gives null when the entry is absent.
      if (auto* e = a->findEntry("/vendor/kolab/folder-type"))
        touched += std::string_view(e->value("value.shared")).size();
    }
    if (auto* a = dynamic_cast<Imap4AclResponse*>(r.get())) {
      for (int i = 0; i < a->count(); ++i) touched += std::string_view(a->rights(i)).size();
    }
    if (auto* l = dynamic_cast<Imap4ListResponse*>(r.get()))
      touched += l->mailbox().size() + static_cast<std::size_t>(l->hasNoselect());
  }
  std::int32_t ownerErrorCode() const override { return code; }
  // Only the code is kept, and ownerErrorCode hands it back to the reader.
  void setError(std::int32_t c, std::int32_t, const char*) override { code = c; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Sink sink;
  Imap4ResponseReader reader;
  reader.setOwner(&sink);
  reader.setErrorHandler(&sink);
  // Literals are capped at 1 MiB; the spool limit passed next is 2 MiB (2 << 20).
  reader.setMaxLiteralBytes(1 << 20);
  MemorySpool spool;
  reader.setLiteralSpool(&spool, 64, 2 << 20);
  Imap4MemorySource source(std::string_view(reinterpret_cast<const char*>(data), size));
  if (reader.readGreeting(source) < 0) return 0;
  // Reads until the input is used up or a call returns nonzero; a negative greeting result above
  // ends the input at once.
  while (source.remaining() > 0 && reader.readResponses(source) == 0) {
  }
  return 0;
}
