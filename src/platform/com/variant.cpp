/*
 * Manages what a VARIANT owns. Clearing frees a held BSTR or releases a held interface. Copying
 * duplicates the BSTR or adds a reference before the destination is replaced.
 */
#include "platform/com/variant.h"

#include "platform/com/bstr.h"

#include <cstring>

void VariantInit(VARIANT* v) {
  if (!v) return;
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  // A by-reference VARIANT owns nothing, so only its tag and value are reset.
  if (!(v->vt & VT_BYREF)) {
    switch (v->vt) {
      case VT_BSTR: SysFreeString(v->bstrVal); break;
      case VT_UNKNOWN:
      case VT_DISPATCH:
        if (v->punkVal) v->punkVal->Release();
        break;
      default:
        // Arrays are refused, and the VARIANT is left as it was.
        if (v->vt & VT_ARRAY) return DISP_E_BADVARTYPE;
        break;
    }
  }
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_INVALIDARG;
  // This returns early because otherwise clearing dest would free the value being copied.
  if (dest == src) return S_OK;
  VARIANT copy = *src;
  if (!(src->vt & VT_BYREF)) {
    if (src->vt & VT_ARRAY) return DISP_E_BADVARTYPE;
    if (src->vt == VT_BSTR && src->bstrVal) {
      copy.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(src->bstrVal), SysStringByteLen(src->bstrVal));
      if (!copy.bstrVal) return E_OUTOFMEMORY;
    } else if ((src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) && src->punkVal) {
      src->punkVal->AddRef();
    }
  }
  // The copy is built first, so a failed BSTR allocation leaves dest untouched. If clearing dest
  // fails, the new BSTR or added reference is undone.
  HRESULT hr = VariantClear(dest);
  if (FAILED(hr)) {
    VARIANT undo = copy;
    if (undo.vt == src->vt && !(src->vt & VT_BYREF)) VariantClear(&undo);
    return hr;
  }
  *dest = copy;
  return S_OK;
}
