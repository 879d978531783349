// The reader of a store's output entries at the queue program: the entries addressed to nobody
// in particular (token 0), each looked at first and taken out only once it is handled, so that
// an entry whose handler failed is offered again. The polling thread and the batch of incoming
// messages both read through it; nothing else of the engine calls the queue's peek and pop.
#pragma once

#include "platform/com/taskmem.h"
#include "queue/contract/DravixLib.h"

class SyncHost;

// One output entry with its texts.
struct QueueOutputEntry {
  QueueOutCommand code = DX_OUT_NOTHING;
  CoTaskMemPtr<char> entryId;
  CoTaskMemPtr<char> folder;
  int uid = 0;
  CoTaskMemPtr<char> misc;
  CoTaskMemPtr<char> body;
  CoTaskMemPtr<char> val;
};

class COutputReader {
 public:
  // Through the host's WithQueue: after the queue program was restarted the reader reaches
  // the new one.
  explicit COutputReader(SyncHost& host) : host_(host) {}

  // The first entry, left in the queue; code DX_OUT_NOTHING when there is none.
  HRESULT Peek(QueueOutputEntry& entry);
  // Takes the first entry out. taken (when given): its code, DX_OUT_NOTHING when there was none.
  HRESULT Pop(QueueOutCommand* taken = nullptr);

 private:
  SyncHost& host_;
};
