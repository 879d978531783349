// Private interfaces of the provider's objects, for the client add-in and the mail client's
// spooler role.
#pragma once

#include "platform/com/guid.h"
#include "platform/com/unknown.h"
#include "platform/mapi/mapidefs.h"

// {8795346A-2E31-4EB4-96AE-70AA1A32A41A}: answered by the provider's store object.
inline constexpr IID IID_IInnerStoreAccess{0x8795346A, 0x2E31, 0x4EB4, {0x96, 0xAE, 0x70, 0xAA, 0x1A, 0x32, 0xA4, 0x1A}};

// The local store behind the provider's store. The only way to it from outside the provider.
struct IInnerStoreAccess : IUnknown {
  // The inner store with a reference for the caller.
  virtual HRESULT GetInnerStore(IMsgStore** ppStore) = 0;
};

// {619C4C7B-7752-4F52-9FBA-BA47B2932BCD}: answered by the provider's message wrapper.
inline constexpr IID IID_ISmtpSubmit{0x619C4C7B, 0x7752, 0x4F52, {0x9F, 0xBA, 0xBA, 0x47, 0xB2, 0x93, 0x2B, 0xCD}};

// Sending a submitted message: nothing in the system is a MAPI transport, so the spooler hands
// each submitted message of the provider's store to the provider, which sends it over SMTP
// through the queue program, then finishes it as for any transport.
struct ISmtpSubmit : IUnknown {
  virtual HRESULT SendBySmtp() = 0;
};
