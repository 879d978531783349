// Private interfaces of the provider's objects, for the client add-in.
#pragma once

#include "platform/com/guid.h"
#include "platform/com/unknown.h"
#include "platform/mapi/mapidefs.h"
// ISmtpSubmit, through which the spooler reaches the message wrapper, is the platform's.
#include "platform/mapi/spooler.h"

// {8795346A-2E31-4EB4-96AE-70AA1A32A41A}: answered by the provider's store object.
inline constexpr IID IID_IInnerStoreAccess{0x8795346A, 0x2E31, 0x4EB4, {0x96, 0xAE, 0x70, 0xAA, 0x1A, 0x32, 0xA4, 0x1A}};

// The local store behind the provider's store. The only way to it from outside the provider.
struct IInnerStoreAccess : IUnknown {
  // The inner store with a reference for the caller.
  virtual HRESULT GetInnerStore(IMsgStore** ppStore) = 0;
};
