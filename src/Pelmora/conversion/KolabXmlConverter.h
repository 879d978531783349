// One groupware item (contact, appointment, task, note, journal entry) as a Kolab XML
// document and back. Which fields become which elements is given by the installation's map
// files (XmlMaps.h) and field table (FieldTable.h); the contact's e-mail addresses, the
// attendees and organizer, and the recurrence are coded here.
//
// The document: XML 1.0 in UTF-8, the root element named by the kind with version="1.0"; the
// mapped elements in the map file's order, then attendee and organizer, the contact's email
// elements, the recurrence, an appointment's "x-meeting-uid" (the iCalendar UID of its global
// object ID, when that is not its uid) and the parts of another client's document kept. Text
// fields are wide in the store and travel as UTF-8 without loss; 8-bit fields are taken in the
// ANSI code page. Lists of texts (categories, children) are one comma-separated text in the
// document.
//
// What a read document holds that neither the maps nor the coded parts take (other clients'
// extensions) is kept with the item and written back unchanged (KolabXmlKept.h). So is a value
// that a map reads as another than its own word (another case, a note colour outside the five,
// a priority between the three steps of importance), until the field changes here.
//
// Server documents are parsed without network access, DTD loading or entity substitution.
//
// A converter serves one conversion on one thread. The export writes with
//   CKolabXmlConverter(message, fieldTable, addressBook).WriteKolabXml()
// and the import reads with
//   CKolabXmlConverter(message, fieldTable, addressBook).ReadKolabXml(text)
// into a new message.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/conversion/KolabXmlKept.h"
#include "Pelmora/conversion/PropValueConverter.h"
#include "Pelmora/conversion/XmlMaps.h"

typedef struct _xmlNode xmlNode;
typedef struct _xmlXPathContext xmlXPathContext;
typedef struct _xmlNodeSet xmlNodeSet;

class CKolabXmlConverter : public CPropValueConverter {
 public:
  // The message is held for the converter's life; the field table and the address book (may
  // be null: no one-off entry IDs, no recipients read) belong to the caller.
  CKolabXmlConverter(const IMessagePtr& message, CFieldTable* table, IAddrBook* addressBook);
  explicit CKolabXmlConverter(CFieldTable* table);
  ~CKolabXmlConverter() override;

  // The field's text as element content (UTF-8); "" when the field has no value.
  std::string GetText(const CFieldDef& def) override;
  // Stores an element's text (UTF-8) into the field.
  int SetValue(const CFieldDef& def, const std::string& text) override;

  // The item as a document, or "" when its class is none of the five kinds or its kind has no
  // map.
  virtual std::string WriteKolabXml();
  // Reads a document into the item and sets its message class from the root's kind: 0, or 1
  // (nothing changed) when the text is no well-formed document or names a kind without a map.
  // CMAPIException of the property writers reaches the caller.
  virtual int ReadKolabXml(const char* text);
  // Adds a recipient for each attendee element, with its own request-response; the organizer
  // is the attendee whose address is the organizer element's, or a row of its own (type
  // MAPI_ORIG, flags recipOrganizer only) when no attendee is.
  virtual void ReadAttendees(const xmlNodeSet* attendees, const xmlNodeSet* organizers);

  // The contact's e-mail addresses (up to three slots).
  void WriteContactEmails(xmlNode* root);
  void ReadContactEmails(xmlNode* root, xmlXPathContext* context);
  struct EmailRecord {
    std::string displayText;
    std::string displayName;
    std::string addressType;
    std::string address;
    bool richText = false;
    LONG entry = 0;
    const xmlNode* element = nullptr;  // the element read, when it came from a document
  };
  void WriteContactEmailSlot(const EmailRecord& record, int slot);
  // The attendee and organizer elements: an attendee for each row but an organizer's own row.
  void WriteAttendees(xmlNode* root);
  // Another client's data kept with one item, at most; set by ReadKolabXml when the document
  // held more than that and the rest was left out.
  static constexpr size_t kKeptPartsMax = 64 * 1024;
  bool keptPartsDropped = false;

  // The recurrence element of a recurring appointment or task.
  void WriteRecurrenceXml(xmlNode* root);
  void ReadRecurrenceXml(const xmlNodeSet* nodes, const std::string& basePath, xmlXPathContext* context);

 protected:
  std::string itemKind;
  IAddrBook* addressBook = nullptr;

 private:
  // The definition with the tag this converter reads and writes: a string-named property the
  // store did not know when the table was made is looked up again, and created for a write.
  const CFieldDef& Resolved(const CFieldDef& def, CFieldDef& scratch, bool create);
  // Whether a flag among the entry's extra names is not set.
  bool SwitchedOff(const CXmlMapEntry& entry);
  // The text an entry writes for its field.
  std::string EntryText(const CXmlMapEntry& entry, const CFieldDef& def);
  // The element an entry read from, with the fixed siblings and attributes it asked for.
  void Took(const CXmlMapEntry& entry, const xmlNode* element);
  // An appointment's global object ID as the meeting's iCalendar UID.
  void WriteMeetingUid(xmlNode* root);
  void ReadMeetingUid(xmlXPathContext* context, const std::string& base);
  // What the document held that nothing took, into the item; and back into a document.
  void StoreKeptParts(const xmlNode* root);
  void AddKeptParts(xmlNode* root);
  // A mapped value of another client's document that the map would write back otherwise: its
  // field, the text it was read as, and the text as written. Kept with the item; written back
  // while the field still holds that value, so that only a change made here rewords it.
  struct AsWritten {
    std::string field, propertyText, documentText;
  };
  void NoteAsWritten(const CXmlMapEntry& entry, const CFieldDef& def, const std::string& written);
  void StoreAsWritten();
  std::vector<AsWritten> LoadAsWritten();
  static const AsWritten* FindAsWritten(const std::vector<AsWritten>& list, const std::string& field);
  std::string ListText(const CFieldDef& def);
  int SetListText(const CFieldDef& def, const std::string& text);
  ULONG NamedTag(const GUID& set, LONG id, ULONG type);

  IMessagePtr message_;
  std::shared_ptr<const CXmlMaps> maps_;
  kolab_xml::CKolabXmlUse use_;  // of the document being read
  std::vector<AsWritten> asWritten_;  // of the item XML being read
  std::map<std::u16string, ULONG> createdNames_;
};

// The first child element of node with this name, or null.
xmlNode* FindChildElement(xmlNode* node, const char* name);
