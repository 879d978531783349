// Members that one area of the provider calls while another area is still building them.
// Each definition here answers the failure its caller copes with and names the area that
// replaces it; no test relies on one. The file goes away once every area has landed.

#include "Pelmora/ClientMapiMessage.h"
#include "Pelmora/ClientMsgStore.h"

// ---- Synchronisation engine, later parts ---------------------------------------------------

// Incoming messages (sync/IncomingMessages.cpp) and UIDs, flags and UIDVALIDITY
// (sync/UidsAndFlags.cpp). Until they are built every entry of theirs fails, so the polling
// thread offers it a few times and then drops it with a trace line.
HRESULT CClientMsgStore::OnMessage(CoTaskMemPtr<char>, const CMapiBinary&, CoTaskMemPtr<char>, int,
                                   CoTaskMemPtr<char>) {
  return E_NOTIMPL;
}
HRESULT CClientMsgStore::OnUid(const CMapiBinary&, const char*, int) { return E_NOTIMPL; }
HRESULT CClientMsgStore::OnFlags(const char*, const CMapiBinary&, const char*, int) { return E_NOTIMPL; }
HRESULT CClientMsgStore::OnUidValidity(const CMapiBinary&, const char*, int) { return E_NOTIMPL; }

// The append of a saved message (sync/MessageAppend.cpp): nothing goes to the server.
void CClientMsgStore::AppendMessage(IMessage*) {}

// ---- Sending over SMTP (synchronisation engine II) ----------------------------------------
HRESULT CClientMapiMessage::SendBySmtp() { return E_NOTIMPL; }
