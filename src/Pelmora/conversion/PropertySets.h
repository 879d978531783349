// The published property sets of groupware items that the item conversion reads and writes.
#pragma once

#include "platform/com/guid.h"

#define ARVOLIN_PROPERTY_SET(name, l) \
  inline constexpr GUID name { l, 0x0000, 0x0000, { 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46 } }

ARVOLIN_PROPERTY_SET(PSETID_Appointment, 0x00062002);
ARVOLIN_PROPERTY_SET(PSETID_Task, 0x00062003);
ARVOLIN_PROPERTY_SET(PSETID_Address, 0x00062004);
ARVOLIN_PROPERTY_SET(PSETID_Common, 0x00062008);
ARVOLIN_PROPERTY_SET(PSETID_Log, 0x0006200A);
ARVOLIN_PROPERTY_SET(PSETID_Note, 0x0006200E);

#undef ARVOLIN_PROPERTY_SET

// Meeting objects: {6ED8DA90-450B-101B-98DA-00AA003F1305}.
inline constexpr GUID PSETID_Meeting{0x6ED8DA90, 0x450B, 0x101B, {0x98, 0xDA, 0x00, 0xAA, 0x00, 0x3F, 0x13, 0x05}};

// This system's own named properties of items: {5E0A3F12-7C41-4B8E-9D2A-3C6F1B0E8A71}.
inline constexpr GUID PSETID_Arvolin{0x5E0A3F12, 0x7C41, 0x4B8E, {0x9D, 0x2A, 0x3C, 0x6F, 0x1B, 0x0E, 0x8A, 0x71}};
