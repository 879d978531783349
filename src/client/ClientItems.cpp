// Items of a folder: listing, showing, filing mail from files, making and changing groupware
// items by their fields, read state, removing, copying and moving.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "MapiWrapper/GlobalObjectId.h"
#include "Pelmora/conversion/ContactNames.h"
#include "Pelmora/conversion/LocalDays.h"
#include "client/Client.h"
#include "client/CommandWords.h"
#include "client/ItemFields.h"
#include "client/ItemView.h"
#include "client/MailFile.h"
#include "client/PropText.h"
#include "client/QueueWait.h"
#include "client/Recurrence.h"
#include "client/Words.h"
#include "platform/com/classtable.h"
#include "platform/mapi/mapicom.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/outlook/converter.h"
#include "platform/win/ascii.h"
#include "platform/win/privatefiles.h"
#include "platform/win/time.h"
#include "settings/Settings.h"

namespace client {

namespace {

// Rows of a contents table read at once; larger folders show their progress.
constexpr ULONG kRowBatch = 500;
// Each read takes up to kRowBatch rows. A folder of at least kProgressFrom items shows progress
// after each read, so 2300 items show it five times and 1999 items never do.
constexpr ULONG kProgressFrom = 2000;

// The name under which a recurrence is given; no property of its own holds it.
constexpr const char* kRecurrenceField = "Recurrence";

// A case-insensitive prefix check, so any class beginning with IPM.Contact counts, subclasses
// among them.
bool IsContact(IMessage* msg) { return AsciiStartsWithNoCase(GetText(msg, PR_MESSAGE_CLASS), "IPM.Contact"); }

// The name a contact's parts make, as the import on every other machine makes it.
std::string NameOfParts(IMessage* msg) {
  return contact_names::FullName(GetText(msg, PR_GIVEN_NAME), GetText(msg, PR_MIDDLE_NAME), GetText(msg, PR_SURNAME));
}

// A contact is named and listed as on every other machine: without a name of its own, or with
// the one its former parts made (madeName), it takes the name its parts make now; and it is
// listed by its name, as mail clients file it, a subject that was its former name following a new
// one. nameGiven: the command set the name.
void NameContact(IMessage* msg, const std::string& formerName, const std::string& madeName, bool nameGiven) {
  if (!IsContact(msg)) return;
  std::string name = GetText(msg, PR_DISPLAY_NAME);
  PropValues values;
  if (name.empty() || (!nameGiven && name == madeName)) {
    const std::string made = NameOfParts(msg);
    // The assignment lets the subject step below use the new name.
    if (!made.empty() && made != name) values.AddString(PR_DISPLAY_NAME_W, name = made);
  }
  const std::string subject = GetText(msg, PR_SUBJECT);
  if (!name.empty() && subject != name && (subject.empty() || subject == formerName))
    values.AddString(PR_SUBJECT_W, name);
  if (values.Count() != 0) Check(msg->SetProps(values.Count(), values.Data(), nullptr), "writing the contact's name");
}

// Characters of a mail's text that show prints unless asked for all of it: more is no reading
// at a terminal.
constexpr std::uint64_t kShownText = 1 << 20;

// The file holds what an attachment held, for its owner alone, written as it is read; a file that
// is there already is replaced only when asked. Half a file is no copy of the attachment: the
// file stands whole or not at all. The bytes written.
std::uint64_t WriteSavedFile(const std::string& path, IStream* data, bool replace) {
  // The stat gives the clear messages for a folder or an existing file. An EEXIST from the open
  // itself, as for a file that appeared in between, gets the same message.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw ClientError(path + " is a folder: name the file to write");
    if (!replace) throw ClientError("the file " + path + " exists: give --force to replace it");
  }
  PrivateFileWriter file(path, replace);
  if (file.OpenError() == EEXIST) throw ClientError("the file " + path + " exists: give --force to replace it");
  auto failed = [&] { return ClientError("cannot write " + path + ": " + std::strerror(errno)); };
  if (file.OpenError() != 0) throw failed();
  // Copied in pieces of 1 MiB until a read gives no bytes: an attachment of 2.5 MiB takes three
  // reads with data and a fourth that ends the loop. A read failure throws from Check; a write or
  // finish failure throws with errno's text.
  std::string piece(1 << 20, '\0');
  std::uint64_t written = 0;
  for (ULONG n = 0;;) {
    Check(data->Read(piece.data(), static_cast<ULONG>(piece.size()), &n), "reading the attachment");
    if (n == 0) break;
    if (!file.Write(std::string_view(piece.data(), n))) throw failed();
    written += n;
  }
  if (!file.Finish()) throw failed();
  return written;
}

// A word of a command line as it is typed again: in quotes where it holds what splits words.
std::string TypedWord(const std::string& word) {
  // A non-empty word with no space, tab, double or single quote, backslash or semicolon stays
  // bare. Any other word, the empty one included, goes in double quotes with a backslash before
  // each double quote and backslash, so my "x" comes out as "my \"x\"".
  if (!word.empty() && word.find_first_of(" \t\"'\\;") == std::string::npos) return word;
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The size show gives for an attachment: the bytes of its data, as the saved file has them; a
// mail inside the mail as such.
std::string AttachmentSize(IMessage* msg, const SPropValue* row) {
  // row is a row of show's attachment table, read by position: 0 is the attachment number and 4
  // its method. The size comes from Stat on the data stream, and any step that fails gives no byte
  // count.
  if (LongOf(row[4]) == ATTACH_EMBEDDED_MSG) return "a mail inside the mail";
  ComPtr<IAttach> attach;
  ComPtr<IStream> data;
  STATSTG st{};
  if (SUCCEEDED(msg->OpenAttach(static_cast<ULONG>(LongOf(row[0])), nullptr, 0, attach.Out())) &&
      SUCCEEDED(
          attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0, reinterpret_cast<LPUNKNOWN*>(data.Out()))) &&
      SUCCEEDED(data->Stat(&st, STATFLAG_NONAME)))
    return std::to_string(st.cbSize.QuadPart) + " bytes";
  return "no file's bytes";
}

// An appointment ends at or after its start, and an all-day one where the day after its last
// day begins, at least a day after its start: other clients read the first and last days of an
// all-day appointment, which an end at its start would put before it. Checked on the item as
// the command leaves it, when the command set its times or made it all-day; nothing else is
// refused for times another client wrote.
void CheckAppointmentTimes(IMessage* msg, const ItemFields& fields, const PropValues& set) {
  // Runs only for classes of the event section. Each of the three fields is resolved to a tag
  // through fields, and given becomes true when the command's values hold any of those tags. The
  // check is skipped unless one was given and both times can be read with their own type. An
  // all-day item whose end is not after its start gets a message with an example built from the
  // start's local date: a start on day D asks for CalEnd at the beginning of D+1. Otherwise only
  // an end before the start is refused, so an end equal to the start passes.
  if (FieldSectionOf(GetText(msg, PR_MESSAGE_CLASS)) != "event") return;
  // All three reads run in turn, so given sees each tag.
  auto read = [&](const char* name, MapiMem<SPropValue>& v, bool& given) {
    const ItemField* field = fields.Find(name);
    const ULONG tag = field ? fields.Resolve(msg, *field, false) : 0;
    given = given || (tag && set.Has(tag));
    return tag && SUCCEEDED(HrGetOneProp(msg, tag, v.Out())) && PROP_TYPE(v->ulPropTag) == PROP_TYPE(tag);
  };
  MapiMem<SPropValue> start, end, flag;
  bool given = false;
  const bool hasStart = read("CalStart", start, given), hasEnd = read("CalEnd", end, given);
  const bool allDay = read("AllDayEvent", flag, given) && flag->Value.b;
  if (!given || !hasStart || !hasEnd) return;
  // Compared as ticks, so the two FILETIMEs order as plain numbers.
  const std::int64_t from = FileTimeToTicks(start->Value.ft), to = FileTimeToTicks(end->Value.ft);
  if (allDay && to <= from) {
    const std::optional<SYSTEMTIME> first = LocalDateOf(start->Value.ft);
    // Without a local date, the message goes out without its example.
    char day[16] = "", next[16] = "";
    if (first) {
      const SYSTEMTIME after = NextCalendarDate(*first);
      std::snprintf(day, sizeof day, "%04u-%02u-%02u", first->wYear, first->wMonth, first->wDay);
      std::snprintf(next, sizeof next, "%04u-%02u-%02u", after.wYear, after.wMonth, after.wDay);
    }
    throw ClientError(std::string("CalEnd: an all-day appointment ends where the day after its last day begins") +
                      (first ? std::string(": one of the single day ") + day + " has CalEnd=" + next : std::string()));
  }
  if (to < from)
    throw ClientError("CalEnd: " + FormatLocalTime(end->Value.ft) + " is before CalStart " +
                      FormatLocalTime(start->Value.ft) + ": an appointment ends at or after its start");
}

}  // namespace

// Takes three kinds of reference. "id:" with hex digits names an entry ID directly, unchecked
// against the folder, and leaves the subject empty. All digits is a number from 1, counted in the
// folder's last ls listing when listings_ kept one, and otherwise in the contents table's current
// order. Anything else is a subject that must match exactly one item. A number of more than nine
// digits becomes 0, which is out of range, so stoul never sees one too large; "007" is item 7.
Client::Item Client::FindItem(IMAPIFolder* folder, const std::string& path, const std::string& ref) {
  if (ref.rfind("id:", 0) == 0) {
    Item item;
    if (!FromHex(ref.substr(3), item.entryId) || item.entryId.empty())
      throw UsageError(Quoted(ref) + " is not id: followed by hexadecimal digits");
    return item;
  }
  ComPtr<IMAPITable> table;
  Check(folder->GetContentsTable(0, table.Out()), "reading the folder " + Quoted(path));
  TagArray cols{PR_ENTRYID, WideTag(PR_SUBJECT)};
  Rows rows;
  Check(HrQueryAllRows(table.get(), cols.get(), nullptr, nullptr, 0, rows.Out()), "reading the folder");
  if (AllDigits(ref)) {
    size_t n = ref.size() > 9 ? 0 : std::stoul(ref);
    // The listing is found by the folder's entry ID and path.
    const std::vector<Item>* items = listings_ ? listings_->Find(GetBinary(folder, PR_ENTRYID), path) : nullptr;
    if (!items) {
      // Never listed: the number counts the items as ls would list them now.
      if (n < 1 || n > rows.Count())
        throw ClientError("the folder " + Quoted(path) + " has no item " + ref + " (it has " +
                          std::to_string(rows.Count()) + ")");
      return {BinaryOf(rows[static_cast<ULONG>(n - 1)].lpProps[0]), TextOf(rows[static_cast<ULONG>(n - 1)].lpProps[1])};
    }
    if (n < 1 || n > items->size())
      throw ClientError("ls of " + Quoted(path) + " listed no item " + ref + " (it listed " +
                        std::to_string(items->size()) + "); ls it again to number what it holds now");
    const Item& item = (*items)[n - 1];
    // The listed item must still be in the folder, and its subject is taken as it is now.
    for (ULONG i = 0; i < rows.Count(); ++i)
      if (BinaryOf(rows[i].lpProps[0]) == item.entryId) return {item.entryId, TextOf(rows[i].lpProps[1])};
    throw ClientError("\"" + item.subject + "\", item " + ref + " of the listing of " + Quoted(path) +
                      ", is no longer in that folder: it was moved or removed since ls listed it");
  }
  std::vector<Item> found;
  for (ULONG i = 0; i < rows.Count(); ++i)
    if (TextOf(rows[i].lpProps[1]) == ref) found.push_back({BinaryOf(rows[i].lpProps[0]), ref});
  if (found.empty()) throw ClientError("the folder " + Quoted(path) + " has no item " + Quoted(ref));
  if (found.size() > 1)
    throw ClientError(std::to_string(found.size()) + " items of " + Quoted(path) + " are called " + Quoted(ref) +
                      ": name one by the number that ls shows");
  return found[0];
}

// Opened through the folder for change. Anything that is not a message is refused, and the
// reference passes to the result without a second count.
ComPtr<IMessage> Client::OpenItem(IMAPIFolder* folder, const Item& item) {
  ComPtr<IUnknown> unk;
  ULONG type = 0;
  Check(folder->OpenEntry(SizeOf(item.entryId), AsEntryId(item.entryId), nullptr, MAPI_MODIFY, &type, unk.Out()),
        "opening the item");
  if (type != MAPI_MESSAGE) throw ClientError("the entry is not an item");
  return ComPtr<IMessage>::Attach(static_cast<IMessage*>(static_cast<IUnknown*>(unk.Detach())));
}

// Opens, changes and saves, up to three times. MAPI_E_OBJECT_CHANGED from the save means the item
// was saved elsewhere since it was opened, so it is opened afresh and change runs again on the new
// copy. change must therefore read what it needs from the item it is given. Any other result goes
// through Check, as does the third attempt's, whatever it is.
ComPtr<IMessage> Client::ChangeItem(IMAPIFolder* folder, const Item& item, const std::string& saving,
                                    const std::function<void(IMessage*)>& change) {
  for (int attempt = 1;; ++attempt) {
    ComPtr<IMessage> msg = OpenItem(folder, item);
    change(msg.get());
    const HRESULT saved = msg->SaveChanges(0);
    if (saved != MAPI_E_OBJECT_CHANGED || attempt == 3) {
      Check(saved, saving);
      return msg;
    }
  }
}

// Lists in the table's order, numbering from 1 across batches. The entry IDs are kept in that
// order through listings_, so later numbers name the same items. The columns are set once and read
// by position: 0 subject, 1 flags, 2 class, 3 sender, 4 entry ID.
void Client::List(const Args& a) {
  NeedArgs(a, 1, 1, "ls FOLDER");
  ComPtr<IMAPIFolder> folder = OpenFolder(a[0]);
  // Opening the contents table is what a click on the folder does.
  ComPtr<IMAPITable> table;
  Check(folder->GetContentsTable(0, table.Out()), "opening the contents of " + Quoted(a[0]));
  TagArray cols{WideTag(PR_SUBJECT), PR_MESSAGE_FLAGS, WideTag(PR_MESSAGE_CLASS), WideTag(PR_SENDER_NAME), PR_ENTRYID};
  Check(table->SetColumns(cols.get(), 0), "choosing the columns");
  ULONG total = 0;
  Check(table->GetRowCount(0, &total), "counting the items");
  ULONG n = 0;
  std::vector<Item> listed;
  for (;;) {
    Rows rows;
    Check(table->QueryRows(static_cast<LONG>(kRowBatch), 0, rows.Out()), "reading the items");
    // A read that returns no rows is the end of the table.
    if (rows.Count() == 0) break;
    for (ULONG i = 0; i < rows.Count(); ++i) {
      const SPropValue* p = rows[i].lpProps;
      listed.push_back({BinaryOf(p[4]), TextOf(p[0])});
      LONG flags = LongOf(p[1]);
      std::string line = std::to_string(++n) + "  " + ((flags & MSGFLAG_READ) ? "read  " : "unread") + "  " +
                         TextOf(p[2]) + "  \"" + TextOf(p[0]) + "\"";
      if (flags & MSGFLAG_SUBMIT) line += "  (submitted)";
      std::string from = TextOf(p[3]);
      if (!from.empty()) line += "  from " + from;
      out_.Line(line);
    }
    if (total >= kProgressFrom) out_.Progress("read " + std::to_string(n) + " of " + std::to_string(total) + " items");
  }
  if (total >= kProgressFrom) out_.KeepProgress();
  if (n == 0) out_.Line("(no items)");
  std::string folderId = GetBinary(folder.get(), PR_ENTRYID);
  // Keep returns text when the listing is not kept, and that text is shown as a note beside the
  // numbers.
  if (std::optional<std::string> unkept = listings_ ? listings_->Keep(folderId, std::move(listed)) : std::nullopt)
    out_.Line("note: these numbers hold only until arvolin-client ends: " + *unkept);
  // What the row's "(submitted)" does not tell: a send cut short waits for the person.
  std::string outboxId = GetBinary(Store(), PR_IPM_OUTBOX_ENTRYID);
  ULONG outbox = 0;
  // The folder counts as the Outbox only when the store compares both IDs as the same. A folder or
  // store without an ID is never the Outbox.
  if (!folderId.empty() && !outboxId.empty() &&
      SUCCEEDED(Store()->CompareEntryIDs(SizeOf(folderId), AsEntryId(folderId), SizeOf(outboxId), AsEntryId(outboxId),
                                         0, &outbox)) &&
      outbox)
    for (const std::string& words : SendsCutShort(Store())) out_.Line(words);
}

// With a folder alone, shows a summary, or its properties with --all. With an item, --all gives
// its properties, recipients and attachments but no text. An item of a field section gives its
// class and field lines and nothing more. A mail gives its header lines, then its recipients,
// attachments and text.
void Client::Show(const Args& args) {
  Args a = args;
  bool all = TakeFlag(a, "--all");
  const bool full = TakeFlag(a, "--full");
  NeedArgs(a, 1, 2, "show FOLDER [ITEM] [--all | --full]");
  if (all && full) throw UsageError("show takes --all or --full, not both");
  ComPtr<IMAPIFolder> folder = OpenFolder(a[0]);
  if (a.size() == 1) {
    if (all) {
      for (const std::string& line : PropertyLines(folder.get())) out_.Line(line);
      return;
    }
    ULONG items = 0, folders = 0;
    ComPtr<IMAPITable> t;
    // A table that cannot be opened leaves its count at zero.
    if (SUCCEEDED(folder->GetContentsTable(0, t.Out()))) t->GetRowCount(0, &items);
    if (SUCCEEDED(folder->GetHierarchyTable(0, t.Out()))) t->GetRowCount(0, &folders);
    out_.Line("Folder: " + GetText(folder.get(), PR_DISPLAY_NAME));
    std::string cls = GetText(folder.get(), PR_CONTAINER_CLASS);
    if (!cls.empty()) out_.Line("Class: " + cls);
    MapiMem<SPropValue> unread;
    LONG unreadCount = SUCCEEDED(HrGetOneProp(folder.get(), PR_CONTENT_UNREAD, unread.Out())) ? LongOf(*unread) : 0;
    out_.Line("Items: " + std::to_string(items) + ", " + std::to_string(unreadCount) + " unread");
    out_.Line("Folders: " + std::to_string(folders));
    return;
  }
  ComPtr<IMessage> msg = OpenItem(folder.get(), FindItem(folder.get(), a[0], a[1]));
  std::string cls = GetText(msg.get(), PR_MESSAGE_CLASS);
  std::string section = FieldSectionOf(cls);
  if (all) {
    for (const std::string& line : PropertyLines(msg.get())) out_.Line(line);
  } else if (!section.empty()) {
    out_.Line("Class: " + cls);
    for (const std::string& line : FieldLines(msg.get(), section, Fields())) out_.Line(line);
    return;
  } else {
    out_.Line("Class: " + cls);
    out_.Line("Subject: " + GetText(msg.get(), PR_SUBJECT));
    std::string from = GetText(msg.get(), PR_SENDER_NAME), address = GetText(msg.get(), PR_SENDER_EMAIL_ADDRESS);
    if (!from.empty() || !address.empty()) out_.Line("From: " + from + (address.empty() ? "" : " <" + address + ">"));
    MapiMem<SPropValue> when;
    if (SUCCEEDED(HrGetOneProp(msg.get(), PR_CLIENT_SUBMIT_TIME, when.Out())))
      out_.Line("Date: " + FormatTime(when->Value.ft));
    MapiMem<SPropValue> flags;
    if (SUCCEEDED(HrGetOneProp(msg.get(), PR_MESSAGE_FLAGS, flags.Out())))
      out_.Line(std::string("Read: ") + ((flags->Value.l & MSGFLAG_READ) ? "yes" : "no"));
  }
  ComPtr<IMAPITable> table;
  Check(msg->GetRecipientTable(0, table.Out()), "reading the recipients");
  TagArray rcols{PR_RECIPIENT_TYPE, WideTag(PR_DISPLAY_NAME), WideTag(PR_EMAIL_ADDRESS)};
  Rows rows;
  Check(HrQueryAllRows(table.get(), rcols.get(), nullptr, nullptr, 0, rows.Out()), "reading the recipients");
  for (ULONG i = 0; i < rows.Count(); ++i) {
    LONG type = LongOf(rows[i].lpProps[0]);
    // Any type other than CC and BCC is shown as to.
    const char* kind = type == MAPI_CC ? "cc" : type == MAPI_BCC ? "bcc" : "to";
    out_.Line(std::string("recipient ") + kind + ": " + TextOf(rows[i].lpProps[1]) + " <" + TextOf(rows[i].lpProps[2]) +
              ">");
  }
  Check(msg->GetAttachmentTable(0, table.Out()), "reading the attachments");
  TagArray acols{PR_ATTACH_NUM, WideTag(PR_ATTACH_LONG_FILENAME), WideTag(PR_ATTACH_FILENAME),
                 WideTag(PR_ATTACH_MIME_TAG), PR_ATTACH_METHOD};
  Rows arows;
  Check(HrQueryAllRows(table.get(), acols.get(), nullptr, nullptr, 0, arows.Out()), "reading the attachments");
  for (ULONG i = 0; i < arows.Count(); ++i) {
    const SPropValue* p = arows[i].lpProps;
    // The long file name is used, else the short one.
    const std::string name = TextOf(p[1]).empty() ? TextOf(p[2]) : TextOf(p[1]);
    out_.Line("attachment " + std::to_string(LongOf(p[0])) + ": \"" + name + "\" " + TextOf(p[3]) + ", " +
              AttachmentSize(msg.get(), p));
  }
  if (all) return;
  // The text as it is read, without its last line ends; a long one only in part unless asked.
  BodyText text(msg.get());
  std::string held;  // line ends not written yet
  bool started = false;
  // Pieces are read until one comes back empty or, without --full, until kShownText characters
  // have been read. Line ends at the end of what is held wait until more text follows them, so the
  // text's final line ends are never written. For example, the pieces "ab\r\n" then "cd" print
  // "Body: ab", then the held line end with "cd".
  for (std::string piece; (full || text.Done() < kShownText) && !(piece = text.Next()).empty();) {
    held += piece;
    size_t end = held.find_last_not_of("\r\n");
    // A text of line ends alone is not held without bound; a CR waits for what follows it.
    if (end == std::string::npos && held.size() > (1 << 20)) end = held.size() - (held.back() == '\r' ? 2 : 1);
    if (end == std::string::npos) continue;
    out_.Lines((started ? "" : "Body: ") + held.substr(0, end + 1), false);
    held.erase(0, end + 1);
    started = true;
  }
  if (started) out_.Lines("");
  // The hint quotes the folder and item as they would be typed, so the command can be typed again
  // with --full.
  if (text.More())
    out_.Line("(shown: the first " + std::to_string(text.Done()) + " of " + std::to_string(text.Length()) +
              " characters of the text; show " + TypedWord(a[0]) + " " + TypedWord(a[1]) + " --full prints it whole)");
}

// Finds one attachment by the number show prints or by its file name, refuses a mail inside the
// mail, and writes the attachment's data to the file.
void Client::Save(const Args& args) {
  Args a = args;
  const bool force = TakeFlag(a, "--force");
  NeedArgs(a, 4, 4, "save FOLDER ITEM ATTACHMENT FILE [--force]");
  ComPtr<IMAPIFolder> folder = OpenFolder(a[0]);
  Item item = FindItem(folder.get(), a[0], a[1]);
  ComPtr<IMessage> msg = OpenItem(folder.get(), item);
  ComPtr<IMAPITable> table;
  Check(msg->GetAttachmentTable(0, table.Out()), "reading the attachments");
  TagArray cols{PR_ATTACH_NUM, WideTag(PR_ATTACH_LONG_FILENAME), WideTag(PR_ATTACH_FILENAME), PR_ATTACH_METHOD};
  Rows rows;
  Check(HrQueryAllRows(table.get(), cols.get(), nullptr, nullptr, 0, rows.Out()), "reading the attachments");
  // By the number show prints, else by file name.
  std::vector<ULONG> found;
  for (ULONG i = 0; i < rows.Count(); ++i) {
    const SPropValue* p = rows[i].lpProps;
    // A word of up to nine digits is compared with the attachment number. An all-digit word is
    // never compared as a name, so a file named "2" can be reached only by its number.
    const bool byNumber = AllDigits(a[2]) && a[2].size() <= 9 && std::stoul(a[2]) == static_cast<ULONG>(LongOf(p[0]));
    const std::string name = TextOf(p[1]).empty() ? TextOf(p[2]) : TextOf(p[1]);
    if (byNumber || (!AllDigits(a[2]) && name == a[2])) found.push_back(i);
  }
  const std::string what = "\"" + GetText(msg.get(), PR_SUBJECT) + "\"";
  if (found.empty())
    throw ClientError(what + " has no attachment " + Quoted(a[2]) + " (" +
                      Counted(rows.Count(), "attachment", "attachments") + "; show lists them)");
  if (found.size() > 1)
    throw ClientError(std::to_string(found.size()) + " attachments of " + what + " are called " + Quoted(a[2]) +
                      ": name one by the number that show prints");
  const SPropValue* row = rows[found[0]].lpProps;
  if (LongOf(row[3]) == ATTACH_EMBEDDED_MSG)
    throw ClientError("attachment " + Quoted(a[2]) + " is a mail inside the mail, not a file");
  ComPtr<IAttach> attach;
  Check(msg->OpenAttach(static_cast<ULONG>(LongOf(row[0])), nullptr, 0, attach.Out()), "opening the attachment");
  ComPtr<IStream> data;
  HRESULT hr = attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0, reinterpret_cast<LPUNKNOWN*>(data.Out()));
  // An attachment without the data property has no bytes to save.
  if (hr == MAPI_E_NOT_FOUND) throw ClientError("attachment " + Quoted(a[2]) + " holds no file's bytes");
  Check(hr, "reading the attachment");
  const std::uint64_t written = WriteSavedFile(a[3], data.get(), force);
  out_.Line("saved attachment " + std::to_string(LongOf(row[0])) + " of " + what + " to " + a[3] + " (" +
            std::to_string(written) + " bytes)");
}

void Client::Put(const Args& a) {
  NeedArgs(a, 2, 2, "put FOLDER FILE.eml");
  // A mail file larger than the setting's limit is no mail a server takes.
  if (mailLimit_ == 0) mailLimit_ = static_cast<unsigned long long>(ReadRegistryDword(settings::kMailFileLimit)) << 20;
  MailFile file(a[1], mailLimit_, settings::kMailFileLimit.name);
  ComPtr<IMAPIFolder> folder = OpenFolder(a[0]);
  ComPtr<IMessage> msg;
  Check(folder.get(), folder->CreateMessage(nullptr, 0, msg.Out()), "creating a message in " + Quoted(a[0]));
  // Filed as a mail client files what it received: through its MIME converter, which keeps the
  // mail as it came for the server and every other client.
  ComPtr<IConverterSession> converter;
  Check(CoCreateInstance(CLSID_IConverterSession, nullptr, CLSCTX_INPROC_SERVER, IID_IConverterSession,
                         reinterpret_cast<void**>(converter.Out())),
        "finding the mail client's MIME converter");
  // An empty file never reaches the converter and is reported as having no header fields. The
  // converter reads the MIME as SMTP mail and keeps its Bcc recipients.
  const HRESULT read =
      file.Size() == 0 ? MAPI_E_CORRUPT_DATA
                       : converter->MIMEToMAPI(file.Stream().get(), msg.get(), nullptr, CCSF_SMTP | CCSF_INCLUDE_BCC);
  if (read == MAPI_E_CORRUPT_DATA) throw ClientError(Quoted(a[1]) + " is no mail: it has no header fields to read");
  // The store keeps the mail's own text beside what it reads from it: the mail needs at least
  // its size there.
  const std::string filing = "filing the mail in " + Quoted(a[0]);
  // Each step's result passes CheckRoom with the file's size before Check, so a store too full for
  // the mail is reported in those terms.
  CheckRoom(read, filing, file.Size());
  Check(read, "reading the mail in " + Quoted(a[1]));
  // Filed as received: unread, and not a draft waiting to be sent.
  PropValues flags;
  flags.AddLong(PR_MESSAGE_FLAGS, 0);
  HRESULT hr = msg->SetProps(flags.Count(), flags.Data(), nullptr);
  CheckRoom(hr, filing, file.Size());
  Check(hr, "writing the message's properties");
  // Kept open so the recipients, attachments and subject can be read for the line below.
  hr = msg->SaveChanges(KEEP_OPEN_READWRITE);
  CheckRoom(hr, filing, file.Size());
  Check(hr, "saving the message");
  ULONG recipients = 0, attachments = 0;
  ComPtr<IMAPITable> table;
  if (SUCCEEDED(msg->GetRecipientTable(0, table.Out()))) table->GetRowCount(0, &recipients);
  if (SUCCEEDED(msg->GetAttachmentTable(0, table.Out()))) table->GetRowCount(0, &attachments);
  out_.Line("put \"" + GetText(msg.get(), PR_SUBJECT) + "\" into \"" + a[0] + "\" (" +
            Counted(recipients, "recipient", "recipients") + ", " + Counted(attachments, "attachment", "attachments") +
            ")");
}

// Adds one recipient to a mail, taken from e-mail address 1, 2 or 3 of a contact in another
// folder. The contact's fields are named Email, then the slot, then the field, as Email2Address
// for slot 2.
void Client::Address(const Args& args) {
  Args a = args;
  const bool cc = TakeFlag(a, "--cc"), bcc = TakeFlag(a, "--bcc");
  NeedArgs(a, 4, 5, "address FOLDER ITEM CONTACTS CONTACT [1|2|3] [--cc|--bcc]");
  if (cc && bcc) throw UsageError("address takes --cc or --bcc, not both");
  const std::string slot = a.size() == 5 ? a[4] : "1";
  if (slot != "1" && slot != "2" && slot != "3")
    throw UsageError("a contact's e-mail addresses are 1, 2 and 3, not " + Quoted(slot));
  ComPtr<IMAPIFolder> contacts = OpenFolder(a[2]);
  ComPtr<IMessage> contact = OpenItem(contacts.get(), FindItem(contacts.get(), a[2], a[3]));
  const std::string who = "\"" + GetText(contact.get(), PR_DISPLAY_NAME) + "\"";
  if (!IsContact(contact.get())) throw ClientError(who + " is no contact");
  auto tagOf = [&](const std::string& field) {
    const ItemField* f = Fields().Find("Email" + slot + field);
    return f ? Fields().Resolve(contact.get(), *f, false) : 0;
  };
  const ULONG entryIdTag = tagOf("OriginalEntryId"), nameTag = tagOf("DisplayName"), addressTag = tagOf("Address");
  const std::string entryId = entryIdTag ? GetBinary(contact.get(), entryIdTag) : std::string();
  const std::string address = addressTag ? GetText(contact.get(), addressTag) : std::string();
  // The contact needs either the entry ID or the address of that slot.
  if (entryId.empty() && address.empty()) throw ClientError(who + " has no e-mail address " + slot);

  // As mail clients address a contact: by the entry its address has, which names it; an address
  // made here has none yet, and is named by its fields.
  PropValues v;
  v.AddLong(PR_RECIPIENT_TYPE, cc ? MAPI_CC : bcc ? MAPI_BCC : MAPI_TO);
  if (!entryId.empty()) {
    v.AddBinary(PR_ENTRYID, entryId);
  } else {
    const std::string name = nameTag ? GetText(contact.get(), nameTag) : std::string();
    v.AddString(PR_DISPLAY_NAME_W, name.empty() ? address : name);
    v.AddString(PR_EMAIL_ADDRESS_W, address);
    v.AddString(PR_ADDRTYPE_W, "SMTP");
  }
  // The list is freed when hold goes out of scope, on every way out. cEntries stays 0 until the
  // entry's values are allocated, so a failure before that frees only the list.
  struct ListHold {
    LPADRLIST list = nullptr;
    ~ListHold() { FreePadrlist(list); }
  } hold;
  Check(MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(1)), reinterpret_cast<void**>(&hold.list)),
        "allocating the recipient");
  hold.list->cEntries = 0;
  ADRENTRY& entry = hold.list->aEntries[0];
  entry = ADRENTRY{};
  ULONG size = 0;
  // The values are copied into one allocation sized by ScCountProps, which the list then owns.
  Check(ScCountProps(static_cast<int>(v.Count()), v.Data(), &size), "sizing the recipient");
  Check(MAPIAllocateBuffer(size, reinterpret_cast<void**>(&entry.rgPropVals)), "allocating the recipient");
  hold.list->cEntries = 1;
  Check(ScCopyProps(static_cast<int>(v.Count()), v.Data(), entry.rgPropVals, nullptr), "copying the recipient");
  entry.cValues = v.Count();
  ComPtr<IAddrBook> ab;
  if (session_) Check(session_->OpenAddressBook(0, nullptr, 0, ab.Out()), "opening the address book");
  if (!ab) throw ClientError("address needs a logon");
  // ResolveName fills in the entry from the address book, either by its entry ID or from the name
  // and SMTP address given.
  Check(ab->ResolveName(0, 0, nullptr, hold.list), "resolving " + who + "'s e-mail address " + slot);

  ComPtr<IMAPIFolder> folder = OpenFolder(a[0]);
  // Added through ChangeItem, so a save that meets another saved change reopens the mail and adds
  // the resolved entry again to the fresh copy.
  ComPtr<IMessage> msg =
      ChangeItem(folder.get(), FindItem(folder.get(), a[0], a[1]), "saving the mail",
                 [&](IMessage* m) { Check(m->ModifyRecipients(MODRECIP_ADD, hold.list), "adding the recipient"); });
  auto text = [&](ULONG tag) {
    const ADRENTRY& e = hold.list->aEntries[0];
    // PT_UNSPECIFIED matches the property in either string type.
    const SPropValue* p = PpropFindProp(e.rgPropVals, e.cValues, PROP_TAG(PT_UNSPECIFIED, PROP_ID(tag)));
    return p ? TextOf(*p) : std::string();
  };
  out_.Line("addressed \"" + GetText(msg.get(), PR_SUBJECT) + "\" to " + text(PR_DISPLAY_NAME) + " <" +
            text(PR_EMAIL_ADDRESS) + ">");
}

const ItemFields& Client::Fields() {
  // Loaded once on first use and kept for every later command.
  if (!fields_) fields_ = std::make_unique<ItemFields>(ItemFields::LoadInstalled());
  return *fields_;
}

// Reads words[from] onward as FIELD=VALUE into values. Recurrence is no property, so it is
// returned instead, and the last one given wins. A name that neither starts with PR_ nor parses as
// a tag is looked up in the fields, resolved against obj and converted for its field; any other
// name must parse as a tag. An unknown name, or a value that cannot be converted, throws with the
// name.
std::optional<std::string> Client::ParseItemValues(IMAPIProp* obj, const Args& words, size_t from, PropValues& values) {
  std::optional<std::string> recurrence;
  for (size_t i = from; i < words.size(); ++i) {
    std::string name, text;
    if (!SplitAssignment(words[i], name, text)) throw UsageError(Quoted(words[i]) + " is not FIELD=VALUE");
    if (name == kRecurrenceField) {
      recurrence = text;
      continue;
    }
    std::optional<ULONG> tag;
    std::optional<std::string> error;
    if (name.rfind("PR_", 0) != 0 && !ParsePropTag(name)) {
      const ItemField* field = Fields().Find(name);
      if (!field)
        throw ClientError(Quoted(name) + " is no field of fields.ini, PR_ name or property tag (\"help fields\")");
      tag = Fields().Resolve(obj, *field);
      error = ItemFields::AddValue(values, *tag, *field, text);
    } else {
      tag = ParsePropTag(name);
      if (!tag)
        throw ClientError(Quoted(name) + " is no field of fields.ini, PR_ name or property tag (\"help fields\")");
      error = values.Add(*tag, text);
    }
    if (error) throw ClientError(name + ": " + *error);
  }
  return recurrence;
}

// Only classes of the event or task sections take a rule; other items are refused before anything
// is written.
void Client::ApplyRecurrence(IMessage* msg, const std::string& rule) {
  std::string section = FieldSectionOf(GetText(msg, PR_MESSAGE_CLASS));
  if (section != "event" && section != "task") throw ClientError("only appointments and tasks recur");
  WriteRecurrence(msg, rule);
}

// The kind is matched without regard to case, and the class goes into values first. For an
// appointment, the same new global object ID goes into each of the two ID fields the fields
// define. The item's fields are written before the recurrence, which builds on the item's times,
// and before NameContact. NameContact gets empty former and made names, so only an item without a
// name takes one from its parts.
void Client::New(const Args& a) {
  static const std::map<std::string, const char*> classes = {
      {"contact", "IPM.Contact"}, {"appointment", "IPM.Appointment"}, {"task", "IPM.Task"},
      {"note", "IPM.StickyNote"}, {"journal", "IPM.Activity"},
  };
  if (a.size() < 2) throw UsageError("usage: new contact|appointment|task|note|journal FOLDER FIELD=VALUE...");
  auto kind = classes.find(AsciiToLower(a[0]));
  if (kind == classes.end()) throw UsageError(Quoted(a[0]) + " is not contact, appointment, task, note or journal");
  ComPtr<IMAPIFolder> folder = OpenFolder(a[1]);
  ComPtr<IMessage> msg;
  Check(folder.get(), folder->CreateMessage(nullptr, 0, msg.Out()), "creating an item in " + Quoted(a[1]));
  PropValues values;
  values.AddString(PR_MESSAGE_CLASS, kind->second);
  if (kind->first == "appointment") {
    // As a mail client does: the meeting requests and updates sent for it name it by this ID.
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const std::string id = NewGlobalObjectId(now);
    for (const char* name : {"GlobalObjectId", "CleanGlobalObjectId"})
      if (const ItemField* field = Fields().Find(name)) values.AddBinary(Fields().Resolve(msg.get(), *field), id);
  }
  std::optional<std::string> recurrence = ParseItemValues(msg.get(), a, 2, values);
  Check(msg.get(), msg->SetProps(values.Count(), values.Data(), nullptr), "writing the item's fields");
  CheckAppointmentTimes(msg.get(), Fields(), values);
  if (recurrence) ApplyRecurrence(msg.get(), *recurrence);
  NameContact(msg.get(), "", "", values.Has(PR_DISPLAY_NAME));
  Check(msg->SaveChanges(0), "saving the item");
  out_.Line("new " + kind->first + " \"" + GetText(msg.get(), PR_SUBJECT) + "\" in \"" + a[1] + "\"");
}

// The former name and the name the parts made are read before anything is written, on each attempt
// ChangeItem makes. That lets NameContact tell a name made from parts from one the person gave.
// The count reported is the number of values written, plus one for a recurrence.
void Client::Set(const Args& a) {
  if (a.size() < 3) throw UsageError("usage: set FOLDER ITEM FIELD=VALUE...");
  ComPtr<IMAPIFolder> folder = OpenFolder(a[0]);
  Item item = FindItem(folder.get(), a[0], a[1]);
  size_t changed = 0;
  ComPtr<IMessage> msg = ChangeItem(folder.get(), item, "saving the item", [&](IMessage* m) {
    const std::string formerName = GetText(m, PR_DISPLAY_NAME);
    const std::string madeName = IsContact(m) ? NameOfParts(m) : "";
    PropValues values;
    std::optional<std::string> recurrence = ParseItemValues(m, a, 2, values);
    // A recurrence alone changes no field: the series is written from the item's own times.
    if (values.Count() != 0) Check(m, m->SetProps(values.Count(), values.Data(), nullptr), "writing the item's fields");
    CheckAppointmentTimes(m, Fields(), values);
    if (recurrence) ApplyRecurrence(m, *recurrence);
    NameContact(m, formerName, madeName, values.Has(PR_DISPLAY_NAME));
    changed = values.Count() + (recurrence ? 1 : 0);
  });
  out_.Line("set " + Counted(changed, "value", "values") + " of \"" + GetText(msg.get(), PR_SUBJECT) + "\"");
}

void Client::MarkRead(const Args& args) {
  Args a = args;
  bool unread = TakeFlag(a, "--unread");
  NeedArgs(a, 2, 2, "mark-read FOLDER ITEM|* [--unread]");
  ComPtr<IMAPIFolder> folder = OpenFolder(a[0]);
  // CLEAR_READ_FLAG marks items unread; 0 marks them read.
  ULONG flags = unread ? CLEAR_READ_FLAG : 0;
  // * marks every item of the folder at once, with no list of entries.
  if (a[1] == "*") {
    Check(folder->SetReadFlags(nullptr, 0, nullptr, flags), "marking the items");
    out_.Line("every item of \"" + a[0] + "\" marked " + (unread ? "unread" : "read"));
    return;
  }
  Item item = FindItem(folder.get(), a[0], a[1]);
  ComPtr<IMessage> msg = OpenItem(folder.get(), item);
  Check(msg->SetReadFlag(flags), "marking the item");
  out_.Line("\"" + GetText(msg.get(), PR_SUBJECT) + "\" marked " + (unread ? "unread" : "read"));
}

// The item is found, then removed by its entry ID alone. The subject shown is the one FindItem
// gave, which is empty for an id: reference.
void Client::Remove(const Args& a) {
  NeedArgs(a, 2, 2, "rm FOLDER ITEM");
  ComPtr<IMAPIFolder> folder = OpenFolder(a[0]);
  Item item = FindItem(folder.get(), a[0], a[1]);
  SBinary bin{SizeOf(item.entryId), reinterpret_cast<LPBYTE>(item.entryId.data())};
  ENTRYLIST list{1, &bin};
  Check(folder.get(), folder->DeleteMessages(&list, 0, nullptr, 0), "removing the item");
  out_.Line("removed \"" + item.subject + "\" from \"" + a[0] + "\"");
}

// With two words, a whole folder and its subfolders go into another folder; with three, one item
// does. Only a move refuses a default folder; a copy of one goes ahead. A folder is copied or
// moved through its parent, with the folder's own reference released first. Moving a folder into
// itself and a name already there are each reported as such.
void Client::CopyOrMove(const Args& a, bool move) {
  NeedArgs(
      a, 2, 3,
      move ? "move FOLDER ITEM TOFOLDER | move FOLDER TOFOLDER" : "copy FOLDER ITEM TOFOLDER | copy FOLDER TOFOLDER");
  if (a.size() == 2) {
    std::string id;
    ComPtr<IMAPIFolder> folder = OpenFolder(a[0], &id);
    if (SplitPath(a[0]).empty())
      throw ClientError(std::string("the top of the folder tree cannot be ") + (move ? "moved" : "copied"));
    if (move) RefuseDefaultFolder(id, a[0], "moved");
    ComPtr<IMAPIFolder> dest = OpenFolder(a[1]);
    std::string parentId = GetBinary(folder.get(), PR_PARENT_ENTRYID);
    folder.Reset();
    ComPtr<IMAPIFolder> parent = OpenFolderById(parentId);
    HRESULT hr = parent->CopyFolder(SizeOf(id), AsEntryId(id), nullptr, dest.get(), nullptr, 0, nullptr,
                                    COPY_SUBFOLDERS | (move ? FOLDER_MOVE : 0));
    if (hr == MAPI_E_FOLDER_CYCLE) throw ClientError("a folder cannot go into itself");
    if (hr == MAPI_E_COLLISION) throw ClientError(Quoted(a[1]) + " has a folder of that name already");
    Check(hr, std::string(move ? "moving" : "copying") + " the folder " + Quoted(a[0]));
    out_.Line(std::string("folder \"") + a[0] + "\" " + (move ? "moved" : "copied") + " to \"" + a[1] + "\"");
    return;
  }
  ComPtr<IMAPIFolder> folder = OpenFolder(a[0]);
  Item item = FindItem(folder.get(), a[0], a[1]);
  ComPtr<IMAPIFolder> dest = OpenFolder(a[2]);
  SBinary bin{SizeOf(item.entryId), reinterpret_cast<LPBYTE>(item.entryId.data())};
  ENTRYLIST list{1, &bin};
  Check(folder.get(), folder->CopyMessages(&list, nullptr, dest.get(), 0, nullptr, move ? MESSAGE_MOVE : 0),
        std::string(move ? "moving" : "copying") + " the item");
  out_.Line(std::string(move ? "moved" : "copied") + " \"" + item.subject + "\" to \"" + a[2] + "\"");
}

}  // namespace client
