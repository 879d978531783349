// VARIANT lifetime: init, clear (frees a held BSTR, releases a held interface), copy.
#pragma once

#include "platform/com/dispatch.h"

void VariantInit(VARIANT* v);
HRESULT VariantClear(VARIANT* v);
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);
