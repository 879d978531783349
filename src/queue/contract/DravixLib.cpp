#include "queue/contract/DravixLib.h"

// The identifiers and word helpers are header-only; these checks keep the layout honest.
static_assert(sizeof(QueueInCommand) == 4 && sizeof(QueueOutCommand) == 4 && sizeof(DXAuthFlags) == 4);
static_assert(MakeLogonFlags(DX_SECURITY_NONE, false, DX_AUTH_LOGON) == 0x10001);
static_assert(MakeLogonFlags(DX_SECURITY_USE_TLS, true, DX_AUTH_LOGON) == 0x11002);
