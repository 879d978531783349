// Setting a machine up for the system, profiles, and the message services of a profile with
// their account settings.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "Pelmora/base/FileNames.h"
#include "Pelmora/base/ProfileProps.h"
#include "Pelmora/setup/AccountSettings.h"
#include "client/AccountSettings.h"
#include "client/Client.h"
#include "client/CommandWords.h"
#include "client/PropText.h"
#include "client/Words.h"
#include "platform/mapi/mapicom.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/outlook/extension_host.h"
#include "platform/outlook/mimetypes.h"
#include "platform/win/ascii.h"
#include "platform/win/codepage.h"
#include "platform/win/error.h"
#include "platform/win/folders.h"
#include "platform/win/library.h"
#include "platform/win/path.h"
#include "platform/win/registry.h"
#include "settings/Settings.h"

namespace fs = std::filesystem;

namespace client {

namespace {

// What an installation registers: the provider's service and the add-in.
constexpr const char* kProviderLibrary = "PELMORA.DLL";
// Setup checks for this name as a section header in MAPISVC.INF, and AddService creates services
// by this kind of name.
constexpr const char* kServiceName = "MSARV";
const ExtensionEntry kAddIn{"Corvalis", "libcorvalis.so", "ExchEntryPoint"};
// Profile names as the profiles keep them: the key of the registry holds at most this many bytes.
constexpr size_t kProfileNameMax = 64;

// The settings key is created under HKEY_LOCAL_MACHINE when it is missing, and any failure becomes
// a ClientError.
void WriteSetting(const char* name, DWORD type, const void* data, DWORD size) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    throw ClientError("cannot write the registry key HKEY_LOCAL_MACHINE\\" + std::string(kSettingsKey));
  RegKey hold(key);
  if (RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size) != ERROR_SUCCESS)
    throw ClientError("cannot write the registry value " + Quoted(name));
}

void SetInstallPath(const std::string& folder) {
  // The size passed includes the terminating NUL, as a REG_SZ value needs; "C:\\d" gives 5.
  WriteSetting(settings::kInstallPath.name, REG_SZ, folder.c_str(), static_cast<DWORD>(folder.size() + 1));
}

// The values of a service's profile sections: its provider's, where the account is kept, then
// the service's own.
class SectionValues {
 public:
  // Sections are collected in order: the provider's section from the first row of the provider
  // table, then the service's own. A failed step just leaves that section out, and with none,
  // every lookup returns nullptr.
  SectionValues(IMsgServiceAdmin* admin, MAPIUID service) {
    ComPtr<IProviderAdmin> providers;
    ComPtr<IMAPITable> table;
    Rows rows;
    TagArray cols{PR_PROVIDER_UID};
    if (SUCCEEDED(admin->AdminProviders(&service, 0, providers.Out())) &&
        SUCCEEDED(providers->GetProviderTable(0, table.Out())) &&
        SUCCEEDED(HrQueryAllRows(table.get(), cols.get(), nullptr, nullptr, 0, rows.Out())) && rows.Count() > 0) {
      // The provider UID is used only when it has exactly the size of a MAPIUID.
      std::string uid = BinaryOf(rows[0].lpProps[0]);
      ComPtr<IProfSect> section;
      if (uid.size() == sizeof(MAPIUID) &&
          SUCCEEDED(providers->OpenProfileSection(reinterpret_cast<LPMAPIUID>(uid.data()), nullptr, 0, section.Out())))
        sections_.push_back(std::move(section));
    }
    ComPtr<IProfSect> own;
    if (SUCCEEDED(admin->OpenProfileSection(&service, nullptr, 0, own.Out()))) sections_.push_back(std::move(own));
  }
  SectionValues(const SectionValues&) = delete;
  SectionValues& operator=(const SectionValues&) = delete;
  // A secret looked at is not left behind in freed memory.
  ~SectionValues() {
    // Each fetched string is zeroed before its memory is released, for both ANSI and UTF-16
    // values.
    for (MapiMem<SPropValue>& v : held_)
      if (v && PROP_TYPE(v->ulPropTag) == PT_STRING8 && v->Value.lpszA)
        std::fill_n(v->Value.lpszA, std::strlen(v->Value.lpszA), '\0');
      else if (v && PROP_TYPE(v->ulPropTag) == PT_UNICODE && v->Value.lpszW)
        std::fill_n(v->Value.lpszW, std::char_traits<char16_t>::length(v->Value.lpszW), u'\0');
  }
  // The first section's value of tag, nullptr when none has it.
  const SPropValue* Find(ULONG tag) {
    for (const ComPtr<IProfSect>& section : sections_) {
      // A new slot is added for every section tried, failed attempts included, and kept until
      // destruction. Since std::deque::emplace_back does not move existing elements, every pointer
      // Find has returned stays valid for the object's lifetime.
      MapiMem<SPropValue>& v = held_.emplace_back();
      // A section holding the tag only as PT_ERROR counts as not having it, and the next section
      // is tried.
      if (SUCCEEDED(HrGetOneProp(section.get(), tag, v.Out())) && PROP_TYPE(v->ulPropTag) != PT_ERROR) return v.get();
    }
    return nullptr;
  }
  std::optional<int> Long(ULONG tag) {
    const SPropValue* v = Find(tag);
    // A value of any type other than PT_LONG counts as absent.
    return v && PROP_TYPE(v->ulPropTag) == PT_LONG ? std::optional<int>(v->Value.l) : std::nullopt;
  }
  // The store file the service keeps its store in, if it names one.
  std::string StoreFile() {
    // PR_IMAPSTORE_PST_PATH is looked for in every section before PR_PST_PATH is tried.
    for (ULONG tag : {PR_IMAPSTORE_PST_PATH, PR_PST_PATH})
      if (const SPropValue* v = Find(tag)) return TextOf(*v);
    return {};
  }

 private:
  std::vector<ComPtr<IProfSect>> sections_;
  std::deque<MapiMem<SPropValue>> held_;
};

}  // namespace

// ---- setting a machine up ------------------------------------------------------------------

void Client::Setup(const Args& args) {
  // The arguments are copied because TakeOption removes "--data" and its value, and NeedArgs then
  // checks that nothing else is left.
  Args a = args;
  std::optional<std::string> data = TakeOption(a, "--data");
  NeedArgs(a, 0, 0, "setup [--data FOLDER]");

  // The data files: fields.ini and the Kolab map files.
  if (data) {
    std::error_code ec;
    fs::path folder = fs::absolute(*data, ec);
    // Only a folder that already holds fields.ini is accepted; a failure to make the path absolute
    // is refused the same way, through ec.
    if (ec || !fs::is_regular_file(folder / "fields.ini", ec))
      throw ClientError("the folder " + Quoted(*data) + " holds no fields.ini: --data names the installation's data folder");
    SetInstallPath(folder.string());
    out_.Line("data files: " + folder.string());
  } else if (GetInstallPath().empty()) {
    throw ClientError("the folder of the data files (fields.ini) is not known yet: give it with --data FOLDER");
  } else {
    out_.Line("data files: " + GetInstallPath());
  }

  // The provider's service into the system folder's MAPISVC.INF, by the provider's own merge.
  std::string inf = PathJoin(SystemFolder(), "MAPISVC.INF");
  std::error_code ec;
  // When MAPISVC.INF is missing, the system folder is made owner-only and the file is started with
  // just a "[Services]" header, so the provider's merge has a file to work on.
  if (!fs::exists(inf, ec)) {
    fs::create_directories(SystemFolder(), ec);
    fs::permissions(SystemFolder(), fs::perms::owner_all, ec);
    std::ofstream(inf, std::ios::binary) << "[Services]\r\n";
  }
  // The provider library is loaded, and the library itself writes its entries into MAPISVC.INF
  // through DllMergeInf; any return other than 0 counts as failure.
  std::string providerFile = FindPluginFile(kProviderLibrary);
  std::string loadError;
  auto provider = providerFile.empty() ? nullptr : SharedLibrary::Load(providerFile, &loadError);
  if (!provider) throw ClientError("the store provider (libpelmora.so) cannot be loaded" + (loadError.empty() ? std::string() : ": " + loadError));
  auto merge = provider->Function<LONG()>("DllMergeInf");
  if (!merge || merge() != 0) throw ClientError("the store provider could not enter its service into " + inf);
  // The file is read back after the merge, and setup fails unless a "[MSARV]" section header is
  // now in it, whatever the merge returned.
  std::ifstream check(inf, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(check)), std::istreambuf_iterator<char>());
  if (text.find(std::string("[") + kServiceName + "]") == std::string::npos)
    throw ClientError("the service " + std::string(kServiceName) + " is not in " + inf + " after the provider's merge");
  out_.Line("service " + std::string(kServiceName) + " entered into " + inf);

  // The add-in, which the client loads at every logon.
  std::string addIn = FindPluginFile(kAddIn.library);
  // The add-in is registered only after its library loads and its entry point resolves, so the
  // registry never names a library that cannot start. A missing file gives a null library, and the
  // error then has no load message.
  auto library = addIn.empty() ? nullptr : SharedLibrary::Load(addIn, &loadError);
  if (!library || !library->Function<void*()>(kAddIn.entryPoint.c_str()))
    throw ClientError("the add-in (" + kAddIn.library + ") cannot be loaded" +
                      (loadError.empty() ? std::string() : ": " + loadError));
  if (!RegisterExtension(kAddIn)) throw ClientError("the add-in could not be entered into the registry");
  out_.Line("add-in " + kAddIn.name + " registered (" + addIn + ")");
}

void Client::Setting(const Args& a) {
  NeedArgs(a, 0, 2, "setting [NAME [VALUE]]");
  // This lambda formats one setting for display. Text settings read as "(not set)" when empty. For
  // a number, a stored 0 with a non-zero fallback is shown as that fallback, for example "30 (the
  // default)" when the fallback is 30.
  auto text = [](const MachineSetting& setting) {
    if (setting.kind == MachineSetting::Kind::Text) {
      std::string value = ReadRegistryString(setting);
      return value.empty() ? std::string("(not set)") : value;
    }
    // A number that is not there stands for its default.
    const DWORD stored = ReadRegistryDword(MachineSetting{setting.name});
    if (stored == 0 && setting.fallback != 0) return std::to_string(setting.fallback) + " (the default)";
    return std::to_string(stored);
  };
  // With no arguments, every setting is listed. Each "name = value" is padded to column 36, or by
  // two spaces when it is longer, and the setting's description follows.
  if (a.empty()) {
    for (const MachineSetting* setting : settings::kAll) {
      std::string line = std::string(setting->name) + " = " + text(*setting);
      line.resize(std::max<size_t>(line.size() + 2, 36), ' ');
      out_.Line(line + setting->about);
    }
    return;
  }
  const MachineSetting* found = nullptr;
  // Names are matched without regard to case. Should two names match, the later one in
  // settings::kAll is used.
  for (const MachineSetting* known : settings::kAll)
    if (AsciiEqualNoCase(known->name, a[0])) found = known;
  if (!found) {
    std::string names;
    for (const MachineSetting* known : settings::kAll) names += std::string(names.empty() ? "" : ", ") + known->name;
    throw UsageError(Quoted(a[0]) + " is no setting (" + names + ")");
  }
  const MachineSetting& setting = *found;
  if (a.size() == 2) {
    // The data folder can only be changed through setup, because only setup checks that it holds
    // fields.ini.
    if (&setting == &settings::kInstallPath)
      throw ClientError(std::string(setting.name) + " is set by setup --data FOLDER, which checks the folder");
    if (setting.kind == MachineSetting::Kind::Text) {
      WriteSetting(setting.name, REG_SZ, a[1].c_str(), static_cast<DWORD>(a[1].size() + 1));
    } else {
      // A number has at most 10 digits, so std::stoull cannot overflow, and it must fit in a
      // DWORD. For example, "4294967296" has 10 digits but is refused.
      if (!AllDigits(a[1]) || a[1].size() > 10 || std::stoull(a[1]) > 0xFFFFFFFFull)
        throw UsageError(std::string(setting.name) + ": not a number from 0 to 4294967295: " + Quoted(a[1]));
      const auto value = static_cast<DWORD>(std::stoull(a[1]));
      WriteSetting(setting.name, REG_DWORD, &value, sizeof value);
    }
  }
  // The value is read back after any write, so the line shows what is stored now.
  out_.Line(std::string(setting.name) + " = " + text(setting));
}

// ---- profiles --------------------------------------------------------------------------------

void Client::NeedProfile(const std::string& name) {
  // The length limit applies to the ANSI bytes, not to the UTF-8 input: from 1 to 64 bytes.
  std::string ansi = Utf8ToAnsi(name);
  if (ansi.empty() || ansi.size() > kProfileNameMax)
    throw ClientError("a profile name has 1 to " + std::to_string(kProfileNameMax) + " characters, not " +
                      std::to_string(ansi.size()));
  // A backslash and bytes below 0x20 are refused, because the name becomes a registry key name.
  if (std::any_of(ansi.begin(), ansi.end(), [](char c) { return c == '\\' || static_cast<unsigned char>(c) < 0x20; }))
    throw ClientError("a profile name holds no backslash and no control character: " + Quoted(name));
  // The name must match an existing profile, without regard to case; otherwise this throws.
  for (const auto& [known, isDefault] : ProfileRows())
    if (AsciiEqualNoCase(known, name)) return;
  throw ClientError("there is no profile " + Quoted(name) + " (\"profile list\" shows them)");
}

void Client::Profile(const Args& args) {
  Args a = args;
  const bool removeStore = TakeFlag(a, "--remove-store");
  const char* usage = "profile create NAME | delete NAME [--remove-store] | list | use NAME";
  // --remove-store is taken out first, and then allowed only when the verb is delete.
  if (removeStore && (a.empty() || AsciiToLower(a[0]) != "delete"))
    throw UsageError("--remove-store goes with profile delete NAME");
  if (a.empty()) throw UsageError(std::string("usage: ") + usage);
  std::string verb = AsciiToLower(a[0]);
  if (verb == "list") {
    // "list" must stand alone. Every other verb needs exactly one name, which NeedArgs(a, 2, 2)
    // checks below.
    NeedArgs(a, 1, 1, "profile list");
    std::vector<std::pair<std::string, bool>> profiles = ProfileRows();
    for (const auto& [name, isDefault] : profiles) out_.Line(name + (isDefault ? "  (default)" : ""));
    if (profiles.empty()) out_.Line("(no profiles)");
    return;
  }
  NeedArgs(a, 2, 2, usage);
  ComPtr<IProfAdmin> admin;
  Check(MAPIAdminProfiles(0, admin.Out()), "opening the profiles");
  std::string name = Utf8ToAnsi(a[1]);
  if (verb == "create") {
    if (name.empty() || name.size() > kProfileNameMax)
      throw ClientError("a profile name has 1 to " + std::to_string(kProfileNameMax) + " characters, not " +
                        std::to_string(name.size()));
    if (std::any_of(name.begin(), name.end(), [](char c) { return c == '\\' || static_cast<unsigned char>(c) < 0x20; }))
      throw ClientError("a profile name holds no backslash and no control character: " + Quoted(a[1]));
    // The name is converted back from ANSI and compared in UTF-16, so any character that the code
    // page cannot hold, and so would be changed or lost, makes create fail.
    if (Utf8ToUtf16(AnsiToUtf8(name)) != Utf8ToUtf16(a[1]))
      throw ClientError("a profile name holds only characters of the ANSI code page (Windows-1252): " + Quoted(a[1]));
    HRESULT hr = admin->CreateProfile(name.data(), nullptr, 0, 0);
    // CreateProfile reports a name that is already in use as MAPI_E_NO_ACCESS, so that result is
    // given its own message.
    if (hr == MAPI_E_NO_ACCESS) throw ClientError("a profile " + Quoted(a[1]) + " exists already");
    Check(hr, "creating the profile " + Quoted(a[1]));
    // A new profile becomes the current one, so later commands act on it without -p.
    profile_ = a[1];
    out_.Line("profile \"" + a[1] + "\" created");
    // Set-up of the user's mail: attachments leave with the media type of their extension.
    if (RegisterExtensionContentTypes() < 0)
      out_.Line("note: the media types of file extensions could not be registered from " +
                std::string(kSystemMimeTypesPath));
  } else if (verb == "delete") {
    NeedProfile(a[1]);
    // An open session on this profile is logged off before the profile is deleted.
    if (session_ && profile_ == a[1]) Logoff();
    // The store files stay unless asked: they may be all that is left of mail kept here only.
    std::vector<std::string> files;
    // The store files are gathered before DeleteProfile, because the profile sections that name
    // them are gone afterwards. Only paths of existing regular files are kept.
    if (ComPtr<IMsgServiceAdmin> services = ServiceAdmin(a[1]))
      for (const ServiceRow& row : ServiceRows(services.get())) {
        std::string file = SectionValues(services.get(), row.uid).StoreFile();
        std::error_code ec;
        if (!file.empty() && fs::is_regular_file(file, ec)) files.push_back(std::move(file));
      }
    HRESULT hr = admin->DeleteProfile(name.data(), 0);
    if (hr == MAPI_E_NOT_FOUND) throw ClientError("there is no profile " + Quoted(a[1]));
    Check(hr, "deleting the profile " + Quoted(a[1]));
    if (profile_ == a[1]) profile_.clear();
    out_.Line("profile \"" + a[1] + "\" deleted");
    for (const std::string& file : files) {
      std::error_code ec;
      // On error, file_size reports its error through ec instead of throwing.
      std::string said = "its store file " + file + " (" + SizeText(fs::file_size(file, ec)) + ")";
      // The companion files, and the queue files below, are listed whether or not they exist. A
      // file that is absent makes fs::remove return false with ec clear, which is not treated as
      // an error.
      std::vector<std::string> gone = {file, file + "-wal", file + "-shm"};  // its log and the log's index
      // The queue program's file for the store lies in the application-data folder, not beside it.
      const std::string folder = QueueStoreFolder(false);
      const std::string queue = folder.empty() ? std::string() : QueueStoreFileName(folder, file, "", "");
      const bool hasQueue = !queue.empty() && fs::is_regular_file(queue, ec);
      if (hasQueue) {
        said += " and its queue file " + queue + " (" + SizeText(fs::file_size(queue, ec)) + ")";
        const std::string uploads = queue + ".uploads";  // its record of the uploads (SQLite)
        // and of a refused login (QueueWorker's RefusedLogin)
        gone.insert(gone.end(),
                    {queue, uploads, uploads + "-wal", uploads + "-shm", uploads + "-journal", queue + ".refused"});
      }
      // Without --remove-store, each store only gets a line saying it is kept, and nothing is
      // removed.
      if (!removeStore) {
        out_.Line(said + (hasQueue ? " are kept; --remove-store removes them" : " is kept; --remove-store removes it") +
                  " with the profile");
        continue;
      }
      // Removal stops at the first real error. The files removed before that point stay removed.
      for (const std::string& path : gone)
        if (!fs::remove(path, ec) && ec) throw ClientError("the file " + path + " could not be removed: " + ec.message());
      // Forget is called only after all of this store's files are gone.
      Listings::Forget(file);
      out_.Line(said + " removed");
    }
  } else if (verb == "use") {
    NeedProfile(a[1]);
    // "use" only sets the current profile for this client. It does not change the system's default
    // profile.
    profile_ = a[1];
  } else {
    throw UsageError(std::string("usage: ") + usage);
  }
}

// This lists the profiles in table order, as (display name, default) pairs; the default flag is
// any non-zero PR_DEFAULT_PROFILE. The column order in cols fixes the lpProps indexes used below.
std::vector<std::pair<std::string, bool>> Client::ProfileRows() {
  ComPtr<IProfAdmin> admin;
  Check(MAPIAdminProfiles(0, admin.Out()), "opening the profiles");
  ComPtr<IMAPITable> table;
  Check(admin->GetProfileTable(0, table.Out()), "reading the profiles");
  TagArray cols{PR_DISPLAY_NAME, PR_DEFAULT_PROFILE};
  Rows rows;
  Check(HrQueryAllRows(table.get(), cols.get(), nullptr, nullptr, 0, rows.Out()), "reading the profiles");
  std::vector<std::pair<std::string, bool>> out;
  for (ULONG i = 0; i < rows.Count(); ++i) out.emplace_back(TextOf(rows[i].lpProps[0]), LongOf(rows[i].lpProps[1]) != 0);
  return out;
}

// An explicitly chosen profile takes precedence. Otherwise the first profile marked as default is
// used. With neither, this throws and tells how to choose one.
std::string Client::CurrentProfile() {
  if (!profile_.empty()) return profile_;
  for (const auto& [name, isDefault] : ProfileRows())
    if (isDefault) return name;
  throw ClientError("no profile chosen: use -p PROFILE, \"profile use NAME\" or \"profile create NAME\"");
}

// NeedProfile first checks the name and its existence. Both MAPI_E_NOT_FOUND and
// MAPI_E_LOGON_FAILED are then reported as "no such profile".
ComPtr<IMsgServiceAdmin> Client::ServiceAdmin(const std::string& profile) {
  NeedProfile(profile);
  ComPtr<IProfAdmin> admin;
  Check(MAPIAdminProfiles(0, admin.Out()), "opening the profiles");
  ComPtr<IMsgServiceAdmin> services;
  std::string name = Utf8ToAnsi(profile);
  HRESULT hr = admin->AdminServices(name.data(), nullptr, 0, 0, services.Out());
  if (hr == MAPI_E_NOT_FOUND || hr == MAPI_E_LOGON_FAILED) throw ClientError("there is no profile " + Quoted(profile));
  Check(hr, "opening the services of the profile " + Quoted(profile));
  return services;
}

std::string Client::StoreFileOfService(const std::string& profile, const std::string& serviceUid) {
  // serviceUid holds the 16 raw bytes of a MAPIUID. Any other length gives an empty path instead
  // of an error.
  if (serviceUid.size() != sizeof(MAPIUID)) return {};
  MAPIUID uid{};
  std::memcpy(&uid, serviceUid.data(), sizeof uid);
  ComPtr<IMsgServiceAdmin> admin = ServiceAdmin(profile);
  return SectionValues(admin.get(), uid).StoreFile();
}

// This returns the services in table order. Rows whose PR_SERVICE_UID does not have the size of a
// MAPIUID are skipped, so every returned row holds a complete uid.
std::vector<Client::ServiceRow> Client::ServiceRows(IMsgServiceAdmin* admin) {
  ComPtr<IMAPITable> table;
  Check(admin->GetMsgServiceTable(0, table.Out()), "reading the services");
  TagArray cols{PR_SERVICE_UID, PR_SERVICE_NAME, PR_DISPLAY_NAME};
  Rows rows;
  Check(HrQueryAllRows(table.get(), cols.get(), nullptr, nullptr, 0, rows.Out()), "reading the services");
  std::vector<ServiceRow> out;
  for (ULONG i = 0; i < rows.Count(); ++i) {
    ServiceRow r;
    std::string uid = BinaryOf(rows[i].lpProps[0]);
    if (uid.size() != sizeof r.uid.ab) continue;
    std::copy(uid.begin(), uid.end(), r.uid.ab);
    r.name = TextOf(rows[i].lpProps[1]);
    r.display = TextOf(rows[i].lpProps[2]);
    out.push_back(r);
  }
  return out;
}

// A service can be named by its UID in hex or by its service name, both compared without regard to
// case. For example, with two MSARV services, "MSARV" matches both and throws, so the UID has to
// be used.
Client::ServiceRow Client::FindService(IMsgServiceAdmin* admin, const std::string& nameOrUid) {
  std::vector<ServiceRow> rows = ServiceRows(admin);
  std::vector<ServiceRow> found;
  for (const ServiceRow& r : rows)
    if (AsciiEqualNoCase(UidHex(r.uid), nameOrUid) || AsciiEqualNoCase(r.name, nameOrUid)) found.push_back(r);
  if (found.empty()) throw ClientError("the profile has no service " + Quoted(nameOrUid));
  if (found.size() > 1)
    throw ClientError("the profile has " + std::to_string(found.size()) + " services " + Quoted(nameOrUid) +
                      ": name one by the UID that \"service list\" shows");
  return found[0];
}

std::string Client::ReadSecret(const std::string& name, const std::string& source) {
  std::string value;
  if (source == "stdin") {
    // readStdin_ gives no value when standard input ends; that is turned into an error.
    std::optional<std::string> line = readStdin_(name + " (not shown): ");
    if (!line) throw ClientError("standard input ended before the value of " + name);
    value = std::move(*line);
  } else if (source.rfind("fd:", 0) == 0 && AllDigits(source.substr(3)) && source.size() < 12) {
    int fd = std::stoi(source.substr(3));
    // F_GETFD fails on a descriptor that is not open, so a bad number is reported before any read.
    if (fcntl(fd, F_GETFD) < 0) throw ClientError("file descriptor " + source.substr(3) + " is not open");
    // Up to the line's end, so that one descriptor can carry several values.
    char c;
    ssize_t n;
    while ((n = ::read(fd, &c, 1)) == 1 && c != '\n') value += c;
    if (n < 0) throw ClientError("reading the value of " + name + " from file descriptor " + source.substr(3) + " failed");
    // A trailing '\r' is dropped, so lines ending in CRLF give the same value.
    if (!value.empty() && value.back() == '\r') value.pop_back();
  } else if (source.rfind("env:", 0) == 0 && source.size() > 4) {
    // "env:" must be followed by a name, because the length must be over 4.
    const char* v = std::getenv(source.substr(4).c_str());
    if (!v) throw ClientError("the environment variable " + source.substr(4) + " is not set");
    value = v;
  } else {
    // The error shows the source with its "@" put back, as the user wrote it.
    throw ClientError(Quoted("@" + source) + ": a value is read from @stdin, @fd:N or @env:VARIABLE");
  }
  return value;
}

void Client::ParseServiceValues(const std::string& service, const Args& words, PropValues& values) {
  for (const std::string& word : words) {
    std::string name, text;
    if (!SplitAssignment(word, name, text))
      throw UsageError(Quoted(word) + " is not SETTING=VALUE or PROP=VALUE (\"help service\" lists the settings)");
    std::optional<ULONG> tag = ParsePropTag(name);
    if (!tag)
      throw UsageError(Quoted(name) + " is neither a setting of the account (\"help service\"), a PR_ name nor a " +
                       "hexadecimal property tag");
    // A value counts as a secret when the provider says so for this service and tag, when the
    // word's name contains "PASSWORD", or when the tag's own name contains "PASSWORD".
    bool secret = IsServiceSecretProperty(service.c_str(), *tag) || name.find("PASSWORD") != std::string::npos ||
                  PropTagName(*tag).find("PASSWORD") != std::string::npos;
    // "@x" means read from source x, while "@@x" is the literal text "@x". A lone "@" is literal
    // as well, because the length must be over 1.
    bool fromSource = text.size() > 1 && text[0] == '@' && text[1] != '@';
    if (secret && !fromSource)
      throw ClientError(name + " is a secret: give it as " + name + "=@stdin, " + name + "=@fd:N or " + name +
                        "=@env:VARIABLE, never on the command line");
    if (fromSource) {
      std::string value = ReadSecret(name, text.substr(1));
      auto error = values.Add(*tag, value, true);
      // The local copy of a secret is zeroed right after it is added, before any error from Add is
      // thrown.
      std::fill(value.begin(), value.end(), '\0');
      if (error) throw ClientError(name + ": " + *error);
    } else {
      if (text.rfind("@@", 0) == 0) text.erase(0, 1);  // "@@x" is the text "@x"
      if (auto error = values.Add(*tag, text)) throw ClientError(name + ": " + *error);
    }
  }
}

// The provider's own last-error text is preferred; only when it is empty is a generic message
// built from the HRESULT.
std::string Client::ConfigurationRefusal(IMsgServiceAdmin* admin, const std::string& service, HRESULT hr) {
  std::string own = LastErrorText(admin, hr);
  return own.empty() ? "configuring the service " + Quoted(service) + " failed: " + HrText(hr) : own;
}

void Client::AddService(IMsgServiceAdmin* admin, const std::string& profile, const std::string& target,
                        const std::optional<std::string>& display, bool ui, const AccountChanges& changes,
                        const Args& rest) {
  PropValues values;
  // Everything is read before anything is made.
  ParseServiceValues(target, rest, values);
  // A new service has no stored flag words, so the account changes start from the default IMAP and
  // SMTP flags.
  changes.AddTo(values, kDefaultImapFlags, kDefaultSmtpFlags);
  std::string name = Utf8ToAnsi(target);
  std::string shown = Utf8ToAnsi(display.value_or(""));
  // Without --display, a null display name is passed, not an empty string.
  HRESULT hr = admin->CreateMsgService(name.data(), display ? shown.data() : nullptr, 0, 0);
  if (hr == MAPI_E_NOT_FOUND) throw ClientError("there is no service " + Quoted(target) + " in MAPISVC.INF (\"setup\" enters it)");
  Check(hr, "adding the service " + Quoted(target));
  // CreateMsgService does not return the new service's UID, so the service table is searched from
  // the end, and the last row with this service name is taken as the new one.
  std::vector<ServiceRow> rows = ServiceRows(admin);
  auto last =
      std::find_if(rows.rbegin(), rows.rend(), [&](const ServiceRow& r) { return AsciiEqualNoCase(r.name, target); });
  if (last == rows.rend()) throw ClientError("the service " + Quoted(target) + " was added but is not listed");
  MAPIUID uid = last->uid;
  // The service is configured only when there are values to set or the UI is wanted; otherwise it
  // is left as created.
  if (values.Count() || ui) {
    hr = admin->ConfigureMsgService(&uid, 0, ui ? SERVICE_UI_ALWAYS : 0, values.Count(), values.Data());
    if (FAILED(hr)) {
      // The error text is read before the service is deleted. A cancel needs no text, because it
      // has its own message.
      std::string why = hr == MAPI_E_USER_CANCEL ? "" : ConfigurationRefusal(admin, target, hr);
      // Nothing half done: a service that could not be configured is taken out again.
      admin->DeleteMsgService(&uid);
      if (hr == MAPI_E_USER_CANCEL) throw ClientError("the configuration was cancelled; the service was not added");
      throw ClientError(why + "; the service was not added");
    }
  }
  out_.Line("service " + target + " added to profile \"" + profile + "\" (" + UidHex(uid) + ")");
}

void Client::ConfigureService(IMsgServiceAdmin* admin, const std::string& target, bool ui, const AccountChanges& changes,
                              const Args& rest) {
  ServiceRow row = FindService(admin, target);
  PropValues values;
  // Values are parsed against the stored service name, not against the UID or name the user typed,
  // so the secret checks use the real service.
  ParseServiceValues(row.name, rest, values);
  // A configure must change something: a value, an account change, or --ui.
  if (!values.Count() && changes.Empty() && !ui)
    throw UsageError("usage: service configure SERVICE|UID [--ui] SETTING=VALUE... (\"help service\")");
  // A part of a flags word changes the stored word; the provider tests a changed login.
  SectionValues stored(admin, row.uid);
  // The account changes are applied to the service's stored flag words, falling back to the
  // defaults, so changing one flag keeps the others. Longs come from the provider's section before
  // the service's own.
  changes.AddTo(values, stored.Long(PR_IMAPSTORE_IMAP_FLAGS).value_or(kDefaultImapFlags),
                stored.Long(PR_IMAPSTORE_SMTP_FLAGS).value_or(kDefaultSmtpFlags));
  // A failed or cancelled configure leaves the service in place with its settings unchanged, as
  // the messages below say.
  HRESULT hr = admin->ConfigureMsgService(&row.uid, 0, ui ? SERVICE_UI_ALWAYS : 0, values.Count(), values.Data());
  if (hr == MAPI_E_USER_CANCEL) throw ClientError("the configuration was cancelled; nothing was changed");
  if (FAILED(hr)) throw ClientError(ConfigurationRefusal(admin, row.name, hr) + "; nothing was changed");
  out_.Line("service " + row.name + " configured (" + UidHex(row.uid) + ")");
}

void Client::Service(const Args& args) {
  Args a = args;
  const char* usage = "usage: service add|configure|remove|list ... (\"help service\")";
  if (a.empty()) throw UsageError(usage);
  std::string verb = AsciiToLower(a[0]);
  a.erase(a.begin());
  // The profile and its service admin are resolved before the verb is checked, so even an unknown
  // verb fails first when no profile can be found.
  std::string profile = CurrentProfile();
  ComPtr<IMsgServiceAdmin> admin = ServiceAdmin(profile);
  if (verb == "list") {
    NeedArgs(a, 0, 0, "service list");
    const std::vector<ServiceRow> rows = ServiceRows(admin.get());
    if (rows.empty())
      out_.Line("(no services: \"service add MSARV ...\" adds an account, \"help service\" says how)");
    for (const ServiceRow& r : rows) {
      out_.Line(r.name + "  \"" + r.display + "\"  " + UidHex(r.uid));
      // Each service gets its own SectionValues, whose destructor zeros any secret strings that
      // were read while listing it.
      SectionValues values(admin.get(), r.uid);
      for (const std::string& line : AccountChanges::Shown([&](ULONG tag) { return values.Find(tag); }))
        out_.Line("  " + line);
      const std::string file = values.StoreFile();
      if (!file.empty()) out_.Line("  store file = " + file);
    }
    return;
  }
  if (verb == "remove") {
    NeedArgs(a, 1, 1, "service remove SERVICE|UID");
    ServiceRow row = FindService(admin.get(), a[0]);
    Check(admin->DeleteMsgService(&row.uid), "removing the service " + Quoted(row.name));
    out_.Line("service " + row.name + " removed (" + UidHex(row.uid) + ")");
    return;
  }
  if (verb != "add" && verb != "configure") throw UsageError(usage);
  // --ui and --display are taken out first, then the account options through changes.Take, whose
  // secret values are read with ReadSecret. Whatever remains is the service, followed by its
  // SETTING=VALUE words.
  bool ui = TakeFlag(a, "--ui");
  std::optional<std::string> display = TakeOption(a, "--display");
  AccountChanges changes;
  changes.Take(a, [this](const std::string& name, const std::string& source) { return ReadSecret(name, source); });
  if (a.empty()) throw UsageError("usage: service " + verb + " SERVICE ... (\"help service\")");
  std::string target = a[0];
  // Everything after the service name is handed on as SETTING=VALUE or PROP=VALUE words.
  Args rest(a.begin() + 1, a.end());
  if (verb == "add")
    AddService(admin.get(), profile, target, display, ui, changes, rest);
  else
    ConfigureService(admin.get(), target, ui, changes, rest);
}

}  // namespace client
