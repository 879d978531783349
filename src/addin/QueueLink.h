// How the add-in reaches the queue program and the store's queue: the application object, the
// provider store's inner local store and the store ID under which its queue runs, the
// connection tests, and the bounded wait for an answer in the store's output queue.
//
// Failed HRESULTs of the queue program are raised as _com_error, as the dialogs report them.
#pragma once

#include "platform/com/comptr.h"
#include "platform/mapi/mapidefs.h"
#include "queue/contract/DravixLib.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// The add-in waits this often, this long each time, for an answer of the queue program.
constexpr int kQueueAnswerPolls = 101;
constexpr std::chrono::milliseconds kQueuePollInterval{100};

// CoCreateInstance of QueueApp (CLSCTX_ALL, IUnknown), OleRun, QueryInterface for IQueueApp.
// A failure other than E_NOINTERFACE is raised; E_NOINTERFACE gives null.
ComPtr<IQueueApp> CreateQueueApp();

// The provider store's inner local store (OpenProperty of PR_ENTRYID as IID_IMsgStore). The
// call's result; inner stays null when the call succeeded without a store.
HRESULT OpenInnerStore(IMsgStore* providerStore, ComPtr<IMsgStore>& inner);

// The store ID of a local store: the text from byte 53 of its PR_STORE_ENTRYID up to the zero
// byte. Empty when the entry ID is too short or has no zero byte there. Throws CMAPIException
// when the property cannot be read.
std::string StoreIdOf(IMsgStore* innerStore);

// IQueueApp::Test for the store (no user, no password, flags 0). The call's HRESULT is raised.
QueueImapError TestStore(IQueueApp* app, const std::string& storeId, DXConnTest kind);
// IQueueApp::LogonRunning: the store's running queue, null when none runs. Never starts one.
ComPtr<IIMAPQueue> AttachRunningQueue(IQueueApp* app, const std::string& storeId);

struct QueueAnswer {
  QueueOutCommand command = DX_OUT_NOTHING;
  std::string value;  // the entry's text value (pVal)
};
// Polls IIMAPQueue::Pop for the token at most polls times, waiting interval before each poll.
// The first entry that carries the token; none when no entry came in time. Pop's HRESULT is
// raised.
std::optional<QueueAnswer> WaitForAnswer(IIMAPQueue* queue, int token, int polls = kQueueAnswerPolls,
                                         std::chrono::milliseconds interval = kQueuePollInterval);

// Calls of IIMAPQueue that raise a failed HRESULT as a COM error and hand back the useful
// result.
namespace imapqueue {
// The entry's text value; command gets its code (DX_OUT_NOTHING when no entry has the token).
std::string Pop(IIMAPQueue* queue, int token, QueueOutCommand& command);
// S_OK, or S_FALSE without a connection.
HRESULT SetACLDirect(IIMAPQueue* queue, const std::string& folder, const std::string& user,
                     const std::string& rights, bool remove);
// The token of the request.
int GetFolderProp(IIMAPQueue* queue, const std::string& folder, QueuePropType type);
HRESULT SetFolderProp(IIMAPQueue* queue, const std::string& folder, QueuePropType type, const std::string& value);
// The access-list text ("error" when the server could not be asked).
std::string GetACLDirect(IIMAPQueue* queue, const std::string& folder);
}  // namespace imapqueue

// The non-empty lines of a text of the queue program (access lists), split at CR and LF.
std::vector<std::string> SplitQueueLines(const std::string& text);

// A text the queue program handed out (CoTaskMemAlloc'd) as a string; frees it.
std::string TakeQueueText(char* text);
