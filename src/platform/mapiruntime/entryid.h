// Entry ID layouts the runtime makes and reads: wrapped store entry IDs (a provider's own
// store entry ID behind the store-wrapping UID and the provider's library name), one-off
// address entry IDs (the published layout), and the entry IDs of the runtime's own address
// book containers and status objects.
//
// Wrapped store entry ID: 4 flag bytes 0 | the store-wrapping UID 38A1BB1005E5101AA1BB08002B2A56C2 |
// version 0 | flag 0 | the library name and a zero byte | the provider's entry ID. A local
// store's entry ID has this form with "mspst.dll", and its path from byte 53.
//
// One-off entry ID: 4 flag bytes 0 | 812B1FA4BEA310199D6E00DD010F5402 | version 0 (2 bytes) |
// flags (2 bytes, little-endian: 0x0001 no rich information, 0x8000 texts in UTF-16) | display
// name, address type and address, each zero-terminated (8-bit in the ANSI code page, or UTF-16
// with a zero unit).
#pragma once

#include "platform/mapiruntime/common.h"

namespace mapirt {

extern const Uid kStoreWrapUid;
extern const Uid kOneOffUid;
// The runtime's address book provider (containers and status objects of the runtime).
extern const Uid kRuntimeUid;
// The contacts address book provider, as clients and the store provider look for it.
extern const Uid kContactsProviderUid;
// The profile's global section.
extern const Uid kGlobalSectionUid;

std::string WrapStoreId(std::string_view libraryName, std::string_view original);
struct WrappedStoreId {
  std::string library;
  std::string original;
};
std::optional<WrappedStoreId> UnwrapStoreId(std::string_view entryId);

// The provider UID an entry ID carries after its flag bytes (nothing when it is too short).
std::optional<Uid> ProviderUidOf(std::string_view entryId);
// Two entry IDs equal but for their flag bytes (short- and long-term forms of one object).
bool SameIgnoringFlags(std::string_view a, std::string_view b);

constexpr WORD kOneOffNoRichInfo = 0x0001;
constexpr WORD kOneOffUnicode = 0x8000;
// The texts in UTF-8, whichever form the entry ID holds them in.
struct OneOff {
  std::string displayName;
  std::string addressType;
  std::string address;
  bool richInfo = true;
  bool unicode = false;  // the entry ID's texts are UTF-16 (kOneOffUnicode)
};
std::string MakeOneOffId(const OneOff& o);
std::optional<OneOff> ParseOneOffId(std::string_view entryId);
// The search key MAPI gives one-off addresses: "TYPE:ADDRESS" upper-cased, zero-terminated.
std::string OneOffSearchKey(const OneOff& o);

// The runtime's own objects: kind and a 16-byte identity.
enum class RuntimeObject : BYTE { AbRoot = 1, ContactsContainer = 2, FolderContainer = 3, Status = 4 };
std::string MakeRuntimeId(RuntimeObject kind, const Uid& id);
struct RuntimeId {
  RuntimeObject kind;
  Uid id;
};
std::optional<RuntimeId> ParseRuntimeId(std::string_view entryId);

}  // namespace mapirt
