/*
 * Wraps an IStorage returned by an inner OpenProperty, taking over the reference it was handed,
 * and forwards every IStorage call to it. Each forwarded call runs inside Guard. The methods that
 * return a new stream, storage or enumerator clear the caller's out pointer first and hand back
 * the inner object unwrapped. The wrapper keeps its own reference count and deletes itself at
 * zero, which releases the inner storage through its ComPtr.
 */
#include "Pelmora/store/ClientMapiStorage.h"

#include "Pelmora/store/WrapperSupport.h"

using wrapper_support::Guard;

// Attach takes the caller's reference without an AddRef, so the caller must not release inner
// afterwards.
CClientMapiStorage::CClientMapiStorage(IStorage* inner) : inner_(ComPtr<IStorage>::Attach(inner)) {}

CClientMapiStorage::~CClientMapiStorage() = default;

HRESULT CClientMapiStorage::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // Only IUnknown and IStorage are answered; any other interface leaves *ppv null.
  if (!IsEqualGUID(riid, IID_IUnknown) && !IsEqualGUID(riid, IID_IStorage)) return E_NOINTERFACE;
  *ppv = static_cast<IStorage*>(this);
  AddRef();
  return S_OK;
}

ULONG CClientMapiStorage::AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG CClientMapiStorage::Release() {
  ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  // At zero the object deletes itself, and inner_ releases the inner storage.
  if (left == 0) delete this;
  return left;
}

HRESULT CClientMapiStorage::CreateStream(const OLECHAR* pwcsName, DWORD grfMode, DWORD reserved1, DWORD reserved2,
                                         IStream** ppstm) {
  // Cleared first, so a failure leaves the caller holding null rather than a stale pointer.
  if (ppstm) *ppstm = nullptr;
  // Streams created here are the inner storage's own and are not wrapped the way OpenProperty
  // wraps them.
  return Guard([&] { return inner_->CreateStream(pwcsName, grfMode, reserved1, reserved2, ppstm); });
}

HRESULT CClientMapiStorage::OpenStream(const OLECHAR* pwcsName, void* reserved1, DWORD grfMode, DWORD reserved2,
                                       IStream** ppstm) {
  if (ppstm) *ppstm = nullptr;
  return Guard([&] { return inner_->OpenStream(pwcsName, reserved1, grfMode, reserved2, ppstm); });
}

HRESULT CClientMapiStorage::CreateStorage(const OLECHAR* pwcsName, DWORD grfMode, DWORD reserved1, DWORD reserved2,
                                          IStorage** ppstg) {
  if (ppstg) *ppstg = nullptr;
  return Guard([&] { return inner_->CreateStorage(pwcsName, grfMode, reserved1, reserved2, ppstg); });
}

HRESULT CClientMapiStorage::OpenStorage(const OLECHAR* pwcsName, IStorage* pstgPriority, DWORD grfMode,
                                        SNB snbExclude, DWORD reserved, IStorage** ppstg) {
  if (ppstg) *ppstg = nullptr;
  return Guard([&] { return inner_->OpenStorage(pwcsName, pstgPriority, grfMode, snbExclude, reserved, ppstg); });
}

HRESULT CClientMapiStorage::CopyTo(DWORD ciidExclude, const IID* rgiidExclude, SNB snbExclude, IStorage* pstgDest) {
  return Guard([&] { return inner_->CopyTo(ciidExclude, rgiidExclude, snbExclude, pstgDest); });
}

HRESULT CClientMapiStorage::MoveElementTo(const OLECHAR* pwcsName, IStorage* pstgDest, const OLECHAR* pwcsNewName,
                                          DWORD grfFlags) {
  return Guard([&] { return inner_->MoveElementTo(pwcsName, pstgDest, pwcsNewName, grfFlags); });
}

// The caller's commit flags go to the inner storage unchanged.
HRESULT CClientMapiStorage::Commit(DWORD grfCommitFlags) {
  return Guard([&] { return inner_->Commit(grfCommitFlags); });
}

HRESULT CClientMapiStorage::Revert() {
  return Guard([&] { return inner_->Revert(); });
}

// The enumerator comes back from the inner storage unwrapped.
HRESULT CClientMapiStorage::EnumElements(DWORD reserved1, void* reserved2, DWORD reserved3, IEnumSTATSTG** ppenum) {
  if (ppenum) *ppenum = nullptr;
  return Guard([&] { return inner_->EnumElements(reserved1, reserved2, reserved3, ppenum); });
}

HRESULT CClientMapiStorage::DestroyElement(const OLECHAR* pwcsName) {
  return Guard([&] { return inner_->DestroyElement(pwcsName); });
}

HRESULT CClientMapiStorage::RenameElement(const OLECHAR* pwcsOldName, const OLECHAR* pwcsNewName) {
  return Guard([&] { return inner_->RenameElement(pwcsOldName, pwcsNewName); });
}

HRESULT CClientMapiStorage::SetElementTimes(const OLECHAR* pwcsName, const FILETIME* pctime, const FILETIME* patime,
                                            const FILETIME* pmtime) {
  return Guard([&] { return inner_->SetElementTimes(pwcsName, pctime, patime, pmtime); });
}

HRESULT CClientMapiStorage::SetClass(REFCLSID clsid) {
  return Guard([&] { return inner_->SetClass(clsid); });
}

HRESULT CClientMapiStorage::SetStateBits(DWORD grfStateBits, DWORD grfMask) {
  return Guard([&] { return inner_->SetStateBits(grfStateBits, grfMask); });
}

HRESULT CClientMapiStorage::Stat(STATSTG* pstatstg, DWORD grfStatFlag) {
  return Guard([&] { return inner_->Stat(pstatstg, grfStatFlag); });
}
