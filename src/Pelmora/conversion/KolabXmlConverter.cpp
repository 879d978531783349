/*
 * Converts one item between its message properties and a Kolab XML document, driven by the field
 * table and the map entries for each kind. GetText and SetValue turn single fields into UTF-8
 * element text and back. They resolve string-named properties late and handle lists, 16-bit
 * numbers and dates themselves. WriteKolabXml follows the map's order to build elements and then
 * appends the coded parts. ReadKolabXml finds each entry by XPath, stores its value and marks what
 * it took in use_. After a read, the parts nothing took and the mapped values worded by another
 * client are saved in named properties, and a later write puts both back.
 */
#include "Pelmora/conversion/KolabXmlConverter.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "MapiWrapper/GlobalObjectId.h"
#include "MapiWrapper/MapiNames.h"
#include "Pelmora/conversion/ItemProps.h"
#include "Pelmora/conversion/KolabXmlNodes.h"
#include "Pelmora/conversion/PropertySets.h"
#include "platform/mapi/mapiutil.h"
#include "platform/win/ascii.h"
#include "platform/win/codepage.h"
#include "platform/win/time.h"

using namespace kolab_xml;

namespace {

// Field types whose texts are words, numbers, dates or hexadecimal: blanks around them in a
// document carry nothing.
bool IsTextType(USHORT type) {
  // ReadKolabXml keeps the element text of these types exactly as written and trims it for every
  // other type.
  return type == PT_STRING8 || type == PT_UNICODE || type == PT_MV_STRING8 || type == PT_MV_UNICODE ||
         type == PT_APPEND || type == PT_MY_BINARY;
}

// "YYYY-MM-DDTHH:MM:SSZ" as its local calendar date "YYYY-MM-DD"; "" for any other text.
std::string LocalDateOfUtcText(const std::string& text) {
  // Index 10 must hold the 'T' separator. Shorter or date-only texts give "", and then SetValue
  // stores the caller's text unchanged.
  if (text.size() < 19 || text[10] != 'T') return {};
  SPropValue v{PROP_TAG(PT_SYSTIME, 1), 0, {}};
  // Zeroed first, so a time still zero after TextToFileTime marks a text it could not parse.
  v.Value.ft = FILETIME{0, 0};
  TextToFileTime(text.c_str(), &v);
  if (v.Value.ft.dwLowDateTime == 0 && v.Value.ft.dwHighDateTime == 0) return {};
  SYSTEMTIME utc{}, local{};
  // A null zone means the current time zone, so an instant late in the UTC day can fall on the
  // next local date east of UTC.
  if (!FileTimeToSystemTime(&v.Value.ft, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return {};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", local.wYear, local.wMonth, local.wDay);
  return buf;
}

}  // namespace

CKolabXmlConverter::CKolabXmlConverter(const IMessagePtr& message, CFieldTable* table, IAddrBook* book)
    : CPropValueConverter(table), addressBook(book), message_(message.get()), maps_(LoadXmlMaps()) {
  // The base converter reads and writes through mapiProp; message_ keeps the message referenced
  // for the converter's life.
  mapiProp = message.get();
}

// Without a message, mapiProp stays empty: Resolved returns definitions unchanged and NamedTag
// returns 0.
CKolabXmlConverter::CKolabXmlConverter(CFieldTable* table) : CPropValueConverter(table), maps_(LoadXmlMaps()) {}

CKolabXmlConverter::~CKolabXmlConverter() = default;

// --- Field texts -------------------------------------------------------------------------------

const CFieldDef& CKolabXmlConverter::Resolved(const CFieldDef& def, CFieldDef& scratch, bool create) {
  // Only a named field with a string name and no tag yet needs resolving, and only when there is a
  // property object to ask.
  if (def.propTag != 0 || !def.IsNamed() || def.stringName.empty() || !mapiProp) return def;
  // A string name the store did not know when the table was made (PS_PUBLIC_STRINGS
  // "Keywords" in a new store): known now, or created for a value about to be stored.
  auto known = createdNames_.find(def.stringName);
  // createdNames_ remembers each name resolved so far, so the store is asked once per name for
  // this converter.
  ULONG tag = known != createdNames_.end() ? known->second : 0;
  if (tag == 0) {
    USHORT type = StoredType(def.type);
    try {
      // A read passes no flags, so exporting an item never creates an unknown name.
      tag = mapiProp.GetIDFromName(&def.guid, def.stringName.c_str(), type,
                                   create ? MAPI_CREATE : 0);
    } catch (const CMAPIException&) {
      tag = 0;
    }
    // A failed lookup, or a tag of another type, leaves the definition untagged. Nothing is
    // cached, so a later write can still create the name.
    if (PROP_TYPE(tag) != type) return def;
    createdNames_[def.stringName] = tag;
  }
  // The copy lives in the caller's scratch, so the returned reference stays valid for the caller's
  // frame.
  scratch = def;
  scratch.propTag = tag;
  return scratch;
}

std::string CKolabXmlConverter::GetText(const CFieldDef& field) {
  CFieldDef scratch;
  const CFieldDef& def = Resolved(field, scratch, false);
  // The switch goes by the field table's type; the default branch checks the stored type in
  // def.propTag, which may differ.
  switch (def.type) {
    case PT_UNICODE:
      return CPropValueConverter::GetText(def);
    case PT_MV_UNICODE:
    case PT_MV_STRING8:
      return ListText(def);
    case PT_I2: {
      CMapiBuffer v = ReadItemProp(mapiProp.get(), def.propTag);
      // A stored -5 gives "-5"; a missing or differently typed value gives "".
      return v.type() == PT_I2 ? std::to_string(v->Value.i) : std::string();
    }
    default: {
      std::string text = CPropValueConverter::GetText(def);
      // The base converter returns 8-bit texts in the ANSI code page; they are re-encoded so the
      // document is UTF-8 throughout.
      return PROP_TYPE(def.propTag) == PT_STRING8 ? AnsiToUtf8(text) : text;
    }
  }
}

int CKolabXmlConverter::SetValue(const CFieldDef& field, const std::string& text) {
  CFieldDef scratch;
  // Writes resolve with creation, so a string-named property the store does not know yet is made
  // now.
  const CFieldDef& def = Resolved(field, scratch, true);
  switch (def.type) {
    case PT_UNICODE:
      return CPropValueConverter::SetValue(def, text);
    case PT_MV_UNICODE:
    case PT_MV_STRING8:
      return SetListText(def, text);
    case PT_I2: {
      errno = 0;
      char* end = nullptr;
      // strtol skips leading blanks, but trailing text is rejected. "12" stores 12, while "12a"
      // and "40000" return 1 without writing.
      long n = std::strtol(text.c_str(), &end, 10);
      if (end == text.c_str() || *end || errno || n < -32768 || n > 32767) return 1;
      SPropValue v{def.propTag, 0, {}};
      v.Value.i = static_cast<short>(n);
      return HrSetOneProp(mapiProp.get(), &v);
    }
    case PT_DATE: {
      // Other clients write dates with a time too: the local date of that instant.
      std::string date = text.size() == 10 ? text : LocalDateOfUtcText(text);
      return CPropValueConverter::SetValue(def, date.empty() ? text : date);
    }
    default:
      // UTF-8 is narrowed to the ANSI code page when the stored property is 8-bit.
      return CPropValueConverter::SetValue(def, PROP_TYPE(def.propTag) == PT_STRING8 ? Utf8ToAnsi(text) : text);
  }
}

std::string CKolabXmlConverter::ListText(const CFieldDef& def) {
  CMapiBuffer v = ReadItemProp(mapiProp.get(), def.propTag);
  std::string out;
  if (v.type() == PT_MV_UNICODE) {
    // Values are joined by bare commas, with no blanks: {"Work", "Home"} gives "Work,Home".
    for (ULONG k = 0; k < v->Value.MVszW.cValues; ++k) out += (k ? "," : "") + Utf16ToUtf8(v->Value.MVszW.lppszW[k]);
  } else if (v.type() == PT_MV_STRING8) {
    for (ULONG k = 0; k < v->Value.MVszA.cValues; ++k) out += (k ? "," : "") + AnsiToUtf8(v->Value.MVszA.lppszA[k]);
  }
  return out;
}

int CKolabXmlConverter::SetListText(const CFieldDef& def, const std::string& text) {
  std::vector<std::string> items;
  size_t from = 0;
  // The bound is <= so the part after the last comma is taken too. With empty text the loop runs
  // once and finds nothing.
  while (from <= text.size()) {
    size_t comma = text.find(',', from);
    if (comma == std::string::npos) comma = text.size();
    // Each part is trimmed and empty parts are dropped: "a, ,b," gives {"a", "b"}.
    std::string item = Trimmed(std::string_view(text).substr(from, comma - from));
    if (!item.empty()) items.push_back(std::move(item));
    from = comma + 1;
  }
  // An empty list writes nothing and returns 0, so any existing value stays as it was.
  if (items.empty()) return 0;
  SPropValue v{def.propTag, 0, {}};
  if (PROP_TYPE(def.propTag) == PT_MV_UNICODE) {
    std::vector<std::u16string> wide;
    for (const auto& s : items) wide.push_back(Utf8ToUtf16(s));
    std::vector<LPWSTR> ptrs;
    // These pointers point into wide, which must stay alive until HrSetOneProp has returned;
    // narrow below works the same way.
    for (auto& w : wide) ptrs.push_back(w.data());
    v.Value.MVszW = {static_cast<ULONG>(ptrs.size()), ptrs.data()};
    return HrSetOneProp(mapiProp.get(), &v);
  }
  std::vector<std::string> narrow;
  for (const auto& s : items) narrow.push_back(Utf8ToAnsi(s));
  std::vector<LPSTR> ptrs;
  for (auto& n : narrow) ptrs.push_back(n.data());
  v.Value.MVszA = {static_cast<ULONG>(ptrs.size()), ptrs.data()};
  return HrSetOneProp(mapiProp.get(), &v);
}

ULONG CKolabXmlConverter::NamedTag(const GUID& set, LONG id, ULONG type) {
  // Unlike Resolved, this always creates the name. A missing property object, a lookup exception
  // or another stored type gives 0, and a read with tag 0 finds nothing.
  if (!mapiProp) return 0;
  try {
    ULONG tag = mapiProp.GetIDFromName(&set, id, type, MAPI_CREATE);
    return PROP_TYPE(tag) == type ? tag : 0;
  } catch (const CMAPIException&) {
    return 0;
  }
}

// --- Writing -----------------------------------------------------------------------------------

bool CKolabXmlConverter::SwitchedOff(const CXmlMapEntry& entry) {
  // A flag among the extra names switches the element: "ReminderDelta;ReminderSet alarm"
  // writes no alarm for an item whose reminder is off, however many minutes it keeps.
  for (const std::string& extra : entry.extraNames) {
    // Only boolean fields count; an unknown name or another type never switches the element off.
    const CFieldDef* flag = fieldTable ? fieldTable->FindField(extra) : nullptr;
    // Any text but "1", including "" for an unset flag, counts as off.
    if (flag && flag->type == PT_BOOLEAN && GetText(*flag) != "1") return true;
  }
  return false;
}

std::string CKolabXmlConverter::EntryText(const CXmlMapEntry& entry, const CFieldDef& def) {
  // A calendar date with the item's own time beside it ("CommonEndDate;TaskDueDate"): that
  // field, when set, says the day, and the time too when it has one.
  if (def.type == PT_DATE && fieldTable) {
    // The first extra name that is a time field holding a full UTC timestamp decides.
    for (const std::string& extra : entry.extraNames) {
      const CFieldDef* own = fieldTable->FindField(extra);
      if (!own || own->type != PT_SYSTIME) continue;
      std::string time = GetText(*own);
      // Only the 20-character form with 'T' at index 10 is used; otherwise the next extra is
      // tried, and finally the date field itself.
      if (time.size() != 20 || time[10] != 'T') continue;
      // Midnight UTC stands for a whole day and is written as the date alone; any other time is
      // written as the full timestamp.
      return time.compare(11, 8, "00:00:00") == 0 ? time.substr(0, 10) : time;
    }
  }
  return GetText(def);
}

std::string CKolabXmlConverter::WriteKolabXml() {
  itemKind = MessageClassToKind();
  const auto* entries = maps_ ? maps_->Entries(itemKind) : nullptr;
  const auto* order = maps_ ? maps_->Order(itemKind) : nullptr;
  if (!entries || !order) return {};

  Doc doc(xmlNewDoc(BAD_CAST "1.0"));
  xmlNode* root = xmlNewNode(nullptr, BAD_CAST itemKind.c_str());
  xmlDocSetRootElement(doc.get(), root);
  SetAttribute(root, "version", "1.0");

  // Records left by an earlier read of another client's document, checked below for each mapped
  // value.
  const std::vector<AsWritten> asWritten = LoadAsWritten();
  bool inGroup = false, groupSiblingsWritten = false, wantAttendees = false;
  xmlNode* groupParent = nullptr;
  // The order list holds field names and three markers. "|" asks for attendees after the mapped
  // elements, and "[" and "]" enclose fields that share one parent element.
  for (const std::string& name : *order) {
    if (name == "|") {
      wantAttendees = true;
    } else if (name == "[") {
      inGroup = true;
      groupSiblingsWritten = false;
      groupParent = nullptr;
    } else if (name == "]") {
      inGroup = false;
    } else {
      const CFieldDef* def = fieldTable ? fieldTable->FindField(name) : nullptr;
      auto found = entries->find(name);
      if (!def || found == entries->end()) continue;
      const CXmlMapEntry& entry = found->second;
      std::string text = EntryText(entry, *def);
      // Empty fields, and fields whose flag is off, write no element.
      if (text.empty() || SwitchedOff(entry)) continue;
      const std::string* content = &text;
      if (entry.hasValueMap) {
        content = entry.DocumentText(text);  // no key matches: an empty element
        // While the field still holds the value it was read as, the other client's own wording
        // goes back instead of the map's.
        if (const AsWritten* other = FindAsWritten(asWritten, name); other && other->propertyText == text)
          content = &other->documentText;
      }
      xmlNode* element = nullptr;
      // Inside a group, once an entry has been written, later entries go into that entry's parent
      // instead of building their path again.
      if (inGroup && groupParent) {
        element = AddElement(groupParent, entry.path.back(), content);
      } else {
        xmlNode* parent = root;
        // Otherwise each path step but the last gets an element under the previous one, and that
        // parent is remembered for a group.
        for (size_t k = 0; k + 1 < entry.path.size(); ++k) parent = AddElement(parent, entry.path[k], nullptr);
        element = AddElement(parent, entry.path.back(), content);
        groupParent = parent;
      }
      for (const auto& [key, value] : entry.attributes) SetAttribute(element, key, value);
      // Fixed siblings are added for every entry outside a group, but only once per group.
      if (!inGroup || !groupSiblingsWritten) {
        for (const auto& [key, value] : entry.siblings) AddElement(groupParent, key, value);
        groupSiblingsWritten = true;
      }
    }
  }
  // The coded parts follow the mapped elements in this order. AddKeptParts comes last, so kept
  // parts can find any element written before them.
  if (wantAttendees) WriteAttendees(root);
  WriteContactEmails(root);
  WriteRecurrenceXml(root);
  WriteMeetingUid(root);
  AddKeptParts(root);

  xmlChar* out = nullptr;
  int size = 0;
  // Written with indentation; a failed dump leaves out null, which gives "".
  xmlDocDumpFormatMemoryEnc(doc.get(), &out, &size, "UTF-8", 1);
  std::string text(reinterpret_cast<const char*>(out), out ? static_cast<size_t>(size) : 0);
  xmlFree(out);
  return text;
}

// --- Reading -----------------------------------------------------------------------------------

int CKolabXmlConverter::ReadKolabXml(const char* text) {
  // Returns 1 with nothing changed for a null text, a document that does not parse, or a root
  // whose lowercased name has no map.
  if (!text) return 1;
  Doc doc = ParseDocument(text, std::strlen(text));
  xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (!root || !root->name) return 1;
  std::string kind = AsciiToLower(reinterpret_cast<const char*>(root->name));
  const auto* entries = maps_ ? maps_->Entries(kind) : nullptr;
  if (!entries) return 1;
  itemKind = kind;
  SetMessageClass(itemKind);
  // The use record and the as-written list belong to one read. Both start empty because both
  // decide what is stored at the end.
  use_ = {};
  asWritten_.clear();
  // The root is a holder, so the kept-parts walk starts inside it. Its version attribute is not
  // kept, because the writer sets it.
  use_.Holds(root);
  use_.TookAttribute(root, "version");

  Context context = NewContext(doc.get());
  const std::string base = "/" + itemKind;
  for (const auto& [name, entry] : *entries) {
    const CFieldDef* def = fieldTable ? fieldTable->FindField(name) : nullptr;
    // Each entry takes the first node its XPath finds under the root; the node is marked taken
    // only when the field exists.
    xmlNode* node = First(context.get(), base + BuildEntryXPath(entry));
    if (node && def) Took(entry, node);
    const std::string written = node ? Text(node) : std::string();
    // written keeps the raw text for the as-written note; value is trimmed unless the field is a
    // text type.
    std::string value = def && !IsTextType(def->type) ? Trimmed(written) : written;
    // A missing or empty element takes the default.
    const bool fromDocument = !value.empty();
    // The map's default stands in for a missing or empty element; when there is neither, the field
    // is not written.
    if (value.empty()) value = entry.defaultText;
    if (value.empty() || !def) continue;
    const bool mapped = entry.hasValueMap && !entry.valueMap.empty();
    // A mapped value is turned into the property's text before it is stored.
    if (mapped) value = *entry.PropertyText(value);
    SetValue(*def, value);
    // Each extra field named by the entry receives the same value.
    for (const std::string& extra : entry.extraNames)
      if (const CFieldDef* more = fieldTable->FindField(extra)) SetValue(*more, value);
    // Only values that came from the document are noted, never a default.
    if (mapped && fromDocument) NoteAsWritten(entry, *def, written);
  }

  Result attendees = Select(context.get(), base + "/attendee");
  Result organizers = Select(context.get(), base + "/organizer");
  // The coded readers run after the mapped entries, and StoreKeptParts runs after all of them, so
  // whatever any reader took is left out of the kept parts.
  ReadAttendees(Nodes(attendees), Nodes(organizers));
  Result recurrence = Select(context.get(), base + "/recurrence");
  ReadRecurrenceXml(Nodes(recurrence), base + "/recurrence", context.get());
  ReadMeetingUid(context.get(), base);
  ReadContactEmails(root, context.get());
  StoreKeptParts(root);
  StoreAsWritten();
  return 0;
}

void CKolabXmlConverter::Took(const CXmlMapEntry& entry, const xmlNode* element) {
  use_.Took(element);
  // Attributes the entry sets when writing are marked taken, so they are not kept and then written
  // twice.
  for (const auto& [key, value] : entry.attributes) use_.TookAttribute(element, key.c_str());
  // The fixed siblings the entry's path asked for tell its parent from the parent's namesakes.
  for (const auto& [key, value] : entry.siblings)
    for (const xmlNode* c = element->parent ? element->parent->children : nullptr; c; c = c->next)
      if (c->type == XML_ELEMENT_NODE && key == reinterpret_cast<const char*>(c->name) && Text(c) == value) use_.Key(c);
}

// --- The meeting's identity --------------------------------------------------------------------

namespace {

constexpr char kMeetingUid[] = "x-meeting-uid";
constexpr LONG kGlobalObjectId = 0x0003;       // PSETID_Meeting
constexpr LONG kCleanGlobalObjectId = 0x0023;

}  // namespace

// An appointment's global object ID goes with its document as the meeting's iCalendar UID,
// unless that is the document's uid, which says the same.
void CKolabXmlConverter::WriteMeetingUid(xmlNode* root) {
  if (itemKind != "event") return;
  std::string id;
  // The clean ID is tried first; the first non-empty binary value is used.
  for (LONG lid : {kCleanGlobalObjectId, kGlobalObjectId}) {
    CMapiBuffer v = ReadItemProp(mapiProp.get(), NamedTag(PSETID_Meeting, lid, PT_BINARY));
    if (v.type() != PT_BINARY || v->Value.bin.cb == 0) continue;
    id = std::string(reinterpret_cast<const char*>(v->Value.bin.lpb), v->Value.bin.cb);
    break;
  }
  if (id.empty()) return;
  std::string uid = UidOfGlobalObjectId(id);
  xmlNode* own = FindChildElement(root, "uid");
  // When the document's own uid already equals it, no x-meeting-uid is added.
  if (own && Text(own) == uid) return;
  AddElement(root, kMeetingUid, uid);
}

// An appointment without an ID of its own is known by its document's uid, as another
// client's invitations name it.
void CKolabXmlConverter::ReadMeetingUid(xmlXPathContext* context, const std::string& base) {
  if (itemKind != "event" || !mapiProp) return;
  ULONG idTag = NamedTag(PSETID_Meeting, kGlobalObjectId, PT_BINARY);
  ULONG cleanTag = NamedTag(PSETID_Meeting, kCleanGlobalObjectId, PT_BINARY);
  // Both tags must resolve or nothing is written, since the two are always set together.
  if (!idTag || !cleanTag) return;
  std::string uid;
  // An x-meeting-uid element wins and is marked taken, so it is not kept as another client's part.
  if (xmlNode* own = First(context, base + "/" + kMeetingUid)) {
    uid = Trimmed(Text(own));
    if (!uid.empty()) use_.Took(own);
  }
  if (uid.empty()) {
    // Without that element, the document's uid is used only for an item that has no global object
    // ID yet.
    if (ReadItemProp(mapiProp.get(), idTag).type() == PT_BINARY) return;
    uid = Trimmed(Text(First(context, base + "/uid")));
  }
  std::string id = GlobalObjectIdOfUid(uid);
  if (id.empty()) return;
  // The same bytes go into both properties; the results of the writes are not checked.
  for (ULONG tag : {idTag, cleanTag}) {
    SPropValue v{tag, 0, {}};
    v.Value.bin = {static_cast<ULONG>(id.size()), reinterpret_cast<LPBYTE>(id.data())};
    HrSetOneProp(mapiProp.get(), &v);
  }
}

// --- Parts of the document nothing takes -------------------------------------------------------

namespace {

constexpr LONG kKeptParts = 0x8002;  // PSETID_Arvolin, PT_BINARY: the kept parts as UTF-8 XML

}  // namespace

void CKolabXmlConverter::StoreKeptParts(const xmlNode* root) {
  ULONG tag = NamedTag(PSETID_Arvolin, kKeptParts, PT_BINARY);
  if (!tag) return;
  std::string kept = KeptParts(root, use_, kKeptPartsMax, &keptPartsDropped);
  // With nothing left over, the property is deleted, so parts kept by an earlier import are not
  // written back.
  if (kept.empty()) {
    SizedSPropTagArray(1, tags) = {1, {tag}};
    mapiProp->DeleteProps(reinterpret_cast<LPSPropTagArray>(&tags), nullptr);
    return;
  }
  SPropValue v{tag, 0, {}};
  v.Value.bin = {static_cast<ULONG>(kept.size()), reinterpret_cast<LPBYTE>(kept.data())};
  HrSetOneProp(mapiProp.get(), &v);
}

void CKolabXmlConverter::AddKeptParts(xmlNode* root) {
  CMapiBuffer kept = ReadItemProp(mapiProp.get(), NamedTag(PSETID_Arvolin, kKeptParts, PT_BINARY));
  // When there are no kept parts, or no tag, the written document stays as it is.
  if (kept.type() != PT_BINARY) return;
  kolab_xml::AddKeptParts(
      root, std::string(reinterpret_cast<const char*>(kept->Value.bin.lpb), kept->Value.bin.cb));
}

// --- Mapped values as another client wrote them ------------------------------------------------

namespace {

// PSETID_Arvolin, PT_MV_UNICODE: field name, property text and document text of each mapped
// value that the map would not write back as it came, three strings a value.
constexpr LONG kAsWritten = 0x8003;

}  // namespace

// A word in another case, or a value this client cannot hold (a colour outside its five, a
// priority between its three steps), would go back as the map words the nearest value here:
// what the other client wrote is kept with the value it was read as.
void CKolabXmlConverter::NoteAsWritten(const CXmlMapEntry& entry, const CFieldDef& def, const std::string& written) {
  // The value is read back as stored, so the note records what SetValue actually kept.
  std::string stored = GetText(def);
  if (stored.empty()) return;
  const std::string* own = entry.DocumentText(stored);
  // When the map's own word for that value equals what was written, writing it back reproduces it
  // and nothing is noted. "High" read and stored as the map's "high" is noted.
  if (own && *own == written) return;
  asWritten_.push_back({entry.name, std::move(stored), written});
}

void CKolabXmlConverter::StoreAsWritten() {
  ULONG tag = NamedTag(PSETID_Arvolin, kAsWritten, PT_MV_UNICODE);
  if (!tag) return;
  // An empty list deletes the property, so an older note cannot reword a value read now.
  if (asWritten_.empty()) {
    SizedSPropTagArray(1, tags) = {1, {tag}};
    mapiProp->DeleteProps(reinterpret_cast<LPSPropTagArray>(&tags), nullptr);
    return;
  }
  std::vector<std::u16string> texts;
  for (const AsWritten& a : asWritten_)
    for (const std::string* t : {&a.field, &a.propertyText, &a.documentText}) texts.push_back(Utf8ToUtf16(*t));
  std::vector<LPWSTR> values;
  for (std::u16string& t : texts) values.push_back(t.data());
  SPropValue v{tag, 0, {}};
  v.Value.MVszW = {static_cast<ULONG>(values.size()), values.data()};
  HrSetOneProp(mapiProp.get(), &v);
}

std::vector<CKolabXmlConverter::AsWritten> CKolabXmlConverter::LoadAsWritten() {
  std::vector<AsWritten> out;
  CMapiBuffer v = ReadItemProp(mapiProp.get(), NamedTag(PSETID_Arvolin, kAsWritten, PT_MV_UNICODE));
  if (v.type() != PT_MV_UNICODE) return out;
  const auto& list = v->Value.MVszW;
  // k + 2 < cValues reads only whole triples: seven values give two records, and the last value is
  // ignored.
  for (ULONG k = 0; k + 2 < list.cValues; k += 3)
    out.push_back({Utf16ToUtf8(list.lppszW[k]), Utf16ToUtf8(list.lppszW[k + 1]), Utf16ToUtf8(list.lppszW[k + 2])});
  return out;
}

const CKolabXmlConverter::AsWritten* CKolabXmlConverter::FindAsWritten(const std::vector<AsWritten>& list,
                                                                       const std::string& field) {
  for (const AsWritten& a : list)
    if (a.field == field) return &a;
  return nullptr;
}

xmlNode* FindChildElement(xmlNode* node, const char* name) {
  // Direct children only, matched by exact name with no namespace check.
  for (xmlNode* c = node ? node->children : nullptr; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(c->name), name) == 0) return c;
  return nullptr;
}
