// The reader of a store's output entries at the queue program: the entries addressed to nobody
// in particular (token 0). They come in batches, each body once, and stay in the queue until
// the reader has been told that they are handled: the next read of a batch takes them out, so
// that an entry whose handler failed, or whose process ended first, is offered again. The
// polling thread and the batch of incoming messages both read through it; nothing else of the
// engine reads the queue's output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "Pelmora/sync/MessageBody.h"
#include "platform/com/taskmem.h"
#include "queue/contract/DravixLib.h"
#include "queue/contract/QueueEntryFiles.h"

class SyncHost;

// One output entry with its texts.
struct QueueOutputEntry {
  QueueOutCommand code = DX_OUT_NOTHING;
  CoTaskMemPtr<char> entryId;
  CoTaskMemPtr<char> folder;
  int uid = 0;
  CoTaskMemPtr<char> misc;
  CoTaskMemPtr<char> body;
  std::size_t bodySize = 0;  // without the zero that ends body; of bodyFile when that is open
  FileDescriptor bodyFile;   // a large body's file, handed over open: body stays null
  CoTaskMemPtr<char> val;
  unsigned int handle = 0;  // by which the queue program takes it out
};

// The entry's body as a message text, taken out of the entry: its file mapped, or its bytes.
HRESULT TakeMessageBody(QueueOutputEntry& entry, MessageBody& out);

class COutputReader {
 public:
  // At most this many entries, and about this many bytes, in one batch: a batch of incoming
  // messages is saved in one local transaction, which keeps the store's file locked meanwhile.
  static constexpr int kBatchEntries = 200;
  static constexpr unsigned int kBatchBytes = 8u << 20;
  // Bodies larger than this come as their files, where the queue offers it.
  static constexpr std::uint64_t kBodyFileAbove = 256u << 10;
  static constexpr std::size_t kBodyFilesAtOnce = 8;

  // Through the host's WithQueue: after the queue program was restarted the reader reaches
  // the new one (which offers again whatever was not yet taken out).
  explicit COutputReader(SyncHost& host) : host_(host) {}

  // The first entry not yet given out: from the batch in hand, else from a new batch, which
  // takes the entries marked handled out of the queue. Code DX_OUT_NOTHING when there is none.
  HRESULT Next(QueueOutputEntry& entry);
  // The entry after those given out, when the batch in hand has one; reads nothing, so that
  // nothing given out meanwhile leaves the queue.
  const QueueOutputEntry* PeekInHand() const;
  // Gives out the entry that PeekInHand showed.
  QueueOutputEntry TakeInHand();
  // The handle of the entry given out last.
  unsigned int Given() const { return given_; }
  // The entries given out up to and including the one with this handle are handled.
  void Handled(unsigned int handle);
  // The entries given out and not handled come again with the next read.
  void Again();
  // Once the batch in hand is used up, the entries marked handled go out of the queue now,
  // with the read of the next batch: the queue program does not hold them on for the pause of
  // an idle reader (nor shows them to those who wait for the queue to empty).
  HRESULT Settle();
  // The entries marked handled go out of the queue at once, on the calling thread's present
  // connection; for the end of the reading thread.
  void Acknowledge();

 private:
  HRESULT Read();

  SyncHost& host_;
  std::deque<QueueOutputEntry> inHand_;  // read and not yet given out
  unsigned int given_ = 0;               // the entry given out last, or 0
  unsigned int handled_ = 0;             // the last entry handled and not yet taken out, or 0
};
