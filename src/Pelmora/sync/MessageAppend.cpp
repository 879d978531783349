// The append of a saved message: the whole message goes to the server as a fresh copy, and
// the server's older copy (by the UID the local message carries) is deleted.
//
// The message is converted first. Only a complete, non-empty text is queued, and only then is
// the older copy's deletion queued with it: a message that cannot be converted leaves the
// server as it was, and a message's save never replaces the server copy with an empty or
// partial one.
#include <algorithm>
#include <cctype>
#include <cstdio>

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
  std::string name;
  try {
    IMessagePtr msg(message);
    CMapiBinary parentId = msg.GetBinaryProp(PR_PARENT_ENTRYID);
    IMAPIFolderPtr folder;
    {
      IMAPIPropPtr opened = IMsgStorePtr(inner).OpenEntry(parentId.AsSBinary());
      folder = IMAPIFolderPtr(static_cast<IMAPIFolder*>(opened.get()));
    }
    name = GetImapFolderName(folder.get());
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
    converter.TakeIdentityFrom(inner);
    mail::Message out;
    const std::string folderHex = parentId.ToHexString();

    // The text first: nothing goes to the server unless it is whole.
    mimepp::String text;
    HRESULT converted = E_FAIL;
    if (host_.ClientMajorVersion() > 10 && (EqualsNoCase(messageClass, "IPM.Note") || EqualsNoCase(folderClass, "IPF.Note"))) {
      std::string body;
      if (SUCCEEDED(ConvertToMimeStream(message, body))) {
        // The property headers stand first in the header of the converter's text.
        converter.WriteMapiHeaders(msg, out);
        text = out.mimeMessage().headers().assemble() + body;
        converted = S_OK;
      }
    }
    if (FAILED(converted)) {
      converted = converter.ExportMessage(msg, host_.AddressBook(), out, FALSE);
      if (SUCCEEDED(converted)) out.serializeTo(text);
    }
    if (FAILED(converted) || text.empty()) {
      Trace(name, FAILED(converted) ? "could not be converted" : "converted to nothing",
            FAILED(converted) ? converted : E_FAIL);
      return;
    }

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
      // The server's older copy is then searched for by the message's entry ID instead.
      char line[160];
      std::snprintf(line, sizeof line, "AppendMessage: the older copy's UID was not handled (0x%08X); searched for instead",
                    static_cast<unsigned>(CaughtFailure()));
      TraceToServerWindow(line);
      appendFlags = DX_AF_FORCE_SEARCH;
    }

    const mail::Date& date = out.date();
    const std::string internalDate = ImapInternalDate(date.year(), date.month(), date.day(), date.hour(),
                                                      date.minute(), date.second(), date.zone());
    Check(host_.WithQueue([&](IIMAPQueue* queue) {
      return queue->Append(name.c_str(), messageHex.c_str(), text.data(), static_cast<unsigned>(text.size()),
                           flagText.c_str(), folderHex.c_str(), appendFlags, internalDate.c_str());
    }));
    if (calendar) {
      Check(host_.WithQueue([&](IIMAPQueue* queue) {
        return queue->SetFolderProp(name.c_str(), DX_FP_GENERATE_INCIDENT, name.c_str());
      }));
    }
  } catch (...) {
    ReportNotQueued("AppendMessage", name, CaughtFailure());
  }
}
