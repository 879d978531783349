// The IDispatch half of a dual interface, answered from the interface's type-library
// description and a table that binds each DISPID to the vtable method.
//
//   template <> struct DispatchTraits<IFoo> {
//     static const InterfaceDesc& Desc();
//     static std::span<const DispBinding<IFoo>> Bindings();   // { {1, &DispCall<&IFoo::Bar>}, ... }
//   };
//   class Foo : public ComObject<DispatchImpl<IFoo>> { ... IFoo's methods ... };
//
// Invoke converts the arguments by the C++ parameter types of the bound method:
//   int, unsigned, enumerations  <- VT_I1..VT_UI8, VT_INT, VT_UINT, VT_BOOL (also by reference)
//   VARIANT_BOOL                 <- VT_BOOL or an integer (non-zero is true)
//   const char*                  <- VT_LPSTR, or VT_BSTR converted to the ANSI code page; empty/null -> null
//   BSTR                         <- VT_BSTR (also by reference); empty/null -> null
//   T* (out, not retval)         <- VT_BYREF of the matching type; char** also from VT_BYREF|VT_BSTR,
//                                   converted when the callee wrote text (the task memory is freed)
//   Record** (out, not retval)   <- VT_BYREF|VT_PTR: where the callee puts an array of records
//   retval                       -> *pVarResult: VT_I4, VT_UI4, VT_BOOL, VT_BSTR or VT_DISPATCH/VT_UNKNOWN
// Named arguments are refused (DISP_E_NONAMEDARGS). GetTypeInfoCount answers 1; no ITypeInfo
// object exists here, so GetTypeInfo answers E_NOTIMPL.
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/comobject.h"
#include "platform/com/taskmem.h"
#include "platform/com/typelib.h"
#include "platform/win/codepage.h"

#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>

// One row of DispatchTraits<I>::Bindings(). Invoke scans the rows for the requested DISPID and
// calls call with the object, the MethodDesc found for that DISPID, and the caller's DISPPARAMS,
// result and argErr. The pointer is normally DispCall<&I::Method>.
template <class I>
struct DispBinding {
  DISPID dispid;
  HRESULT (*call)(I* self, const MethodDesc& method, DISPPARAMS* params, VARIANT* result, UINT* argErr);
};

// Specialized per interface with Desc() and Bindings(). DispatchImpl<I> uses both, so it cannot be
// instantiated for an interface that lacks a specialization.
template <class I>
struct DispatchTraits;

namespace com_detail {

// Reads any integer-like VARIANT, by value or through VT_BYREF, widened to LONGLONG. It answers
// false for a null by-reference pointer or a non-integer type such as VT_BSTR or VT_R8. VT_BOOL
// yields the stored VARIANT_BOOL, so true reads as -1, and a VT_UI8 above the LONGLONG range wraps
// to a negative value.
inline bool ReadInteger(const VARIANTARG& v, LONGLONG& out) {
  bool ref = (v.vt & VT_BYREF) != 0;
  if (ref && !v.byref) return false;
  switch (v.vt & ~VT_BYREF) {
    case VT_I1: out = ref ? *static_cast<const CHAR*>(v.byref) : v.cVal; return true;
    case VT_UI1: out = ref ? *v.pbVal : v.bVal; return true;
    case VT_I2: out = ref ? *v.piVal : v.iVal; return true;
    case VT_UI2: out = ref ? *static_cast<const USHORT*>(v.byref) : v.uiVal; return true;
    case VT_BOOL: out = ref ? *v.pboolVal : v.boolVal; return true;
    case VT_I4: out = ref ? *v.plVal : v.lVal; return true;
    case VT_INT: out = ref ? *v.pintVal : v.intVal; return true;
    case VT_UI4: out = ref ? *v.pulVal : v.ulVal; return true;
    case VT_UINT: out = ref ? *v.puintVal : v.uintVal; return true;
    case VT_I8: out = ref ? *v.pllVal : v.llVal; return true;
    case VT_UI8: out = static_cast<LONGLONG>(ref ? *static_cast<const ULONGLONG*>(v.byref) : v.ullVal); return true;
    default: return false;
  }
}

// A per-parameter adapter, one for each C++ parameter type. Load reads the caller's VARIANT, or
// gets nullptr for a retval parameter. Get yields what is passed to the method. Finish runs after
// the method with its success and hands back out-values or frees temporaries.
template <class T>
struct ArgSlot;

// Integers and enumerations by value.
template <class T>
  requires((std::is_integral_v<T> || std::is_enum_v<T>) && !std::is_same_v<T, VARIANT_BOOL>)
struct ArgSlot<T> {
  T value{};
  HRESULT Load(VARIANTARG* v) {
    LONGLONG n;
    if (!v || !ReadInteger(*v, n)) return DISP_E_TYPEMISMATCH;
    // Either signedness of the same width is accepted (a script's -1 for an unsigned value).
    if constexpr (sizeof(T) < 8) {
      // The accepted range is the union of the signed and unsigned ranges of T's width. For a
      // 4-byte T, lo is -2147483648 and hi is 4294967295, so -1 stored into an unsigned becomes
      // 0xFFFFFFFF, while 4294967296 gives DISP_E_OVERFLOW. 8-byte types take every LONGLONG
      // unchecked.
      constexpr LONGLONG lo = -(1LL << (sizeof(T) * 8 - 1));
      constexpr LONGLONG hi = (1LL << (sizeof(T) * 8)) - 1;
      if (n < lo || n > hi) return DISP_E_OVERFLOW;
    }
    if constexpr (std::is_enum_v<T>) {
      value = static_cast<T>(static_cast<std::underlying_type_t<T>>(n));
    } else {
      value = static_cast<T>(n);
    }
    return S_OK;
  }
  T Get() { return value; }
  void Finish(bool, VARIANT*) {}
};

template <>
struct ArgSlot<VARIANT_BOOL> {
  VARIANT_BOOL value = VARIANT_FALSE;
  HRESULT Load(VARIANTARG* v) {
    LONGLONG n;
    if (!v || !ReadInteger(*v, n)) return DISP_E_TYPEMISMATCH;
    // Any non-zero integer becomes VARIANT_TRUE, including VT_BOOL's -1; a script passing 2
    // arrives as VARIANT_TRUE.
    value = n ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  VARIANT_BOOL Get() { return value; }
  void Finish(bool, VARIANT*) {}
};

template <>
struct ArgSlot<const char*> {
  // value points either into the caller's VARIANT (VT_LPSTR) or into storage, which holds the ANSI
  // conversion of a BSTR. storage lives in InvokeMember's slot tuple for the whole call, so the
  // pointer stays valid until the method returns.
  const char* value = nullptr;
  std::string storage;
  HRESULT Load(VARIANTARG* v) {
    if (!v) return DISP_E_TYPEMISMATCH;
    switch (v->vt) {
      case VT_EMPTY:
      case VT_NULL: value = nullptr; return S_OK;
      case VT_LPSTR: value = v->pszVal; return S_OK;
      case VT_BYREF | VT_LPSTR: value = v->ppszVal ? *v->ppszVal : nullptr; return S_OK;
      case VT_BSTR:
      case VT_BYREF | VT_BSTR: {
        BSTR b = v->vt == VT_BSTR ? v->bstrVal : (v->pbstrVal ? *v->pbstrVal : nullptr);
        // A null BSTR leaves value null, just as VT_EMPTY does.
        if (!b) return S_OK;
        storage = AnsiFromBstr(b);
        value = storage.c_str();
        return S_OK;
      }
      default: return DISP_E_TYPEMISMATCH;
    }
  }
  const char* Get() { return value; }
  void Finish(bool, VARIANT*) {}
};

template <>
struct ArgSlot<BSTR> {
  BSTR value = nullptr;
  // The method receives the caller's BSTR itself. No copy is made, and Finish frees nothing.
  HRESULT Load(VARIANTARG* v) {
    if (!v) return DISP_E_TYPEMISMATCH;
    switch (v->vt) {
      case VT_EMPTY:
      case VT_NULL: return S_OK;
      case VT_BSTR: value = v->bstrVal; return S_OK;
      case VT_BYREF | VT_BSTR: value = v->pbstrVal ? *v->pbstrVal : nullptr; return S_OK;
      default: return DISP_E_TYPEMISMATCH;
    }
  }
  BSTR Get() { return value; }
  void Finish(bool, VARIANT*) {}
};

// Integer, enumeration and VARIANT_BOOL out-parameters.
template <class T>
  requires(std::is_integral_v<T> || std::is_enum_v<T>)
struct ArgSlot<T*> {
  // local receives a retval. target is what the method writes through: either local or the
  // caller's by-reference storage.
  T local{};
  T* target = nullptr;
  bool retval = false;
  static constexpr bool kBool = std::is_same_v<T, VARIANT_BOOL>;
  // A null v marks the retval parameter: the method writes into local, and Finish copies the value
  // into *pVarResult.
  HRESULT Load(VARIANTARG* v) {
    if (!v) {
      retval = true;
      target = &local;
      return S_OK;
    }
    VARTYPE base = v->vt & ~VT_BYREF;
    // By-reference arguments must match the width exactly. Only 4-byte integers and enumerations
    // fit VT_I4, VT_INT, VT_UI4, VT_UINT or VT_ERROR, and VARIANT_BOOL fits only VT_BOOL; any
    // other width is refused.
    if (!(v->vt & VT_BYREF) || !v->byref) return DISP_E_TYPEMISMATCH;
    bool fits;
    if constexpr (kBool) {
      fits = base == VT_BOOL;
    } else {
      fits = sizeof(T) == 4 && (base == VT_I4 || base == VT_INT || base == VT_UI4 || base == VT_UINT ||
                                base == VT_ERROR);
    }
    if (!fits) return DISP_E_TYPEMISMATCH;
    target = static_cast<T*>(v->byref);
    return S_OK;
  }
  T* Get() { return target; }
  // Only a retval is copied out, because a by-reference target was already written by the method.
  // Unsigned T becomes VT_UI4 and any other T becomes VT_I4, both cut to 32 bits.
  void Finish(bool ok, VARIANT* result) {
    if (!retval || !ok || !result) return;
    if constexpr (kBool) {
      result->vt = VT_BOOL;
      result->boolVal = local;
    } else if constexpr (std::is_unsigned_v<T>) {
      result->vt = VT_UI4;
      result->ulVal = static_cast<ULONG>(local);
    } else {
      result->vt = VT_I4;
      result->lVal = static_cast<LONG>(local);
    }
  }
};

// Narrow text out-parameters (task memory).
template <>
struct ArgSlot<char**> {
  // local catches the callee's task-memory string for a retval or when the caller gave a BSTR
  // slot. With VT_BYREF|VT_LPSTR the callee writes straight into the caller's char*, and local
  // stays null.
  char* local = nullptr;
  char** target = nullptr;
  BSTR* asBstr = nullptr;
  bool retval = false;
  HRESULT Load(VARIANTARG* v) {
    if (!v) {
      retval = true;
      target = &local;
      return S_OK;
    }
    if (v->vt == (VT_BYREF | VT_LPSTR) && v->ppszVal) {
      target = v->ppszVal;
    } else if (v->vt == (VT_BYREF | VT_BSTR) && v->pbstrVal) {
      asBstr = v->pbstrVal;
      target = &local;
    } else {
      return DISP_E_TYPEMISMATCH;
    }
    return S_OK;
  }
  char** Get() { return target; }
  // On success the text is converted into a new BSTR, stored either in the caller's by-reference
  // BSTR or in *pVarResult. local is passed to CoTaskMemFree on every path, failure included, so
  // no path keeps the callee's buffer.
  void Finish(bool ok, VARIANT* result) {
    if (ok && local) {
      if (asBstr) {
        *asBstr = SysAllocStringFromAnsi(local);
      } else if (retval && result) {
        result->vt = VT_BSTR;
        result->bstrVal = SysAllocStringFromAnsi(local);
      }
    }
    CoTaskMemFree(local);
  }
};

template <>
struct ArgSlot<BSTR*> {
  BSTR local = nullptr;
  BSTR* target = nullptr;
  bool retval = false;
  HRESULT Load(VARIANTARG* v) {
    if (!v) {
      retval = true;
      target = &local;
      return S_OK;
    }
    if (v->vt != (VT_BYREF | VT_BSTR) || !v->pbstrVal) return DISP_E_TYPEMISMATCH;
    target = v->pbstrVal;
    return S_OK;
  }
  BSTR* Get() { return target; }
  // A retval BSTR moves into *pVarResult on success; on any other path local is freed. For a
  // by-reference argument the method writes the caller's BSTR directly, and local stays null.
  void Finish(bool ok, VARIANT* result) {
    if (retval && ok && result) {
      result->vt = VT_BSTR;
      result->bstrVal = local;
    } else {
      SysFreeString(local);
    }
  }
};

// An array of records that the callee allocates (a plain struct, not an interface).
template <class T>
  requires(std::is_class_v<T> && !std::is_base_of_v<IUnknown, T>)
struct ArgSlot<T**> {
  // target points at the caller's record-array pointer. Finish does nothing, so whatever the
  // callee stores there is left to the caller.
  T** target = nullptr;
  HRESULT Load(VARIANTARG* v) {
    if (!v || v->vt != (VT_BYREF | VT_PTR) || !v->byref) return DISP_E_TYPEMISMATCH;
    target = static_cast<T**>(v->byref);
    return S_OK;
  }
  T** Get() { return target; }
  void Finish(bool, VARIANT*) {}
};

// Interface out-parameters.
template <class I>
  requires std::is_base_of_v<IUnknown, I>
struct ArgSlot<I**> {
  // The method always writes into local. Finish then moves the reference it holds to the caller's
  // by-reference slot or to *pVarResult, or releases it when neither takes it.
  I* local = nullptr;
  void** byrefTarget = nullptr;
  bool retval = false;
  HRESULT Load(VARIANTARG* v) {
    if (!v) {
      retval = true;
      return S_OK;
    }
    VARTYPE base = v->vt & ~VT_BYREF;
    if (!(v->vt & VT_BYREF) || !v->byref || (base != VT_DISPATCH && base != VT_UNKNOWN)) return DISP_E_TYPEMISMATCH;
    // A VT_DISPATCH slot takes only interfaces derived from IDispatch; VT_UNKNOWN takes any.
    if (base == VT_DISPATCH && !std::is_base_of_v<IDispatch, I>) return DISP_E_TYPEMISMATCH;
    byrefTarget = static_cast<void**>(v->byref);
    return S_OK;
  }
  I** Get() { return &local; }
  void Finish(bool ok, VARIANT* result) {
    // On failure, any reference the callee returned anyway is released so it is not lost.
    if (!ok) {
      if (local) local->Release();
      return;
    }
    IUnknown* unk = local;
    if (byrefTarget) {
      // Interfaces derived from IDispatch are converted to IDispatch*, so the stored pointer is
      // the IDispatch subobject that a VT_DISPATCH reader expects.
      if constexpr (std::is_base_of_v<IDispatch, I>) {
        *byrefTarget = static_cast<IDispatch*>(local);
      } else {
        *byrefTarget = unk;
      }
    } else if (retval && result) {
      if constexpr (std::is_base_of_v<IDispatch, I>) {
        result->vt = VT_DISPATCH;
        result->pdispVal = static_cast<IDispatch*>(local);
      } else {
        result->vt = VT_UNKNOWN;
        result->punkVal = unk;
      }
    } else if (local) {
      local->Release();
    }
  }
};

// Loads one ArgSlot per C++ parameter in declared order, calls the method with the slots' Get
// values, then runs Finish on every slot. PARAM_RETVAL parameters take no caller argument; the
// others map to rgvarg in reverse. For example, for Bar(LONG a, BSTR b, LONG* ret) with argc 2, a
// reads rgvarg[1], b reads rgvarg[0], and ret goes to *pVarResult.
template <class I, class... A>
HRESULT InvokeMember(I* self, HRESULT (I::*method)(A...), const MethodDesc& md, DISPPARAMS* dp, VARIANT* result,
                     UINT* argErr) {
  if (md.params.size() != sizeof...(A)) return E_UNEXPECTED;  // description and interface disagree
  UINT argc = md.ArgCount();
  if (dp->cArgs != argc) return DISP_E_BADPARAMCOUNT;
  std::tuple<ArgSlot<A>...> slots;
  HRESULT hr = S_OK;
  UINT next = 0;  // index into the declared parameters; callers' arguments arrive in reverse
  UINT passed = 0;
  auto load = [&](auto& slot) {
    // next advances before the failure check, so each slot stays paired with its own ParamDesc;
    // after a failed load the remaining slots are skipped.
    const ParamDesc& pd = md.params[next++];
    if (FAILED(hr)) return;
    if (pd.flags & PARAM_RETVAL) {
      hr = slot.Load(nullptr);
      return;
    }
    UINT at = argc - 1 - passed++;
    hr = slot.Load(&dp->rgvarg[at]);
    // argErr reports the rgvarg index, which is the reversed position the caller used.
    if (FAILED(hr) && argErr) *argErr = at;
  };
  std::apply([&](auto&... s) { (load(s), ...); }, slots);
  // A load failure returns before the call and without any Finish, so no out-value is produced.
  if (FAILED(hr)) return hr;
  hr = std::apply([&](auto&... s) { return (self->*method)(s.Get()...); }, slots);
  // Finish runs even when the method failed, so slots can release what the callee left behind.
  std::apply([&](auto&... s) { (s.Finish(SUCCEEDED(hr), result), ...); }, slots);
  return hr;
}

// Recovers the interface type from a member-function pointer, so DispCall's self parameter is
// typed without naming the interface.
template <auto Method>
struct MemberClass;
template <class I, class... A, HRESULT (I::*M)(A...)>
struct MemberClass<M> {
  using type = I;
};

}  // namespace com_detail

// The binding of one DISPID to a vtable method: DispCall<&IFoo::Bar>.
template <auto Method>
HRESULT DispCall(typename com_detail::MemberClass<Method>::type* self, const MethodDesc& md, DISPPARAMS* dp,
                 VARIANT* result, UINT* argErr) {
  return com_detail::InvokeMember(self, Method, md, dp, result, argErr);
}

template <class I>
class DispatchImpl : public I {
 public:
  HRESULT GetTypeInfoCount(UINT* pctinfo) override {
    if (!pctinfo) return E_POINTER;
    *pctinfo = 1;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT iTInfo, LCID, ITypeInfo** ppTInfo) override {
    if (!ppTInfo) return E_POINTER;
    *ppTInfo = nullptr;
    return iTInfo == 0 ? E_NOTIMPL : DISP_E_BADINDEX;
  }
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    // Only GUID_NULL is accepted as riid.
    if (!IsEqualGUID(riid, GUID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    if (!names || !ids || count == 0) return E_INVALIDARG;
    const InterfaceDesc& desc = DispatchTraits<I>::Desc();
    const MethodDesc* method = nullptr;
    // names[0] is the member name. It is compared through OleNameEquals with each method in the
    // description, and the first match wins.
    for (const auto& m : desc.methods) {
      if (OleNameEquals(names[0], m.name)) {
        method = &m;
        break;
      }
    }
    HRESULT hr = S_OK;
    ids[0] = method ? method->dispid : DISPID_UNKNOWN;
    if (!method) hr = DISP_E_UNKNOWNNAME;
    // The remaining names are parameter names of that member. Each gets its index in the method's
    // params list as its DISPID, and a retval parameter counts in that index. An unmatched name
    // gets DISPID_UNKNOWN and makes the answer DISP_E_UNKNOWNNAME, but every other id is still
    // filled.
    for (UINT i = 1; i < count; ++i) {
      ids[i] = DISPID_UNKNOWN;
      if (method) {
        for (size_t p = 0; p < method->params.size(); ++p) {
          if (OleNameEquals(names[i], method->params[p].name)) ids[i] = static_cast<DISPID>(p);
        }
      }
      if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
  }
  HRESULT Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                 UINT* argErr) override {
    if (!IsEqualGUID(riid, GUID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    if (!params) return E_INVALIDARG;
    const MethodDesc* method = DispatchTraits<I>::Desc().FindMethod(id);
    // Only method calls and property gets are served; a bare DISPATCH_PROPERTYPUT or
    // DISPATCH_PROPERTYPUTREF is reported as DISP_E_MEMBERNOTFOUND.
    if (!method || !(flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET))) return DISP_E_MEMBERNOTFOUND;
    if (params->cNamedArgs) return DISP_E_NONAMEDARGS;
    if (params->cArgs && !params->rgvarg) return E_INVALIDARG;
    // The result is cleared first, so a void method or a failed call leaves VT_EMPTY rather than
    // whatever the caller had there.
    if (result) {
      result->vt = VT_EMPTY;
      result->llVal = 0;
    }
    // A DISPID that Desc() describes but Bindings() lacks ends in DISP_E_MEMBERNOTFOUND below.
    for (const auto& b : DispatchTraits<I>::Bindings()) {
      if (b.dispid == id) return b.call(static_cast<I*>(this), *method, params, result, argErr);
    }
    return DISP_E_MEMBERNOTFOUND;
  }

 protected:
  // Protected, so code outside the class hierarchy cannot delete the object through a DispatchImpl
  // pointer; ComObject's virtual destructor is used instead.
  ~DispatchImpl() = default;
};

template <class I>
struct ComInterfaceTraits<DispatchImpl<I>> {
  // A null iid makes FindInChain skip this helper and go on to I, so QueryInterface answers I's
  // IID and those of its bases.
  static constexpr const IID* iid = nullptr;
  using Base = I;
};

// Answers S_OK for the class's own interface and S_FALSE for any other.
template <const IID* Own>
class SupportErrorInfoImpl : public ISupportErrorInfo {
 public:
  HRESULT InterfaceSupportsErrorInfo(REFIID riid) override { return IsEqualGUID(riid, *Own) ? S_OK : S_FALSE; }

 protected:
  ~SupportErrorInfoImpl() = default;
};

template <const IID* Own>
struct ComInterfaceTraits<SupportErrorInfoImpl<Own>> {
  // As with DispatchImpl, a null iid lets QueryInterface pass through to ISupportErrorInfo's IID.
  static constexpr const IID* iid = nullptr;
  using Base = ISupportErrorInfo;
};
