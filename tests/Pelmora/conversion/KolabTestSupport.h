// Fixtures of the Kolab XML tests: a local store in an SQLite file, the installation's data
// folder of the tree as "InstallPath" (fields.ini and the five map files), the field table
// made on that store, an address book that makes one-off entry IDs and resolves them, and an
// independent check of the documents with xmllint.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "MapiWrapper/wrapper_test_util.h"
#include "Pelmora/conversion/ConversionTestSupport.h"
#include "Pelmora/conversion/KolabXmlConverter.h"
#include "Pelmora/conversion/PropValueConverter.h"
#include "Pelmora/conversion/XmlMaps.h"
#include "support/XmlReadBack.h"

namespace kolab_test {

using conversion_test::InstallRegistry;
using conversion_test::PinnedZone;
using conversion_test::Stored;
using conversion_test::TempDir;
using test_support::Etree;
using test_support::Lost;

// Resolves every entry as it is, and opens the entries it was given as objects.
class AddressBook : public wrapper_test::OneOffAddressBook {
 public:
  std::map<std::string, ComPtr<IMAPIProp>> entries;  // entry ID bytes -> object

  HRESULT ResolveName(ULONG_PTR, ULONG, LPTSTR, LPADRLIST) override { return S_OK; }
  HRESULT OpenEntry(ULONG cb, LPENTRYID id, LPCIID, ULONG, ULONG* type, LPUNKNOWN* out) override {
    auto it = entries.find(std::string(reinterpret_cast<const char*>(id), cb));
    if (it == entries.end()) return MAPI_E_NOT_FOUND;
    *type = MAPI_MAILUSER;
    it->second->AddRef();
    *out = it->second.get();
    return S_OK;
  }
};

class KolabFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    FreeXmlMaps();
    ASSERT_EQ(pst::OpenLocalStore(dir.file("store.pst").c_str(), pst::LOCALSTORE_CREATE, store.Out()), S_OK);
    folder = store.GetReceiveFolder("IPM.Note");
    ASSERT_TRUE(folder);
    table = CreateFieldTable(store);
    ASSERT_TRUE(table);
    book = MakeComObject<AddressBook>();
  }
  void TearDown() override { FreeXmlMaps(); }

  IMessagePtr NewItem(const char* messageClass) {
    IMessagePtr m = folder.CreateMessage(nullptr, 0);
    if (messageClass) m.SetStringProp(PR_MESSAGE_CLASS, messageClass);
    return m;
  }
  std::string Write(const IMessagePtr& m) { return CKolabXmlConverter(m, table.get(), book.get()).WriteKolabXml(); }
  int Read(const IMessagePtr& m, const std::string& xml) {
    return CKolabXmlConverter(m, table.get(), book.get()).ReadKolabXml(xml.c_str());
  }
  // A new item of the document, saved.
  IMessagePtr ReadNew(const std::string& xml) {
    IMessagePtr m = NewItem(nullptr);
    EXPECT_EQ(Read(m, xml), 0) << xml;
    EXPECT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    return m;
  }

  const CFieldDef& Field(const char* name) {
    const CFieldDef* def = table->FindField(name);
    EXPECT_TRUE(def) << name;
    static const CFieldDef none;
    return def ? *def : none;
  }
  // A field's tag; a string name the store did not know when the table was made is looked up
  // (and created with create) now.
  ULONG Tag(const char* name, ULONG create = MAPI_CREATE) {
    const CFieldDef& def = Field(name);
    if (def.propTag != 0 || def.stringName.empty()) return def.propTag;
    return store.GetIDFromName(&def.guid, def.stringName.c_str(), StoredType(def.type), create);
  }
  // The stored value of a field, as conversion_test::Stored gives it.
  std::string Value(const IMessagePtr& m, const char* name) { return Stored(m.GetMapiProp(), Tag(name, 0)); }
  ULONG Named(const GUID& set, LONG id, ULONG type) { return store.GetIDFromName(&set, id, type, MAPI_CREATE); }

  void SetWide(const IMessagePtr& m, ULONG tag, const std::string& utf8) {
    std::u16string w = Utf8ToUtf16(utf8);
    SPropValue v{CHANGE_PROP_TYPE(tag, PT_UNICODE), 0, {}};
    v.Value.lpszW = w.data();
    ASSERT_EQ(HrSetOneProp(m.GetMapiProp(), &v), S_OK);
  }
  void SetLong(const IMessagePtr& m, ULONG tag, LONG value) {
    SPropValue v{tag, 0, {}};
    v.Value.l = value;
    ASSERT_EQ(HrSetOneProp(m.GetMapiProp(), &v), S_OK);
  }
  void SetBool(const IMessagePtr& m, ULONG tag, bool value) {
    SPropValue v{tag, 0, {}};
    v.Value.b = value ? 1 : 0;
    ASSERT_EQ(HrSetOneProp(m.GetMapiProp(), &v), S_OK);
  }
  void SetTime(const IMessagePtr& m, ULONG tag, const FILETIME& ft) {
    SPropValue v{CHANGE_PROP_TYPE(tag, PT_SYSTIME), 0, {}};
    v.Value.ft = ft;
    ASSERT_EQ(HrSetOneProp(m.GetMapiProp(), &v), S_OK);
  }

  // Every field the kind's map names gets a value of its type; texts hold characters from
  // outside ISO-8859-1 and XML's own.
  void FillMappedFields(IMessagePtr& m, const std::string& kind) {
    const auto* entries = LoadXmlMaps()->Entries(kind);
    ASSERT_TRUE(entries);
    for (const auto& [name, entry] : *entries) {
      const CFieldDef& def = Field(name.c_str());
      ULONG tag = Tag(name.c_str());
      if (name == "Sensitivity") SetLong(m, tag, 2);
      else if (name == "BusyStatus") SetLong(m, tag, 3);
      else if (name == "AppointmentColor") SetLong(m, tag, 7);
      else if (name == "Importance") SetLong(m, tag, 0);
      else if (name == "TaskStatus") SetLong(m, tag, 3);
      else if (name == "NoteColor") SetLong(m, tag, 2);
      else if (name == "PostalAddressId") SetLong(m, tag, 3);
      else if (name == "ReminderDelta") SetLong(m, tag, 25), SetBool(m, Tag("ReminderSet"), true);
      else if (name == "Body") SetWide(m, tag, "Zeile 1\r\nZeile 2 – «Ärger» € Жук 日本 𝄞\n\tEnde <&> ]]>");
      else if (name == "CreationTime") SetTime(m, tag, conversion_test::Utc(2023, 11, 2, 10, 20, 30));
      else if (name == "LastModificationTime") continue;  // the store's own
      else if (name == "CalStart") SetTime(m, tag, conversion_test::Utc(2024, 3, 10, 8, 0));
      else if (name == "CalEnd") SetTime(m, tag, conversion_test::Utc(2024, 3, 10, 9, 30));
      else if (name == "CommonStartDate") SetTime(m, tag, conversion_test::Utc(2024, 3, 31, 22));  // local midnight, summer
      else if (name == "CommonEndDate") SetTime(m, tag, conversion_test::Utc(2024, 4, 14, 22));
      else if (name == "TaskDateCompleted") SetTime(m, tag, conversion_test::Utc(2024, 4, 2, 7, 45));
      else if (name == "LogStart") SetTime(m, tag, conversion_test::Utc(2024, 1, 5, 13, 0));
      else if (name == "LogEnd") SetTime(m, tag, conversion_test::Utc(2024, 1, 5, 14, 5));
      else if (name == "Birthday") SetTime(m, tag, conversion_test::Utc(1980, 2, 28, 23));  // 1980-02-29 in Berlin
      else if (name == "WeddingAnniversary") SetTime(m, tag, conversion_test::Utc(2005, 6, 17, 22));
      else if (name == "SearchKey") {
        std::string uid = "kolab-uid-42@example.org";
        ASSERT_EQ(m.HrSetBinaryProp(tag, static_cast<ULONG>(uid.size()), reinterpret_cast<const BYTE*>(uid.data())), S_OK);
      } else if (def.type == PT_DOUBLE) {
        SPropValue v{tag, 0, {}};
        v.Value.dbl = 0.42;
        ASSERT_EQ(HrSetOneProp(m.GetMapiProp(), &v), S_OK);
      } else if (def.type == PT_I2) {
        SPropValue v{tag, 0, {}};
        v.Value.i = 2;
        ASSERT_EQ(HrSetOneProp(m.GetMapiProp(), &v), S_OK);
      } else if (def.type == PT_MV_UNICODE) {
        std::u16string a = u"Arbeit", b = u"Privé", c = u"Проект";
        LPWSTR values[] = {a.data(), b.data(), c.data()};
        SPropValue v{tag, 0, {}};
        v.Value.MVszW = {3, values};
        ASSERT_EQ(HrSetOneProp(m.GetMapiProp(), &v), S_OK) << name;
      } else if (def.type == PT_UNICODE) {
        SetWide(m, tag, name + " «Ärger» € Ωμέγα Жук 日本 𝄞 & <x> \"q\" 'a'");
      } else {
        ADD_FAILURE() << "no value for " << name;
      }
    }
  }

  TempDir dir;
  InstallRegistry registry{InstallRegistry::TreeDataFolder()};
  IMsgStorePtr store;
  IMAPIFolderPtr folder;
  std::unique_ptr<CFieldTable> table;
  ComPtr<AddressBook> book;
};

// xmllint's verdict on a document: "" when it is well-formed, else its messages.
inline std::string XmllintErrors(const std::string& xml) {
  TempDir dir;
  std::ofstream(dir.file("doc.xml"), std::ios::binary) << xml;
  std::string command = "xmllint --noout " + dir.file("doc.xml") + " > " + dir.file("out") + " 2>&1";
  int status = std::system(command.c_str());
  std::ifstream in(dir.file("out"));
  std::string messages((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return messages.empty() ? "xmllint failed" : messages;
}

}  // namespace kolab_test
