/*
 * Stores MAPI profiles in the registry under the current user. Each profile is a key, each section
 * is a subkey named by its Uid in hex, and each property is a value named by its type and ID in
 * hex. Encode and Decode convert a Prop to a registry type and bytes and back, checking both the
 * type and the size. Properties chosen by IsSecretProperty are sealed with ProtectSecret: the type
 * byte and the data are bound to the section and value name and stored under the name with a
 * suffix. WriteValue and DeleteValue keep at most one value per property ID, across types and
 * forms.
 */
#include "platform/mapiruntime/profiles.h"

#include <cstdio>
#include <cstring>

#include "platform/mapi/mapitags.h"
#include "platform/win/ascii.h"
#include "platform/win/error.h"
#include "platform/win/registry.h"
#include "platform/win/secret.h"

namespace mapirt {

namespace {

constexpr const char* kProfilesKey =
    "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows Messaging Subsystem\\Profiles";
// Appended to a sealed value's name; TagOfName strips it.
constexpr std::string_view kSealedSuffix = ".sealed";

// The services of this system whose profile sections hold passwords, and where.
struct SecretTag {
  const char* service;
  ULONG propId;
};
// Matched by property ID, with the service name compared without regard to case.
constexpr SecretTag kSecretTags[] = {
    {"MSARV", 0x6602},                      // the account password of the IMAP store service
    {"MSPST MS", PROP_ID(PR_PST_PW_SZ_OLD)},  // the local store's passwords
    {"MSPST MS", PROP_ID(PR_PST_PW_SZ_NEW)},
};

std::string ProfileKey(const std::string& profile) { return std::string(kProfilesKey) + "\\" + profile; }
// Sections reads this name back with UidFromHex.
std::string SectionKey(const std::string& profile, const Uid& uid) { return ProfileKey(profile) + "\\" + UidHex(uid); }

std::string ValueName(ULONG tag) {
  char buf[16];
  // Type then ID, each as four lowercase hex digits: type 0x001E with ID 0x3001 gives 001e3001.
  std::snprintf(buf, sizeof buf, "%04x%04x", PROP_TYPE(tag), PROP_ID(tag));
  return buf;
}

std::optional<ULONG> TagOfName(std::string_view name, bool* sealed) {
  *sealed = false;
  // Eight hex digits followed by the suffix is a sealed value. Any other name that is not exactly
  // eight characters is not a property and is skipped.
  if (name.size() == 8 + kSealedSuffix.size() && name.substr(8) == kSealedSuffix) {
    *sealed = true;
    name = name.substr(0, 8);
  }
  if (name.size() != 8) return std::nullopt;
  ULONG v = 0;
  for (char c : name) {
    // Either case of hex is accepted, so 001E3001 and 001e3001 name the same tag.
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<ULONG>(d);
  }
  // The upper 16 bits are the type and the lower 16 bits the ID, the reverse of ValueName.
  return PROP_TAG(v >> 16, v & 0xFFFF);
}

std::string Le(std::uint64_t v, size_t n) {
  std::string b(n, '\0');
  // Keeps the n lowest bytes, least significant first: Le(0x12345, 2) gives 45 23, and the 0x01 is
  // dropped.
  for (size_t k = 0; k < n; ++k) b[k] = static_cast<char>((v >> (8 * k)) & 0xFF);
  return b;
}
std::uint64_t FromLe(std::string_view b) {
  std::uint64_t v = 0;
  // Reads at most eight bytes; shorter input fills only the low bytes.
  for (size_t k = 0; k < b.size() && k < 8; ++k) v |= static_cast<std::uint64_t>(static_cast<BYTE>(b[k])) << (8 * k);
  return v;
}

// The registry form of a value: its type and its bytes.
std::pair<DWORD, std::string> Encode(const Prop& p) {
  ULONG type = PROP_TYPE(p.tag);
  // Every multivalued type is stored as binary through pst::encodeMv, whatever its element type.
  if (type & MV_FLAG) return {REG_BINARY, pst::encodeMv(p.mv)};
  switch (type) {
    // Stored without a terminator here; WriteValue adds one only to unsealed values.
    case PT_STRING8: return {REG_SZ, p.b};
    case PT_LONG:
    case PT_BOOLEAN: return {REG_DWORD, Le(static_cast<std::uint32_t>(p.i), 4)};
    // Only the low two bytes of p.i are kept.
    case PT_I2: return {REG_BINARY, Le(static_cast<std::uint64_t>(p.i), 2)};
    case PT_R4: {
      // The double is narrowed to float before its bits are stored.
      float f = static_cast<float>(p.d);
      std::uint32_t u;
      std::memcpy(&u, &f, 4);
      return {REG_BINARY, Le(u, 4)};
    }
    case PT_DOUBLE:
    case PT_APPTIME: {
      std::uint64_t u;
      std::memcpy(&u, &p.d, 8);
      return {REG_BINARY, Le(u, 8)};
    }
    case PT_I8:
    case PT_CURRENCY:
    case PT_SYSTIME: return {REG_BINARY, Le(static_cast<std::uint64_t>(p.i), 8)};
    default: return {REG_BINARY, p.b};  // PT_UNICODE, PT_BINARY, PT_CLSID
  }
}

// Returns nullopt when the registry type or the size does not suit the property type, so
// ReadSection skips a value in the wrong form instead of failing.
std::optional<Prop> Decode(ULONG tag, DWORD regType, std::string_view data) {
  Prop p;
  p.tag = tag;
  ULONG type = PROP_TYPE(tag);
  // Only pst::decodeMv is inside the try; if it throws, the value is malformed.
  try {
    if (type & MV_FLAG) {
      if (regType != REG_BINARY) return std::nullopt;
      p.mv = pst::decodeMv(data);
      return p;
    }
  } catch (...) {
    return std::nullopt;
  }
  switch (type) {
    case PT_STRING8:
      if (regType != REG_SZ) return std::nullopt;
      p.b.assign(data);
      // One trailing NUL is dropped, since REG_SZ data normally includes it.
      if (!p.b.empty() && p.b.back() == '\0') p.b.pop_back();
      return p;
    case PT_LONG:
    case PT_BOOLEAN:
      if (regType != REG_DWORD || data.size() != 4) return std::nullopt;
      // Sign-extended: the bytes FF FF FF FF give -1.
      p.i = static_cast<std::int32_t>(FromLe(data));
      return p;
    case PT_I2:
      // From here on, except for PT_UNICODE, PT_BINARY and PT_CLSID, any registry type is accepted
      // as long as the size matches.
      if (data.size() != 2) return std::nullopt;
      p.i = static_cast<std::int16_t>(FromLe(data));
      return p;
    case PT_R4: {
      if (data.size() != 4) return std::nullopt;
      auto u = static_cast<std::uint32_t>(FromLe(data));
      float f;
      std::memcpy(&f, &u, 4);
      p.d = f;
      return p;
    }
    case PT_DOUBLE:
    case PT_APPTIME: {
      if (data.size() != 8) return std::nullopt;
      std::uint64_t u = FromLe(data);
      std::memcpy(&p.d, &u, 8);
      return p;
    }
    case PT_I8:
    case PT_CURRENCY:
    case PT_SYSTIME:
      if (data.size() != 8) return std::nullopt;
      p.i = static_cast<std::int64_t>(FromLe(data));
      return p;
    case PT_UNICODE:
    case PT_BINARY:
    case PT_CLSID:
      if (regType != REG_BINARY) return std::nullopt;
      p.b.assign(data);
      return p;
    // Property types not listed here are not read back.
    default:
      return std::nullopt;
  }
}

// Binds a sealed value to where it lives, so that it cannot be moved to another value.
std::string Entropy(const Uid& uid, const std::string& valueName) {
  // Both sides build this from the name without the suffix: WriteValue before appending it,
  // ReadSection through ValueName, which is always lowercase.
  return "arvolin-profile-section:" + UidHex(uid) + ":" + valueName;
}

// Any code not listed becomes MAPI_E_CALL_FAILED.
HRESULT HrFromReg(LSTATUS rc) {
  switch (rc) {
    case ERROR_SUCCESS: return S_OK;
    case ERROR_FILE_NOT_FOUND: return MAPI_E_NOT_FOUND;
    case ERROR_ACCESS_DENIED: return MAPI_E_NO_ACCESS;
    case ERROR_CANTWRITE: return MAPI_E_DISK_ERROR;
    default: return MAPI_E_CALL_FAILED;
  }
}

std::vector<std::string> SubKeys(HKEY key) {
  std::vector<std::string> out;
  for (DWORD i = 0;; ++i) {
    char name[512];
    DWORD len = sizeof name;
    // Enumeration stops at the first error, so a name longer than the buffer also ends the list.
    if (RegEnumKeyExA(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    out.emplace_back(name, len);
  }
  return out;
}

struct RawValue {
  std::string name;
  DWORD type;
  std::string data;
};

std::vector<RawValue> Values(HKEY key) {
  std::vector<RawValue> out;
  for (DWORD i = 0;; ++i) {
    char name[512];
    DWORD len = sizeof name, type = 0, cb = 0;
    // The first call asks only for the data size. The second fills a buffer of that size, and
    // resize keeps what was actually written.
    if (RegEnumValueA(key, i, name, &len, nullptr, &type, nullptr, &cb) != ERROR_SUCCESS) break;
    std::string data(cb, '\0');
    len = sizeof name;
    if (RegEnumValueA(key, i, name, &len, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &cb) != ERROR_SUCCESS)
      break;
    data.resize(cb);
    out.push_back({std::string(name, len), type, std::move(data)});
  }
  return out;
}

}  // namespace

bool IsSecretProperty(std::string_view serviceName, ULONG tag) {
  ULONG id = PROP_ID(tag);
  // IDs in the secure range are secret for every service; other IDs are secret only for the listed
  // services.
  if (id >= PROP_ID_SECURE_MIN && id <= PROP_ID_SECURE_MAX) return true;
  for (const auto& s : kSecretTags)
    if (s.propId == id && AsciiEqualNoCase(serviceName, s.service)) return true;
  return false;
}

bool ProfileStore::ValidName(std::string_view name) {
  // A backslash would form a subkey path. Control characters are refused, and names are limited to
  // 64 characters.
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

std::vector<std::string> ProfileStore::List() {
  RegKey key;
  // A missing profiles key gives an empty list, not an error.
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kProfilesKey, 0, KEY_READ, key.Out()) != ERROR_SUCCESS) return {};
  return SubKeys(key.get());
}

bool ProfileStore::Exists(const std::string& profile) {
  if (!ValidName(profile)) return false;
  RegKey key;
  return RegOpenKeyExA(HKEY_CURRENT_USER, ProfileKey(profile).c_str(), 0, KEY_READ, key.Out()) == ERROR_SUCCESS;
}

HRESULT ProfileStore::Create(const std::string& profile) {
  if (!ValidName(profile)) return MAPI_E_INVALID_PARAMETER;
  RegKey key;
  DWORD disposition = 0;
  LSTATUS rc = RegCreateKeyExA(HKEY_CURRENT_USER, ProfileKey(profile).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                               key.Out(), &disposition);
  if (rc != ERROR_SUCCESS) return HrFromReg(rc);
  // On an existing profile, Create returns MAPI_E_NO_ACCESS and changes nothing.
  return disposition == REG_CREATED_NEW_KEY ? S_OK : MAPI_E_NO_ACCESS;
}

HRESULT ProfileStore::Delete(const std::string& profile) {
  if (!Exists(profile)) return MAPI_E_NOT_FOUND;
  if (HRESULT hr = HrFromReg(RegDeleteTreeA(HKEY_CURRENT_USER, ProfileKey(profile).c_str())); FAILED(hr)) return hr;
  if (AsciiEqualNoCase(DefaultProfile(), profile)) {
    RegKey key;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kProfilesKey, 0, KEY_ALL_ACCESS, key.Out()) == ERROR_SUCCESS)
      RegDeleteValueA(key.get(), "DefaultProfile");
  }
  return S_OK;
}

HRESULT ProfileStore::Copy(const std::string& from, const std::string& to) {
  if (!Exists(from)) return MAPI_E_NOT_FOUND;
  // Create fails on an existing target, so Copy never merges into another profile.
  if (HRESULT hr = Create(to); FAILED(hr)) return hr;
  for (const Uid& uid : Sections(from)) {
    Row values;
    if (HRESULT hr = ReadSection(from, uid, &values); FAILED(hr)) return hr;
    std::string service = StringOf(values, PR_SERVICE_NAME);
    for (const auto& v : values) {
      if (PROP_ID(v.tag) == PROP_ID(PR_PROFILE_NAME)) continue;
      // Secrets were read unsealed and are sealed again by WriteValue, using the section's service
      // name.
      if (HRESULT hr = WriteValue(to, uid, service, v); FAILED(hr)) return hr;
    }
  }
  return S_OK;
}

std::string ProfileStore::DefaultProfile() {
  RegKey key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kProfilesKey, 0, KEY_READ, key.Out()) != ERROR_SUCCESS) return {};
  char buf[256];
  DWORD type = 0, cb = sizeof buf;
  if (RegQueryValueExA(key.get(), "DefaultProfile", nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb) !=
          ERROR_SUCCESS ||
      type != REG_SZ || cb == 0)
    return {};
  // cb counts the terminator that SetDefault writes with size() + 1.
  std::string name(buf, cb - 1);
  return Exists(name) ? name : std::string();
}

HRESULT ProfileStore::SetDefault(const std::string& profile) {
  if (!Exists(profile)) return MAPI_E_NOT_FOUND;
  RegKey key;
  LSTATUS rc = RegCreateKeyExA(HKEY_CURRENT_USER, kProfilesKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.Out(), nullptr);
  if (rc != ERROR_SUCCESS) return HrFromReg(rc);
  return HrFromReg(RegSetValueExA(key.get(), "DefaultProfile", 0, REG_SZ, reinterpret_cast<const BYTE*>(profile.c_str()),
                                  static_cast<DWORD>(profile.size() + 1)));
}

std::vector<Uid> ProfileStore::Sections(const std::string& profile) {
  std::vector<Uid> out;
  if (!ValidName(profile)) return out;
  RegKey key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, ProfileKey(profile).c_str(), 0, KEY_READ, key.Out()) != ERROR_SUCCESS) return out;
  for (const auto& name : SubKeys(key.get()))
    if (auto uid = UidFromHex(name)) out.push_back(*uid);
  return out;
}

bool ProfileStore::SectionExists(const std::string& profile, const Uid& uid) {
  RegKey key;
  return ValidName(profile) &&
         RegOpenKeyExA(HKEY_CURRENT_USER, SectionKey(profile, uid).c_str(), 0, KEY_READ, key.Out()) == ERROR_SUCCESS;
}

HRESULT ProfileStore::ReadSection(const std::string& profile, const Uid& uid, Row* out) {
  // Cleared first, so every failure returns an empty row.
  out->clear();
  if (!Exists(profile)) return MAPI_E_NOT_FOUND;
  RegKey key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, SectionKey(profile, uid).c_str(), 0, KEY_READ, key.Out()) != ERROR_SUCCESS)
    return S_OK;  // a section nobody wrote yet is empty
  for (const auto& v : Values(key.get())) {
    bool sealed = false;
    auto tag = TagOfName(v.name, &sealed);
    if (!tag) continue;
    std::optional<Prop> p;
    if (sealed) {
      // Unsealed with the entropy the writer used. A blob that does not open, or that opens empty,
      // is skipped like a malformed value.
      auto plain = UnprotectSecret(v.data, Entropy(uid, ValueName(*tag)));
      if (!plain || plain->empty()) continue;
      // The first plain byte is the registry type the value had before sealing, so Decode checks
      // it just as it would for an unsealed value.
      DWORD type = static_cast<BYTE>((*plain)[0]);
      p = Decode(*tag, type, std::string_view(*plain).substr(1));
    } else {
      p = Decode(*tag, v.type, v.data);
    }
    // Values that fail to decode are left out, and ReadSection still returns S_OK.
    if (p) out->push_back(std::move(*p));
  }
  return S_OK;
}

HRESULT ProfileStore::WriteValue(const std::string& profile, const Uid& uid, std::string_view serviceName,
                                 const Prop& value) {
  if (!Exists(profile)) return MAPI_E_NOT_FOUND;
  RegKey key;
  // The section key is created on the first write to it.
  LSTATUS rc = RegCreateKeyExA(HKEY_CURRENT_USER, SectionKey(profile, uid).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                               nullptr, key.Out(), nullptr);
  if (rc != ERROR_SUCCESS) return HrFromReg(rc);
  std::string name = ValueName(value.tag);
  auto [type, data] = Encode(value);
  if (IsSecretProperty(serviceName, value.tag)) {
    // The plain form is one byte of registry type followed by the data; the registry types Encode
    // produces all fit in that byte.
    std::string plain(1, static_cast<char>(type));
    plain += data;
    auto blob = ProtectSecret(plain, Entropy(uid, name));
    // If sealing fails, nothing is written.
    if (!blob) return MAPI_E_NO_ACCESS;
    name += kSealedSuffix;
    type = REG_BINARY;
    data = std::move(*blob);
  } else if (type == REG_SZ) {
    // Only an unsealed REG_SZ is stored with its terminator.
    data.push_back('\0');
  }
  // Written before the other forms go, so that no moment is without the value; the same value
  // again writes nothing.
  if (LSTATUS set = RegSetValueExA(key.get(), name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                                   static_cast<DWORD>(data.size()));
      set != ERROR_SUCCESS)
    return HrFromReg(set);
  // One property ID holds one value: drop what another type or the other form left.
  for (const auto& v : Values(key.get())) {
    bool sealed = false;
    auto tag = TagOfName(v.name, &sealed);
    // The value just written is recognised by name, compared without case as registry names are.
    // Every other value with the same ID is deleted, whatever its type or whether it is sealed.
    if (tag && PROP_ID(*tag) == PROP_ID(value.tag) && !AsciiEqualNoCase(v.name, name))
      RegDeleteValueA(key.get(), v.name.c_str());
  }
  return S_OK;
}

HRESULT ProfileStore::DeleteValue(const std::string& profile, const Uid& uid, ULONG propId) {
  RegKey key;
  // A missing profile or section counts as success. Every type and form of the ID is removed.
  if (RegOpenKeyExA(HKEY_CURRENT_USER, SectionKey(profile, uid).c_str(), 0, KEY_ALL_ACCESS, key.Out()) != ERROR_SUCCESS)
    return S_OK;
  for (const auto& v : Values(key.get())) {
    bool sealed = false;
    auto tag = TagOfName(v.name, &sealed);
    if (tag && PROP_ID(*tag) == propId) RegDeleteValueA(key.get(), v.name.c_str());
  }
  return S_OK;
}

HRESULT ProfileStore::DeleteSection(const std::string& profile, const Uid& uid) {
  // A missing section is success, so deleting it twice returns S_OK both times.
  if (!SectionExists(profile, uid)) return S_OK;
  return HrFromReg(RegDeleteTreeA(HKEY_CURRENT_USER, SectionKey(profile, uid).c_str()));
}

}  // namespace mapirt
