// The pass-through test provider (libarvolin_passthru.so): a store provider and message
// service that keeps its data in a local store and hands the store out through thin
// wrappers, so that the runtime's whole road (profile, service, logon, folders, messages,
// notifications, the spooler's queue) can be driven before the real provider exists.
//
// Profile section of its provider (written by its ServiceEntry from the caller's values):
// PR_PASSTHRU_PATH the local store file; PR_PASSTHRU_PASSWORD a password the provider keeps
// (never read by anything, only stored); PR_DISPLAY_NAME. Configuring makes the store file,
// a record key and the wrapped store entry ID (PR_ENTRYID, PR_STORE_ENTRYID, PR_RECORD_KEY);
// with SERVICE_UI_ALWAYS a dialog ("Pass-through Store": path, password, ok) asks for the
// file and the password first.
//
// Its messages answer ISmtpSubmit (platform/mapi/spooler.h) and record what they are asked to
// send instead of sending it (see PassMessage in passthru.cpp).
#pragma once

#include "platform/mapi/mapidefs.h"
#include "platform/mapi/mapispi.h"

constexpr ULONG PR_PASSTHRU_PATH = PROP_TAG(PT_STRING8, 0x6700);
constexpr ULONG PR_PASSTHRU_PASSWORD = PROP_TAG(PT_STRING8, 0x6602);

// What the provider did, in order, as lines such as "Logon", "StoreLogoff", "IMSLogon::Logoff",
// "Shutdown", "CreateMessage <folder>", "CopyMessages <folder>", "DeleteMessages <folder>".
using PassthruEventsFn = const char*();
using PassthruResetFn = void();
// The support object of the provider's last logon, with a reference (null when none).
using PassthruSupportFn = IMAPISupport*();
