/*
 * Implements the shared IMAPIProp wrapper base and a few small entry-ID helpers. Each IMAPIProp
 * call finds the inner object through GetInnerObject and forwards to it, most of them under the
 * logon lock and behind a catch that turns any exception into an HRESULT. GetProps and SetProps
 * move PR_MESSAGE_FLAGS over to PR_IMAPSTORE_MESSAGE_FLAGS and translate entry IDs through the
 * logon's translation. OpenProperty wraps the streams, storages and tables it returns. The
 * reference count carries an ended bit so that the final release runs once, and GetLastError
 * prefers the words stored by NoteFailureWords over the inner object's answer.
 */
#include "Pelmora/store/ClientMapiProp.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

#include "MapiWrapper/MapiAllocators.h"
#include "MapiWrapper/MapiException.h"
#include "MapiWrapper/MapiHolders.h"
#include "MapiWrapper/MapiNames.h"
#include "Pelmora/base/StoreProps.h"
#include "Pelmora/base/Trace.h"
#include "Pelmora/store/ClientLogon.h"
#include "Pelmora/store/ClientMapiStorage.h"
#include "Pelmora/store/ClientMapiStream.h"
#include "Pelmora/store/ClientMapiTable.h"
#include "Pelmora/store/WrapperSupport.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/win/ascii.h"

namespace wrapper_support {

// Each byte becomes two uppercase hex digits, high nibble first: the bytes 0x0A 0xF3 give "0AF3".
// A cb of 0 gives an empty string.
std::string HexEntryID(ULONG cb, const BYTE* bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(std::size_t{cb} * 2);
  for (ULONG i = 0; i < cb; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
  return out;
}

// Returns empty when obj is null, when the read fails, or when PR_ENTRYID comes back as anything
// but PT_BINARY (such as a PT_ERROR value). The holder frees the value on every return path after
// it.
std::string HexEntryIDOf(IMAPIProp* obj) {
  LPSPropValue value = nullptr;
  if (!obj || FAILED(HrGetOneProp(obj, PR_ENTRYID, &value)) || !value) return {};
  std::unique_ptr<SPropValue, MapiFree> hold(value);
  if (PROP_TYPE(value->ulPropTag) != PT_BINARY) return {};
  return HexEntryID(value->Value.bin.cb, value->Value.bin.lpb);
}

// Reads every row of the table with PR_ENTRYID as the only column, with no restriction and no
// sort. The caller owns *rows and must free it.
HRESULT EntryIdRows(IMAPITable* table, LPSRowSet* rows) {
  SizedSPropTagArray(1, columns);
  columns.cValues = 1;
  columns.aulPropTag[0] = PR_ENTRYID;
  return HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0, rows);
}

// Compares the whole string, ignoring ASCII case, so only that exact class matches and a longer
// dotted class does not.
bool IsAppointmentClass(const std::string& containerClass) {
  return AsciiEqualNoCase(containerClass, "IPF.Appointment");
}

}  // namespace wrapper_support

using wrapper_support::LogonLock;
using wrapper_support::MapiFree;
using wrapper_support::TranslationOf;

namespace {

// "<tag name> von <display name, else subject, else nothing>".
std::string StreamLabel(IMAPIProp* inner, ULONG tag) {
  // The display name is tried before the subject. Only a non-null PT_STRING8 value counts, so a
  // missing or error value falls through to the next tag. With neither, the label ends in " von "
  // with nothing after it.
  std::string name;
  for (ULONG nameTag : {PR_DISPLAY_NAME, PR_SUBJECT}) {
    LPSPropValue value = nullptr;
    if (SUCCEEDED(HrGetOneProp(inner, nameTag, &value)) && value) {
      std::unique_ptr<SPropValue, MapiFree> hold(value);
      if (PROP_TYPE(value->ulPropTag) == PT_STRING8 && value->Value.lpszA) {
        name = value->Value.lpszA;
        break;
      }
    }
  }
  return GetPropTagName(tag) + " von " + name;
}

}  // namespace

// Only IUnknown and IMAPIProp are answered here. *ppv is cleared first, so a refusal leaves null
// behind.
HRESULT CClientMapiProp::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualGUID(riid, IID_IUnknown) && !IsEqualGUID(riid, IID_IMAPIProp)) return E_NOINTERFACE;
  *ppv = static_cast<IMAPIProp*>(this);
  AddRef();
  return S_OK;
}

// The ended bit is masked off the returned count. A reference taken after the final release turns
// kEnded into kEnded+1 and reports 1, not a huge number.
ULONG CClientMapiProp::AddRef() { return (refs_.fetch_add(1, std::memory_order_relaxed) + 1) & ~kEnded; }

ULONG CClientMapiProp::Release() {
  ULONG count = refs_.load(std::memory_order_relaxed);
  for (;;) {
    // The last reference marks the object ended in the same step, so that nobody shares it
    // between the count's end and the final release.
    const ULONG next = count == 1 ? kEnded : count - 1;
    // Example: with two references the loop stores 1 and returns 1. With one reference it stores
    // kEnded, calls OnFinalRelease once and returns 0. A reference taken during that release makes
    // kEnded+1, and its Release drops back to kEnded and returns 0 without a second final release.
    // A failed exchange reloads count and retries.
    if (refs_.compare_exchange_weak(count, next, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      if (count == 1) OnFinalRelease();
      return next & ~kEnded;
    }
  }
}

// Fails at 0 and whenever the ended bit is set, so kEnded+1 (a reference taken during the final
// release) still refuses. If another thread changed the count, the exchange retries with the
// reloaded value.
bool CClientMapiProp::TryAddRef() {
  ULONG count = refs_.load(std::memory_order_relaxed);
  while (count != 0 && !(count & kEnded)) {
    if (refs_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel, std::memory_order_relaxed))
      return true;
  }
  return false;
}

// The default final release is a plain delete, which is only valid for heap-allocated wrappers.
void CClientMapiProp::OnFinalRelease() { delete this; }

ULONG CClientMapiProp::NamedTag(LPCWSTR name, ULONG type) {
  // The inner store is preferred. Only without a logon or without an inner store is the name
  // resolved on this object's own inner object.
  IMAPIProp* where = logon_ && logon_->InnerStore() ? static_cast<IMAPIProp*>(logon_->InnerStore()) : GetInnerObject();
  return NamedPropTag(where, name, type);
}

LONG CClientMapiProp::LongOr(IMAPIProp* obj, ULONG tag, LONG missing) {
  LPSPropValue value = nullptr;
  if (!obj || FAILED(HrGetOneProp(obj, tag, &value)) || !value) return missing;
  std::unique_ptr<SPropValue, MapiFree> hold(value);
  // The full tag is compared, so a PT_ERROR value for a missing property yields missing rather
  // than its error code.
  return value->ulPropTag == tag ? value->Value.l : missing;
}

void CClientMapiProp::NoteFailureWords(HRESULT hr, std::string words) {
  std::lock_guard hold(failureLock_);
  failure_ = hr;
  // Noting a success clears the words. From then on GetLastError falls back to the inner object
  // for every code until a new failure is noted.
  failureWords_ = FAILED(hr) ? std::move(words) : std::string();
}

HRESULT CClientMapiProp::GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) {
  if (!lppMAPIError) return MAPI_E_INVALID_PARAMETER;
  std::string words;
  {
    std::lock_guard hold(failureLock_);
    // The noted words answer only a failed code equal to the last noted one. Any other hResult, or
    // a match with empty words, goes to the inner object.
    if (FAILED(failure_) && hResult == failure_) words = failureWords_;
  }
  if (words.empty()) {
    IMAPIProp* inner = GetInnerObject();
    if (!inner) return E_UNEXPECTED;
    HRESULT hr = inner->GetLastError(hResult, ulFlags, lppMAPIError);
    TraceHr("GetLastError", hr);
    return hr;
  }
  *lppMAPIError = nullptr;
  void* block = nullptr;
  if (HRESULT hr = g_mapiAllocators.allocateBuffer(sizeof(MAPIERROR), &block); FAILED(hr)) return hr;
  auto* error = static_cast<LPMAPIERROR>(block);
  *error = MAPIERROR{MAPI_ERROR_VERSION, nullptr, nullptr, 0, 0};
  void* copy = nullptr;
  // The text is chained to the MAPIERROR block with allocateMore, so the caller's single free
  // releases both. The copy includes the terminating zero. If the chain fails, the block is freed
  // before returning.
  if (HRESULT hr = g_mapiAllocators.allocateMore(static_cast<ULONG>(words.size() + 1), block, &copy); FAILED(hr)) {
    g_mapiAllocators.freeBuffer(block);
    return hr;
  }
  std::memcpy(copy, words.c_str(), words.size() + 1);
  error->lpszError = static_cast<LPTSTR>(copy);
  *lppMAPIError = error;
  return S_OK;
}

HRESULT CClientMapiProp::SaveChanges(ULONG ulFlags) {
  HRESULT hr = E_FAIL;
  try {
    IMAPIProp* inner = GetInnerObject();
    if (!inner) return E_UNEXPECTED;
    // IMAPSTORE_LOCAL_ONLY is stripped, so that flag never reaches the inner object's save.
    hr = inner->SaveChanges(ulFlags & ~IMAPSTORE_LOCAL_ONLY);
  } catch (...) {
    hr = E_FAIL;
  }
  TraceHr("SaveChanges", hr);
  return hr;
}

HRESULT CClientMapiProp::GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                                  LPSPropValue* lppPropArray) {
  if (!lpcValues || !lppPropArray) return MAPI_E_INVALID_PARAMETER;
  IMAPIProp* inner = GetInnerObject();
  if (!inner) return E_UNEXPECTED;
  ULONG count = 0;
  LPSPropValue values = nullptr;
  HRESULT hr = MAPI_E_NO_SUPPORT;
  try {
    if (lpPropTagArray) {
      // The client's flags are the wrapper's own copy; ask the inner object for that in place.
      std::vector<BYTE> copy(CbSPropTagArray(lpPropTagArray));
      std::memcpy(copy.data(), lpPropTagArray, copy.size());
      auto* tags = reinterpret_cast<LPSPropTagArray>(copy.data());
      for (ULONG i = 0; i < tags->cValues; ++i) {
        if (tags->aulPropTag[i] == PR_MESSAGE_FLAGS) tags->aulPropTag[i] = PR_IMAPSTORE_MESSAGE_FLAGS;
      }
      hr = inner->GetProps(tags, ulFlags, &count, &values);
    } else {
      hr = inner->GetProps(nullptr, ulFlags, &count, &values);
    }
  } catch (...) {
    hr = MAPI_E_NO_SUPPORT;
  }
  // On failure, the inner object's result, count and values are handed back as they are, without
  // translation.
  if (FAILED(hr)) {
    *lpcValues = count;
    *lppPropArray = values;
    return hr;
  }
  // The inner array is freed when this method returns; the caller gets the array produced by
  // translation.
  std::unique_ptr<SPropValue, MapiFree> innerValues(values);
  if (!values) {
    *lpcValues = 0;
    *lppPropArray = nullptr;
    return hr;
  }
  if (lpPropTagArray) {
    // Renamed back so the caller sees the tag it asked for, now holding the client's copy.
    for (ULONG i = 0; i < count; ++i) {
      if (values[i].ulPropTag == PR_IMAPSTORE_MESSAGE_FLAGS) values[i].ulPropTag = PR_MESSAGE_FLAGS;
    }
  } else {
    // All properties: the copy stands in for the inner flags and is not listed of its own.
    LPSPropValue flagsCopy = nullptr;
    for (ULONG i = 0; i < count; ++i) {
      if (values[i].ulPropTag == PR_IMAPSTORE_MESSAGE_FLAGS) flagsCopy = &values[i];
    }
    // Example: inner values {A, PR_MESSAGE_FLAGS=1, PR_IMAPSTORE_MESSAGE_FLAGS=5, B} become {A,
    // PR_MESSAGE_FLAGS=5, B} with count 3. If the inner object has no PR_MESSAGE_FLAGS, the
    // skipped copy leaves a free slot, so appending at values[kept] stays inside the original
    // count.
    if (flagsCopy) {
      LONG flags = flagsCopy->Value.l;
      ULONG kept = 0;
      bool hadFlags = false;
      for (ULONG i = 0; i < count; ++i) {
        if (values[i].ulPropTag == PR_IMAPSTORE_MESSAGE_FLAGS) continue;
        if (values[i].ulPropTag == PR_MESSAGE_FLAGS) {
          values[i].Value.l = flags;
          hadFlags = true;
        }
        values[kept++] = values[i];
      }
      if (!hadFlags) {
        values[kept].ulPropTag = PR_MESSAGE_FLAGS;
        values[kept].dwAlignPad = 0;
        values[kept].Value.l = flags;
        ++kept;
      }
      count = kept;
    }
  }
  // Entry IDs are translated for the client. A null result is reported as out of memory, and
  // nothing is handed back.
  LPSPropValue out = TranslationOf(Logon()).TranslatePropArray(count, values);
  if (!out) {
    *lpcValues = 0;
    *lppPropArray = nullptr;
    return MAPI_E_NOT_ENOUGH_MEMORY;
  }
  *lpcValues = count;
  *lppPropArray = out;
  return hr;
}

HRESULT CClientMapiProp::GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) {
  HRESULT hr = E_FAIL;
  try {
    // The logon lock is held while the inner object enumerates its properties.
    LogonLock lock(Logon());
    IMAPIProp* inner = GetInnerObject();
    if (!inner) return E_UNEXPECTED;
    hr = inner->GetPropList(ulFlags, lppPropTagArray);
  } catch (...) {
    hr = E_FAIL;
  }
  TraceHr("GetPropList", hr);
  return hr;
}

HRESULT CClientMapiProp::OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags,
                                      LPUNKNOWN* lppUnk) {
  if (!lpiid || !lppUnk) return MAPI_E_INVALID_PARAMETER;
  HRESULT hr = E_FAIL;
  try {
    LogonLock lock(Logon());
    IMAPIProp* inner = GetInnerObject();
    if (!inner) return E_UNEXPECTED;
    LPUNKNOWN unk = nullptr;
    hr = inner->OpenProperty(ulPropTag, lpiid, ulInterfaceOptions, ulFlags, &unk);
    if (FAILED(hr)) {
      // Not found and no-interface are routine answers when a client probes for a property, so
      // only other failures are traced.
      if (hr != MAPI_E_NOT_FOUND && hr != E_NOINTERFACE) TraceHr("OpenProperty", hr);
      *lppUnk = nullptr;
      return hr;
    }
    // The wrapper takes over the reference the inner call returned.
    if (!unk) {
      *lppUnk = nullptr;
    } else if (IsEqualGUID(*lpiid, IID_IStorage)) {
      *lppUnk = new CClientMapiStorage(static_cast<IStorage*>(unk));
    } else if (IsEqualGUID(*lpiid, IID_IStream)) {
      // The stream is attached first, so if building the label throws, the ComPtr releases the
      // stream instead of leaking it. Detach then hands the reference to the stream wrapper.
      ComPtr<IStream> stream = ComPtr<IStream>::Attach(static_cast<IStream*>(unk));
      std::string label = StreamLabel(inner, ulPropTag);
      *lppUnk = new CClientMapiStream(stream.Detach(), std::move(label));
    } else if (IsEqualGUID(*lpiid, IID_IMAPITable)) {
      *lppUnk = new CClientMapiTable(Logon(), static_cast<IMAPITable*>(unk), TableKind::Property, "Open Property");
    } else {
      *lppUnk = unk;
    }
  } catch (...) {
    // Any exception becomes E_FAIL, while a failure already held in hr is kept.
    if (SUCCEEDED(hr)) hr = E_FAIL;
  }
  return hr;
}

HRESULT CClientMapiProp::SetProps(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) {
  if (lppProblems) *lppProblems = nullptr;
  // Zero values or a null array is refused before anything is written. *lppProblems is cleared
  // first, so every early return leaves it null.
  if (cValues == 0 || !lpPropArray) return MAPI_E_INVALID_PARAMETER;
  HRESULT hr = E_FAIL;
  try {
    LogonLock lock(Logon());
    IMAPIProp* inner = GetInnerObject();
    if (!inner) return E_UNEXPECTED;
    // Both named tags are resolved before the write. A failed lookup throws, and the catch below
    // reports the exception's failure code.
    ULONG prefixedTag = NamedTag(K_IMAP_FOLDER_PREFIXED, PT_LONG);
    ULONG dummyTag = NamedTag(K_DUMMY, PT_LONG);
    const EntryIDTranslation& translation = TranslationOf(Logon());

    // Every rewrite below happens on this translated copy, so the caller's array keeps its own
    // tags and values.
    std::unique_ptr<SPropValue, MapiFree> copy(translation.TranslatePropArrayForWrite(cValues, lpPropArray));
    if (!copy) return MAPI_E_NOT_ENOUGH_MEMORY;
    LPSPropValue values = copy.get();
    std::vector<ULONG> flagPositions;
    for (ULONG i = 0; i < cValues; ++i) {
      ULONG tag = values[i].ulPropTag;
      if (tag == prefixedTag) {
        // Only a written 2 sets the prefix mark, and only to 1; it is never cleared here.
        if (values[i].Value.l == 2) {
          values[i].Value.l = 1;
        } else {
          // Any other written value is moved to the dummy tag, so the write goes through without
          // touching the mark: writing 0 or 1 leaves the mark as it was.
          values[i].ulPropTag = dummyTag;
        }
      } else if (tag == PR_IMAPSTORE_NOT_ON_SERVER && values[i].Value.l == 0) {
        // A written 0 is moved to the dummy tag the same way, while a non-zero value passes
        // through.
        values[i].ulPropTag = dummyTag;
      } else if (tag == PR_MESSAGE_FLAGS) {
        flagPositions.push_back(i);
      }
    }

    LPSPropProblemArray problems = nullptr;
    hr = inner->SetProps(cValues, values, &problems);
    std::unique_ptr<SPropProblemArray, MapiFree> innerProblems(problems);
    if (hr == E_ACCESSDENIED) {
      // A batch refused as a whole may still take its values one by one; what each single
      // write refuses is reported, and the refusal stands when nothing could be written.
      std::vector<SPropProblem> refused;
      for (ULONG i = 0; i < cValues; ++i) {
        HRESULT one = inner->SetProps(1, &values[i], nullptr);
        // Each problem records the caller's original tag and its index, not the rewritten tag.
        if (FAILED(one)) refused.push_back(SPropProblem{i, lpPropArray[i].ulPropTag, one});
      }
      innerProblems.reset();
      // Example: with three values of which one is refused, hr becomes S_OK and one problem is
      // reported. With all three refused, the first refusal's code is returned.
      if (refused.size() == cValues) {
        hr = refused.front().scode;
      } else {
        hr = S_OK;
        if (!refused.empty() && lppProblems) {
          LPSPropProblemArray out = nullptr;
          if (SUCCEEDED(wrapper_support::AllocateBuffer(CbNewSPropProblemArray(refused.size()), &out))) {
            out->cProblem = static_cast<ULONG>(refused.size());
            for (std::size_t k = 0; k < refused.size(); ++k) out->aProblem[k] = refused[k];
            innerProblems.reset(out);
          }
        }
      }
    }
    // The caller takes ownership of whichever problem array is left, either the inner one or the
    // one built above.
    if (lppProblems) *lppProblems = innerProblems.release();

    if (SUCCEEDED(hr) && !flagPositions.empty()) {
      // Every write of the message flags goes to the client's copy as well.
      std::vector<SPropValue> flagValues;
      for (ULONG position : flagPositions) {
        SPropValue v = values[position];
        v.ulPropTag = PR_IMAPSTORE_MESSAGE_FLAGS;
        flagValues.push_back(v);
      }
      // Runs only after the main write succeeded and uses the translated value. Its result is
      // ignored.
      inner->SetProps(static_cast<ULONG>(flagValues.size()), flagValues.data(), nullptr);
    }
  } catch (const CMAPIException& e) {
    // A CMAPIException that carries a success code is still reported as E_FAIL.
    hr = FAILED(e.hr) ? e.hr : E_FAIL;
  } catch (...) {
    hr = E_FAIL;
  }
  TraceHr("SetProps", hr);
  return hr;
}

HRESULT CClientMapiProp::DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) {
  HRESULT hr = E_FAIL;
  try {
    LogonLock lock(Logon());
    IMAPIProp* inner = GetInnerObject();
    if (!inner) return E_UNEXPECTED;
    // Forwarded under the logon lock. The inner problem array goes straight to the caller.
    hr = inner->DeleteProps(lpPropTagArray, lppProblems);
  } catch (...) {
    hr = E_FAIL;
  }
  TraceHr("DeleteProps", hr);
  return hr;
}

HRESULT CClientMapiProp::CopyTo(ULONG ciidExclude, LPCIID rgiidExclude, LPSPropTagArray lpExcludeProps,
                                ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, LPCIID lpInterface,
                                LPVOID lpDestObj, ULONG ulFlags, LPSPropProblemArray* lppProblems) {
  HRESULT hr = E_FAIL;
  try {
    LogonLock lock(Logon());
    IMAPIProp* inner = GetInnerObject();
    if (!inner) return E_UNEXPECTED;
    // Forwarded unchanged under the logon lock; no entry IDs or flags are rewritten on this path.
    hr = inner->CopyTo(ciidExclude, rgiidExclude, lpExcludeProps, ulUIParam, lpProgress, lpInterface, lpDestObj,
                       ulFlags, lppProblems);
  } catch (...) {
    hr = E_FAIL;
  }
  TraceHr("CClientMapiProp::CopyTo", hr);
  return hr;
}

HRESULT CClientMapiProp::CopyProps(LPSPropTagArray lpIncludeProps, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                                   LPCIID lpInterface, LPVOID lpDestObj, ULONG ulFlags,
                                   LPSPropProblemArray* lppProblems) {
  HRESULT hr = E_FAIL;
  try {
    LogonLock lock(Logon());
    IMAPIProp* inner = GetInnerObject();
    if (!inner) return E_UNEXPECTED;
    // Like CopyTo, forwarded unchanged under the logon lock, with the inner object's problems
    // passed straight through.
    hr = inner->CopyProps(lpIncludeProps, ulUIParam, lpProgress, lpInterface, lpDestObj, ulFlags, lppProblems);
  } catch (...) {
    hr = E_FAIL;
  }
  TraceHr("CClientMapiProp::CopyProps", hr);
  return hr;
}

HRESULT CClientMapiProp::GetNamesFromIDs(LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid, ULONG ulFlags,
                                         ULONG* lpcPropNames, LPMAPINAMEID** lpppPropNames) {
  HRESULT hr = E_FAIL;
  try {
    LogonLock lock(Logon());
    IMAPIProp* inner = GetInnerObject();
    if (!inner) return E_UNEXPECTED;
    // Name mapping goes to this object's inner object under the logon lock, unlike NamedTag, which
    // prefers the inner store.
    hr = inner->GetNamesFromIDs(lppPropTags, lpPropSetGuid, ulFlags, lpcPropNames, lpppPropNames);
  } catch (...) {
    hr = E_FAIL;
  }
  TraceHr("CClientMapiProp::GetNamesFromIDs", hr);
  return hr;
}

HRESULT CClientMapiProp::GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames, ULONG ulFlags,
                                         LPSPropTagArray* lppPropTags) {
  HRESULT hr = E_FAIL;
  try {
    LogonLock lock(Logon());
    IMAPIProp* inner = GetInnerObject();
    if (!inner) return E_UNEXPECTED;
    // Same treatment as GetNamesFromIDs: the lock is held, the inner object answers, and any
    // exception becomes E_FAIL.
    hr = inner->GetIDsFromNames(cPropNames, lppPropNames, ulFlags, lppPropTags);
  } catch (...) {
    hr = E_FAIL;
  }
  TraceHr("CClientMapiProp::GetIDsFromNames", hr);
  return hr;
}
