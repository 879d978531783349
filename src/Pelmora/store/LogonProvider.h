// What a logon needs of the provider that made it: the mail client's version read at the start
// of the logon, and the provider's list of logged-on stores, which an ending store leaves. The
// provider object implements it, so that the store floor names nothing of the floor above.
#pragma once

#include "platform/mapi/mapispi.h"

class CClientMsgStore;

class LogonProvider : public IMSProvider {
 public:
  virtual ULONG ClientMajor() const = 0;
  // The least significant version half, the build number in the high 16 bits.
  virtual ULONG ClientLowVersion() const = 0;
  virtual void RemoveStore(CClientMsgStore* store) = 0;
};
