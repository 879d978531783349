// A type library described as data: what the late-bound half of a dual interface is answered
// from (names, DISPIDs, parameter types, help strings), and what registration writes.
#pragma once

#include "platform/com/dispatch.h"
#include "platform/com/guid.h"

#include <span>
#include <string_view>

enum ParamFlags : unsigned {
  PARAM_IN = 0,
  PARAM_OUT = 1,     // passed as a pointer the callee writes
  PARAM_RETVAL = 2,  // the last out-parameter, answered in the result of Invoke
  PARAM_BYREF = 4,   // a pointer that is not marked [out]
};

struct ParamDesc {
  const char* name;
  VARTYPE vt;            // VT_LPSTR, VT_BSTR, VT_INT, VT_UINT, VT_BOOL, VT_USERDEFINED, VT_DISPATCH ...
  const char* typeName;  // enumeration or interface name for VT_USERDEFINED / interface pointers
  unsigned flags;        // ParamFlags; an out-parameter is a pointer to vt
};

struct MethodDesc {
  const char* name;
  DISPID dispid;
  const char* helpString;
  std::span<const ParamDesc> params;

  // The arguments a late-bound caller passes: every parameter but the retval one.
  UINT ArgCount() const {
    UINT n = 0;
    for (const auto& p : params) n += (p.flags & PARAM_RETVAL) ? 0 : 1;
    return n;
  }
};

struct InterfaceDesc {
  const char* name;
  const IID* iid;
  const char* helpString;
  WORD versionMajor;  // 0.0 when the interface carries no version
  WORD versionMinor;
  std::span<const MethodDesc> methods;

  const MethodDesc* FindMethod(DISPID id) const;
  const MethodDesc* FindMethod(std::string_view name) const;  // names compare without case
};

struct EnumValueDesc {
  const char* name;
  std::int32_t value;
};

struct EnumDesc {
  const char* name;
  std::span<const EnumValueDesc> values;
};

struct CoClassDesc {
  const char* name;
  const CLSID* clsid;
  const char* helpString;
  const InterfaceDesc* defaultInterface;
};

struct TypeLibDesc {
  const char* name;
  const GUID* libid;
  WORD versionMajor;
  WORD versionMinor;
  LCID lcid;
  const char* helpString;
  std::span<const InterfaceDesc* const> interfaces;
  std::span<const CoClassDesc> coclasses;
  std::span<const EnumDesc> enums;

  const InterfaceDesc* FindInterface(REFIID iid) const;
};

// Case-insensitive comparison of an OLE name with an ASCII name, as GetIDsOfNames needs.
bool OleNameEquals(const OLECHAR* oleName, std::string_view asciiName);
