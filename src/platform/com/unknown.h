// IUnknown: the root of every COM-style interface here.
#pragma once

#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/win/wintypes.h"

// {00000000-0000-0000-C000-000000000046}
inline constexpr IID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Every interface here derives from this, so these three methods fill the first three vtable slots
// of each one.
struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  // Because the destructor is protected and not virtual, code cannot delete through an IUnknown
  // pointer.
  ~IUnknown() = default;  // lifetime goes through Release
};
using LPUNKNOWN = IUnknown*;

#define STDMETHODCALLTYPE
// These macros only add virtual and a return type, and the calling-convention macro expands to
// nothing.
#define STDMETHOD(name) virtual HRESULT name
#define STDMETHOD_(type, name) virtual type name
#define STDMETHODIMP HRESULT
#define STDMETHODIMP_(type) type
