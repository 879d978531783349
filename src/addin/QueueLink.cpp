/*
 * Wraps the queue program's COM interfaces in calls that throw on a failed HRESULT and hand back
 * plain strings and tokens. A caller creates the application object, opens the provider store's
 * inner store and reads its store ID, then uses that ID to test the connection or attach to the
 * running queue. Requests such as GetFolderProp return a token, and WaitForAnswer polls Pop with
 * that token until an entry comes or the polls run out. Every string the queue program hands out
 * goes through TakeQueueText, which frees its task memory.
 */
#include "addin/QueueLink.h"

#include "MapiWrapper/MapiPtrs.h"
#include "platform/com/bstr.h"
#include "platform/com/classtable.h"
#include "platform/com/comerror.h"
#include "platform/com/taskmem.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapitags.h"
#include "queue/proxy/QueueProxy.h"

#include <cstring>
#include <thread>

namespace {
// The store ID text starts this many bytes into PR_STORE_ENTRYID, so StoreIdOf needs an entry ID
// longer than this.
constexpr ULONG kStoreIdOffset = 53;

// Success codes, S_FALSE included, pass through; only failures become a thrown _com_error.
void Raise(HRESULT hr) {
  if (FAILED(hr)) _com_issue_error(hr);
}
}  // namespace

// Each CR or LF ends a piece and empty pieces are dropped. For "a\r\n\r\nb" the pieces at 2, 3 and
// 4 are empty, so the result is {"a", "b"}. A text without breaks gives one line, and an empty
// text gives none.
std::vector<std::string> SplitQueueLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    // This steps over exactly one break character; the empty piece between CR and LF is dropped by
    // the end > start test.
    start = end + 1;
  }
  return lines;
}

// The text is copied before it is freed; a null pointer gives an empty string, and CoTaskMemFree
// ignores null.
std::string TakeQueueText(char* text) {
  std::string out = text ? text : "";
  CoTaskMemFree(text);
  return out;
}

ComPtr<IQueueApp> CreateQueueApp() {
  ComPtr<IUnknown> unknown;
  // CLSCTX_ALL lets COM use an in-process, local or remote server, whichever is registered.
  HRESULT hr = CoCreateInstance(CLSID_QueueApp, nullptr, CLSCTX_ALL, IID_IUnknown, unknown.OutVoid());
  Raise(hr);
  // OleRun puts the object into its running state before it is queried; a failure here is raised
  // too.
  Raise(OleRun(unknown.get()));
  ComPtr<IQueueApp> app;
  hr = unknown->QueryInterface(IID_IQueueApp, app.OutVoid());
  // On E_NOINTERFACE the null app is returned, so callers must check it; TestStore and
  // AttachRunningQueue raise E_POINTER for a null app.
  if (hr != E_NOINTERFACE) Raise(hr);
  return app;
}

// The reset comes first, so inner is null on every failing path, the E_POINTER return included.
HRESULT OpenInnerStore(IMsgStore* providerStore, ComPtr<IMsgStore>& inner) {
  inner.Reset();
  if (!providerStore) return E_POINTER;
  IUnknown* unknown = nullptr;
  HRESULT hr = providerStore->OpenProperty(PR_ENTRYID, &IID_IMsgStore, 0, 0, &unknown);
  // Attach takes over the reference OpenProperty handed out, without adding one.
  if (SUCCEEDED(hr)) inner = ComPtr<IMsgStore>::Attach(static_cast<IMsgStore*>(unknown));
  return hr;
}

// For a 60-byte entry ID with a zero at byte 57, the search covers bytes 53 to 59 and yields the
// four bytes 53 to 56. An entry ID of 53 bytes or fewer gives an empty string.
std::string StoreIdOf(IMsgStore* innerStore) {
  IMsgStorePtr store(innerStore);
  CMapiBinary id = store.GetBinaryProp(PR_STORE_ENTRYID);
  if (id.cb <= kStoreIdOffset) return {};
  const char* start = reinterpret_cast<const char*>(id.lpb) + kStoreIdOffset;
  // The search is limited to the bytes after the offset, so it never reads past cb.
  const void* end = std::memchr(start, 0, id.cb - kStoreIdOffset);
  if (!end) return {};
  return std::string(start, static_cast<const char*>(end));
}

QueueImapError TestStore(IQueueApp* app, const std::string& storeId, DXConnTest kind) {
  if (!app) _com_issue_error(E_POINTER);
  // The message Test fills is dropped. result starts as E_IMAP_OFFLINE, which is what the caller
  // gets when Test succeeds without writing it.
  Bstr server = Bstr::FromAnsi(storeId), user = Bstr::FromAnsi(""), password = Bstr::FromAnsi(""), message;
  QueueImapError result = E_IMAP_OFFLINE;
  Raise(app->Test(kind, server, user, password, 0, &result, message.Out()));
  return result;
}

ComPtr<IIMAPQueue> AttachRunningQueue(IQueueApp* app, const std::string& storeId) {
  if (!app) _com_issue_error(E_POINTER);
  Bstr id = Bstr::FromAnsi(storeId);
  ComPtr<IIMAPQueue> queue;
  Raise(app->LogonRunning(id, queue.Out()));
  return queue;
}

// The sleep comes before each poll, so even a ready answer costs one interval. With the defaults
// the wait lasts at most 101 × 100 ms, about 10.1 s. With polls of zero or less it returns nothing
// at once, and an exception from Pop ends the wait.
std::optional<QueueAnswer> WaitForAnswer(IIMAPQueue* queue, int token, int polls, std::chrono::milliseconds interval) {
  if (!queue) _com_issue_error(E_POINTER);
  for (int poll = 0; poll < polls; ++poll) {
    std::this_thread::sleep_for(interval);
    QueueOutCommand command = DX_OUT_NOTHING;
    std::string text = imapqueue::Pop(queue, token, command);
    if (command != DX_OUT_NOTHING) return QueueAnswer{command, std::move(text)};
  }
  return std::nullopt;
}

namespace imapqueue {

std::string Pop(IIMAPQueue* queue, int token, QueueOutCommand& command) {
  if (!queue) _com_issue_error(E_POINTER);
  command = DX_OUT_NOTHING;
  char *entryId = nullptr, *folder = nullptr, *misc = nullptr, *body = nullptr, *value = nullptr;
  int uid = 0;
  // Pop hands out five task-memory strings whether or not an entry came.
  HRESULT hr = queue->Pop(token, &command, &entryId, &folder, &uid, &misc, &body, &value);
  // All five strings are freed before Raise, so a failing call leaks none; only the value is kept.
  TakeQueueText(entryId);
  TakeQueueText(folder);
  TakeQueueText(misc);
  TakeQueueText(body);
  std::string text = TakeQueueText(value);
  Raise(hr);
  return text;
}

HRESULT SetACLDirect(IIMAPQueue* queue, const std::string& folder, const std::string& user, const std::string& rights,
                     bool remove) {
  if (!queue) _com_issue_error(E_POINTER);
  HRESULT hr = queue->SetACLDirect(folder.c_str(), user.c_str(), rights.c_str(), remove ? VARIANT_TRUE : VARIANT_FALSE);
  // The HRESULT is returned so the caller can tell S_FALSE from S_OK; a failure has already been
  // thrown.
  Raise(hr);
  return hr;
}

int GetFolderProp(IIMAPQueue* queue, const std::string& folder, QueuePropType type) {
  if (!queue) _com_issue_error(E_POINTER);
  int token = 0;
  // The token pairs this request with its answer and is passed to WaitForAnswer.
  Raise(queue->GetFolderProp(folder.c_str(), type, &token));
  return token;
}

HRESULT SetFolderProp(IIMAPQueue* queue, const std::string& folder, QueuePropType type, const std::string& value) {
  if (!queue) _com_issue_error(E_POINTER);
  HRESULT hr = queue->SetFolderProp(folder.c_str(), type, value.c_str());
  Raise(hr);
  return hr;
}

std::string GetACLDirect(IIMAPQueue* queue, const std::string& folder) {
  if (!queue) _com_issue_error(E_POINTER);
  char* text = nullptr;
  HRESULT hr = queue->GetACLDirect(folder.c_str(), &text);
  // The text is taken before Raise, so it is freed even when the call failed.
  std::string acl = TakeQueueText(text);
  Raise(hr);
  return acl;
}

}  // namespace imapqueue
