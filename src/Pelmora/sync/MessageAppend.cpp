// The append of a saved message: the whole message goes to the server as a fresh copy, and
// the server's older copy (by the UID the local message carries) is deleted.
//
// The message is converted first. Only a complete, non-empty text is queued, and only then is
// the older copy's deletion queued with it: a message that cannot be converted leaves the
// server as it was, and a message's save never replaces the server copy with an empty or
// partial one.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <string_view>

#include "MapiWrapper/MapiException.h"
#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/base/StoreProps.h"
#include "Pelmora/base/Trace.h"
#include "Pelmora/conversion/MailMAPI.h"
#include "Pelmora/sync/SyncEngine.h"
#include "mail/Message.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "queue/contract/QueueEntryFiles.h"

std::string ImapInternalDate(int year, int month, int day, int hour, int minute, int second, int zone) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  year = std::clamp(year, 1970, 2100);
  month = std::clamp(month, 1, 12);
  day = std::clamp(day, 1, 31);
  hour = std::clamp(hour, 0, 23);
  minute = std::clamp(minute, 0, 59);
  second = std::clamp(second, 0, 59);
  zone = std::clamp(zone, -720, 720);
  const int z = zone < 0 ? -zone : zone;
  char text[32];
  std::snprintf(text, sizeof text, "%2d-%s-%04d %02d:%02d:%02d %c%02d%02d", day, kMonths[(month - 1) % 12], year, hour,
                minute, second, zone < 0 ? '-' : '+', z / 60, z % 60);
  return text;
}

namespace {

constexpr LONG kRepliedIcon = 0x105;

void Check(HRESULT hr) {
  if (FAILED(hr)) throw CMAPIException(hr, nullptr);
}

bool EqualsNoCase(const std::string& a, const char* b) {
  const size_t n = std::char_traits<char>::length(b);
  return a.size() == n && std::equal(a.begin(), a.end(), b, [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The message text goes into a memory file as it is written, sealed once whole: the queue
// program takes the file itself, so a large text is never whole in this process's memory.
class MemoryFileSink : public mimepp::Sink {
 public:
  MemoryFileSink() : fd_(::memfd_create("arvolin-append", MFD_CLOEXEC | MFD_ALLOW_SEALING)) {}
  MemoryFileSink(const MemoryFileSink&) = delete;
  MemoryFileSink& operator=(const MemoryFileSink&) = delete;
  ~MemoryFileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void write(std::string_view bytes) override {
    while (ok_ && !bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      ok_ = n > 0;
      if (ok_) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        size_ += static_cast<std::uint64_t>(n);
      }
    }
  }
  // False when the file could not be made, written or sealed; also when the text outgrew what
  // one append carries.
  bool Finish() {
    ok_ = ok_ && fd_ >= 0 && size_ <= std::numeric_limits<unsigned>::max() &&
          ::fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
    return ok_;
  }
  std::uint64_t Size() const { return size_; }
  int Descriptor() const { return fd_; }
  bool ReadAll(std::string& out) const {
    out.resize(static_cast<std::size_t>(size_));
    for (std::uint64_t done = 0; done < size_;) {
      ssize_t n = ::pread(fd_, out.data() + done, static_cast<std::size_t>(size_ - done), static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::uint64_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  bool ok_ = fd_ >= 0;
  std::uint64_t size_ = 0;
};

void Trace(const std::string& folder, const char* what, HRESULT hr) {
  char line[512];
  std::snprintf(line, sizeof line, "AppendMessage: a message of %s %s (0x%08X); nothing was queued", folder.c_str(),
                what, static_cast<unsigned>(hr));
  TraceToServerWindow(line);
}

}  // namespace

void CSyncEngine::AppendMessage(IMessage* message) {
  if (!message) return;
  ComPtr<IMessage> hold(message);
  IMsgStore* inner = host_.InnerStore();
  if (!inner) return;
  try {
    IMessagePtr msg(message);
    CMapiBinary parentId = msg.GetBinaryProp(PR_PARENT_ENTRYID);
    IMAPIFolderPtr folder;
    {
      IMAPIPropPtr opened = IMsgStorePtr(inner).OpenEntry(parentId.AsSBinary());
      folder = IMAPIFolderPtr(static_cast<IMAPIFolder*>(opened.get()));
    }
    const std::string name = GetImapFolderName(folder.get());
    const std::string folderClass = folder.GetStringPropNoThrow(PR_CONTAINER_CLASS);
    const std::string messageClass = msg.GetStringPropNoThrow(PR_MESSAGE_CLASS);
    if (folder.GetNamedLongProp(K_IMAP_SUBSCRIBED, PT_LONG, -1) == -1) return;
    if (folder.GetLongPropNoThrow(PR_IMAPSTORE_NOT_ON_SERVER) != 0) return;
    if (folder.GetNamedLongProp(K_NEVER_SYNC, PT_LONG, 0) != 0) return;
    if (folder.GetLongPropNoThrow(PR_IMAPSTORE_OFFLINE) != 0) return;

    LogonLockHold locked(host_);
    if (!locked) return;  // no logon: nothing can be queued

    const bool calendar = EqualsNoCase(folderClass, "IPF.Appointment");
    CMailMAPI converter(host_.FieldTable(folder.get()));
    mail::Message out;
    const std::string folderHex = parentId.ToHexString();

    // The text first: nothing goes to the server unless it is whole.
    MemoryFileSink text;
    HRESULT converted = E_FAIL;
    if (host_.ClientMajorVersion() > 10 && (EqualsNoCase(messageClass, "IPM.Note") || EqualsNoCase(folderClass, "IPF.Note"))) {
      std::string body;
      if (SUCCEEDED(ConvertToMimeStream(message, body))) {
        // The property headers stand first in the header of the converter's text.
        converter.WriteMapiHeaders(msg, out);
        text.write(out.mimeMessage().headers().assemble());
        text.write(body);
        converted = S_OK;
      }
    }
    if (FAILED(converted)) {
      converted = converter.ExportMessage(msg, host_.AddressBook(), out, FALSE);
      if (SUCCEEDED(converted)) out.serializeTo(text);
    }
    if (SUCCEEDED(converted) && !text.Finish()) converted = E_OUTOFMEMORY;
    if (FAILED(converted) || text.Size() == 0) {
      Trace(name, FAILED(converted) ? "could not be converted" : "converted to nothing",
            FAILED(converted) ? converted : E_FAIL);
      return;
    }
    const mail::Date& date = out.date();
    const std::string internalDate = ImapInternalDate(date.year(), date.month(), date.day(), date.hour(),
                                                      date.minute(), date.second(), date.zone());
    // The text is in the memory file: the converted parts (a large body, its TNEF copy) go now.
    out = mail::Message();

    std::string flagText;
    auto addFlag = [&](const char* flag) {
      if (!flagText.empty()) flagText += ' ';
      flagText += flag;
    };
    if (msg.GetLongProp(PR_MESSAGE_FLAGS) & MSGFLAG_READ) addFlag("\\Seen");
    LONG importance = 0;
    if (msg.TryGetLongProp(PR_IMPORTANCE, importance) && importance == 2) addFlag("\\Flagged");
    LONG icon = 0;
    if (msg.TryGetLongProp(PR_ICON_INDEX, icon) && icon == kRepliedIcon) addFlag("\\Answered");

    const std::string messageHex = msg.GetBinaryProp(PR_ENTRYID).ToHexString();
    int appendFlags = 0;
    try {
      IMAPIPropPtr reopened = IMsgStorePtr(inner).OpenEntry(msg.GetBinaryProp(PR_ENTRYID).AsSBinary());
      const LONG uid = reopened.GetNamedLongProp(KTAGUID, PT_LONG, 0);
      if (uid != 0) {
        char uidText[16];
        std::snprintf(uidText, sizeof uidText, "%lu", static_cast<unsigned long>(static_cast<ULONG>(uid)));
        Check(host_.WithQueue([&](IIMAPQueue* queue) {
          return queue->DeleteUids(name.c_str(), uidText, "dummy", folderHex.c_str());
        }));
        const ULONG tag = msg.GetIDFromName(&PS_PUBLIC_STRINGS, KTAGUID, PT_LONG, MAPI_CREATE);
        SizedSPropTagArray(1, tags) = {1, {tag}};
        message->DeleteProps(reinterpret_cast<LPSPropTagArray>(&tags), nullptr);
        Check(message->SaveChanges(KEEP_OPEN_READWRITE));
      } else {
        appendFlags = DX_AF_FORCE_SEARCH;
      }
    } catch (...) {
      appendFlags = DX_AF_FORCE_SEARCH;
    }

    Check(host_.WithQueue([&](IIMAPQueue* queue) {
      const auto size = static_cast<unsigned>(text.Size());
      ComPtr<IQueueAppendFile> files;
      if (SUCCEEDED(queue->QueryInterface(IID_IQueueAppendFile, reinterpret_cast<void**>(files.Out()))))
        return files->AppendFile(name.c_str(), messageHex.c_str(), text.Descriptor(), size, flagText.c_str(),
                                 folderHex.c_str(), appendFlags, internalDate.c_str());
      std::string bytes;
      if (!text.ReadAll(bytes)) return E_OUTOFMEMORY;
      return queue->Append(name.c_str(), messageHex.c_str(), bytes.data(), size, flagText.c_str(), folderHex.c_str(),
                           appendFlags, internalDate.c_str());
    }));
    if (calendar) {
      Check(host_.WithQueue([&](IIMAPQueue* queue) {
        return queue->SetFolderProp(name.c_str(), DX_FP_GENERATE_INCIDENT, name.c_str());
      }));
    }
  } catch (...) {
  }
}
