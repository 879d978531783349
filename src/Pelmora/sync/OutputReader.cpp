#include "Pelmora/sync/OutputReader.h"

#include "Pelmora/sync/SyncHost.h"

HRESULT COutputReader::Peek(QueueOutputEntry& entry) {
  QueueOutCommand code = DX_OUT_NOTHING;
  char *entryId = nullptr, *folder = nullptr, *misc = nullptr, *body = nullptr, *val = nullptr;
  int uid = 0;
  HRESULT hr = host_.WithQueue([&](IIMAPQueue* queue) {
    return queue->PeekEntry(0, &code, &entryId, &folder, &uid, &misc, &body, &val);
  });
  entry.entryId.reset(entryId);
  entry.folder.reset(folder);
  entry.misc.reset(misc);
  entry.body.reset(body);
  entry.val.reset(val);
  entry.code = code;
  entry.uid = uid;
  return hr;
}

HRESULT COutputReader::Pop(QueueOutCommand* taken) {
  QueueOutCommand code = DX_OUT_NOTHING;
  char *entryId = nullptr, *folder = nullptr, *misc = nullptr, *body = nullptr, *val = nullptr;
  int uid = 0;
  HRESULT hr = host_.WithQueue(
      [&](IIMAPQueue* queue) { return queue->Pop(0, &code, &entryId, &folder, &uid, &misc, &body, &val); });
  for (char* text : {entryId, folder, misc, body, val}) CoTaskMemFree(text);
  if (taken) *taken = code;
  return hr;
}
