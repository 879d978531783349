// The common base of the wrappers of property objects (store, folders, messages,
// attachments): IMAPIProp once for all of them, forwarding to the inner object of the local
// store that the derived class supplies. Around the forwarding it takes the logon lock where
// the call changes or enumerates properties, translates entry IDs between the provider's
// store and the inner store, keeps the client's copy of the message flags, protects two named
// properties from being cleared, and wraps the streams, storages and tables it opens. No
// exception crosses the MAPI boundary.
//
// A wrapper class derives from CMapiPropFace<the MAPI interface it exposes>, whose IMAPIProp
// methods forward to this class, so that calls through the interface and through this base's
// own face reach the same code and share the one reference count.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "platform/mapi/mapicom.h"
#include "platform/mapi/mapidefs.h"

class CClientLogon;

class CClientMapiProp : public IMAPIProp {
 public:
  CClientMapiProp() = default;
  CClientMapiProp(const CClientMapiProp&) = delete;
  CClientMapiProp& operator=(const CClientMapiProp&) = delete;

  // IUnknown: IID_IUnknown and IID_IMAPIProp.
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  // At 0, OnFinalRelease once. The object is ended from then on: references taken while the
  // final release runs (a pass of the store's polling thread that opens a folder while the
  // release waits for it) come and go without ending it again.
  ULONG Release() override;
  // A reference only while the object has not ended; the provider shares a logged-on store
  // this way, so a store in its final release is never handed out again.
  bool TryAddRef();
  bool Ended() const { return (refs_.load(std::memory_order_acquire) & kEnded) != 0; }

  // IMAPIProp
  // The words noted for hResult (NoteFailureWords), else the inner object's answer.
  HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) override;
  // Forwarded without IMAPSTORE_LOCAL_ONLY.
  HRESULT SaveChanges(ULONG ulFlags) override;
  // The client's copy of the message flags answers PR_MESSAGE_FLAGS; entry IDs translated.
  HRESULT GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                   LPSPropValue* lppPropArray) override;
  HRESULT GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) override;
  // Streams, storages and tables come back wrapped.
  HRESULT OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags,
                       LPUNKNOWN* lppUnk) override;
  // K_IMAP_FOLDER_PREFIXED only becomes 1 (from a written 2); PR_IMAPSTORE_NOT_ON_SERVER is
  // never cleared; PR_MESSAGE_FLAGS is written to the client's copy too. Problems are reported.
  HRESULT SetProps(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) override;
  // The inner object's answer and problems are reported.
  HRESULT DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) override;
  HRESULT CopyTo(ULONG ciidExclude, LPCIID rgiidExclude, LPSPropTagArray lpExcludeProps, ULONG_PTR ulUIParam,
                 LPMAPIPROGRESS lpProgress, LPCIID lpInterface, LPVOID lpDestObj, ULONG ulFlags,
                 LPSPropProblemArray* lppProblems) override;
  HRESULT CopyProps(LPSPropTagArray lpIncludeProps, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                    LPCIID lpInterface, LPVOID lpDestObj, ULONG ulFlags, LPSPropProblemArray* lppProblems) override;
  HRESULT GetNamesFromIDs(LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid, ULONG ulFlags, ULONG* lpcPropNames,
                          LPMAPINAMEID** lpppPropNames) override;
  HRESULT GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames, ULONG ulFlags,
                          LPSPropTagArray* lppPropTags) override;

  // The inner object, without a reference.
  virtual IMAPIProp* GetInnerObject() = 0;
  // Deletes the object; derived classes release their inner object first where they must.
  virtual void OnFinalRelease();

  // The tag of a named property of this store. Looked up on the inner store where there is
  // one, since an object opened for reading cannot register a name. Throws CMAPIException.
  ULONG NamedTag(LPCWSTR name, ULONG type);
  // A PT_LONG value of obj, or missing when obj does not hold it.
  static LONG LongOr(IMAPIProp* obj, ULONG tag, LONG missing);

  CClientLogon* Logon() const { return logon_; }
  // Set by whoever makes the wrapper (the wrapper factory, or the logon for the store object).
  void SetLogon(CClientLogon* logon) { logon_ = logon; }

 protected:
  virtual ~CClientMapiProp() = default;
  // The words GetLastError gives for the failure hr until another one is noted (S_OK: none).
  void NoteFailureWords(HRESULT hr, std::string words);

 private:
  static constexpr ULONG kEnded = 0x80000000u;  // set in refs_ by the release that reached 0
  std::atomic<ULONG> refs_{1};
  CClientLogon* logon_ = nullptr;  // no reference; the store object keeps the logon alive
  std::mutex failureLock_;
  HRESULT failure_ = S_OK;
  std::string failureWords_;
};

// The face a wrapper hands out: interface I first, then the property wrapper base. Every
// IMAPIProp method of either leads to CClientMapiProp unless the wrapper overrides it again.
// QueryInterface answers I and the interfaces I derives from with the I face.
template <class I>
class CMapiPropFace : public I, public CClientMapiProp {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = com_detail::FindInChain<I>(static_cast<I*>(this), riid);
    if (!*ppv) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return CClientMapiProp::AddRef(); }
  ULONG Release() override { return CClientMapiProp::Release(); }

  HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) override {
    return CClientMapiProp::GetLastError(hResult, ulFlags, lppMAPIError);
  }
  HRESULT SaveChanges(ULONG ulFlags) override { return CClientMapiProp::SaveChanges(ulFlags); }
  HRESULT GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                   LPSPropValue* lppPropArray) override {
    return CClientMapiProp::GetProps(lpPropTagArray, ulFlags, lpcValues, lppPropArray);
  }
  HRESULT GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) override {
    return CClientMapiProp::GetPropList(ulFlags, lppPropTagArray);
  }
  HRESULT OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags,
                       LPUNKNOWN* lppUnk) override {
    return CClientMapiProp::OpenProperty(ulPropTag, lpiid, ulInterfaceOptions, ulFlags, lppUnk);
  }
  HRESULT SetProps(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) override {
    return CClientMapiProp::SetProps(cValues, lpPropArray, lppProblems);
  }
  HRESULT DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) override {
    return CClientMapiProp::DeleteProps(lpPropTagArray, lppProblems);
  }
  HRESULT CopyTo(ULONG ciidExclude, LPCIID rgiidExclude, LPSPropTagArray lpExcludeProps, ULONG_PTR ulUIParam,
                 LPMAPIPROGRESS lpProgress, LPCIID lpInterface, LPVOID lpDestObj, ULONG ulFlags,
                 LPSPropProblemArray* lppProblems) override {
    return CClientMapiProp::CopyTo(ciidExclude, rgiidExclude, lpExcludeProps, ulUIParam, lpProgress, lpInterface,
                                   lpDestObj, ulFlags, lppProblems);
  }
  HRESULT CopyProps(LPSPropTagArray lpIncludeProps, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                    LPCIID lpInterface, LPVOID lpDestObj, ULONG ulFlags, LPSPropProblemArray* lppProblems) override {
    return CClientMapiProp::CopyProps(lpIncludeProps, ulUIParam, lpProgress, lpInterface, lpDestObj, ulFlags,
                                      lppProblems);
  }
  HRESULT GetNamesFromIDs(LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid, ULONG ulFlags, ULONG* lpcPropNames,
                          LPMAPINAMEID** lpppPropNames) override {
    return CClientMapiProp::GetNamesFromIDs(lppPropTags, lpPropSetGuid, ulFlags, lpcPropNames, lpppPropNames);
  }
  HRESULT GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames, ULONG ulFlags,
                          LPSPropTagArray* lppPropTags) override {
    return CClientMapiProp::GetIDsFromNames(cPropNames, lppPropNames, ulFlags, lppPropTags);
  }

 protected:
  CMapiPropFace() = default;
  ~CMapiPropFace() override = default;
};
