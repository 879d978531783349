// The form in which the notification engine hands notifications to the other processes of the
// user: one packet holds the notification key and the notifications of one Notify call that
// can leave their process. Those are the events that providers send each other's logons
// through the support object: extended events (a submitted message for the spooler's logon)
// and new mail. Object and table events stay with the objects of their process.
#pragma once

#include <string>
#include <string_view>

#include "platform/mapi/mapidefs.h"

namespace mapirt {

// The largest packet sent or taken (below the sockets' default send buffer).
inline constexpr size_t kMaxNotificationPacket = 64 * 1024;

bool TravelsBetweenProcesses(const NOTIFICATION& n);

// The packet of the notifications that travel; empty when none does, or when they would not
// fit in one packet.
std::string EncodeNotifications(std::string_view key, ULONG count, const NOTIFICATION* notes);

// The key and the notifications of a packet, the notifications in one MAPIAllocateBuffer
// chain for the caller. MAPI_E_CORRUPT_DATA for a packet that is not whole and well formed.
HRESULT DecodeNotifications(std::string_view packet, std::string* key, ULONG* count, LPNOTIFICATION* notes);

}  // namespace mapirt
