// Automation scalar types: OLECHAR, BSTR, VARIANT_BOOL.
#pragma once

#include "platform/win/wintypes.h"

using OLECHAR = WCHAR;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
// Points at the first character; a 32-bit byte count sits just before it and a zero
// character follows the last one.
using BSTR = OLECHAR*;
using VARIANT_BOOL = SHORT;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;
using DISPID = LONG;
using MEMBERID = DISPID;
using VARTYPE = USHORT;
using FLOAT = float;
using DOUBLE = double;
using DATE = double;
