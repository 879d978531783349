/*
 * Builds the XML folder lists and the access text that the direct folder operations return, all
 * from IMAP answers on the given client. Every helper reads the responses the client holds for the
 * last command it sent, so the order of calls matters: a helper must read one answer before the
 * next command replaces it. FlatFolderList writes one LIST level with child elements.
 * HierarchicalFolderList finds the delimiter and then lets HierarchyBuilder walk level by level,
 * writing attributes. HierarchyBuilder sends the per-folder questions of a level together and
 * reads their answers in the same order. Any text that XML 1.0 cannot carry is dropped with
 * IsXmlText.
 */
#include "queue/worker/FolderList.h"

#include "imapclient/Imap4Client.h"
#include "platform/win/ascii.h"
#include "queue/commands/CKGetAclCmd.h"
#include "queue/commands/FolderKind.h"
#include "queue/commands/FolderType.h"

#include <libxml/tree.h>
#include <strings.h>

#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace {

// These are bit flags: AttributeCode gives one of them, and merging duplicates in AddLevel can
// combine them.
constexpr int kNoInferiors = 1;
constexpr int kNoSelect = 2;
constexpr int kNoChildren = 4;

// Freeing the document also frees every node attached to it, so the nodes built below need no
// freeing of their own.
struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

const xmlChar* X(const char* text) { return reinterpret_cast<const xmlChar*>(text); }
const xmlChar* X(const std::string& text) { return X(text.c_str()); }

using AclPair = CKGetAclCmd::AclPair;

// A folder's attributes come from LIST; ownRights, acl, folderClass and isDefault are filled in
// later by Describe.
struct FolderRecord {
  std::string name;
  int code = 0;
  std::string ownRights;
  std::vector<AclPair> acl;
  std::string folderClass;
  bool isDefault = false;
};

// Whether XML 1.0 can carry the text: well-formed UTF-8 of allowed characters only. Server
// and message text that cannot be written would make the whole document unreadable, so it
// is left out where it occurs (a folder with such a name, an access-control pair, the
// rights, a folder class).
bool IsXmlText(const std::string& text) {
  // This is indexed by sequence length and holds the smallest code point each length may encode; a
  // smaller value is an overlong form, e.g. C0 80 gives 0, which is below 0x80, so the text is
  // refused.
  static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::uint32_t point = c;
    int length = 1;
    if (c >= 0x80) {
      if ((c & 0xE0) == 0xC0) {
        length = 2;
        point = c & 0x1F;
      } else if ((c & 0xF0) == 0xE0) {
        length = 3;
        point = c & 0x0F;
      } else if ((c & 0xF8) == 0xF0) {
        length = 4;
        point = c & 0x07;
      } else {
        return false;
      }
      // A sequence cut off by the end of the text is refused.
      if (text.size() - i < static_cast<std::size_t>(length)) return false;
      for (int k = 1; k < length; ++k) {
        auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return false;
        // E.g. E2 82 AC: the lead gives 2, then (2<<6)|0x02 = 0x82, then (0x82<<6)|0x2C = 0x20AC,
        // which is at least 0x800 and so allowed.
        point = point << 6 | (next & 0x3F);
      }
      if (point < kSmallest[length]) return false;
    }
    // Refuses controls other than tab, LF and CR, the surrogates D800–DFFF, and FFFE and FFFF.
    bool allowed = point == 0x9 || point == 0xA || point == 0xD || (point >= 0x20 && point <= 0xD7FF) ||
                   (point >= 0xE000 && point <= 0xFFFD) || (point >= 0x10000 && point <= 0x10FFFF);
    if (!allowed) return false;
    i += static_cast<std::size_t>(length);
  }
  return true;
}

// The flags are checked by priority, so a folder that is both \Noinferiors and \Noselect gets only
// kNoInferiors; without \HasNoChildren the code is 0, and the folder is written as having
// children.
int AttributeCode(const Imap4ListResponse& list) {
  if (list.hasNoinferiors()) return kNoInferiors;
  if (list.hasNoselect()) return kNoSelect;
  for (int i = 0; i < list.attributeCount(); ++i)
    if (AsciiEqualNoCase(list.attribute(i), "\\HasNoChildren")) return kNoChildren;
  return 0;
}

// Reads the LIST responses of the last command; a name that XML cannot carry drops the whole
// folder.
std::vector<std::pair<std::string, int>> ListedFolders(Imap4Client& client) {
  std::vector<std::pair<std::string, int>> folders;
  int count = client.numResponses();
  for (int i = 0; i < count; ++i) {
    Imap4Response* r = client.response(i);
    if (r == nullptr || !r->isNamed("LIST")) continue;
    auto* list = static_cast<Imap4ListResponse*>(r);
    if (!IsXmlText(list->mailbox())) continue;
    folders.emplace_back(list->mailbox(), AttributeCode(*list));
  }
  return folders;
}

// This sends LSUB, which replaces the client's responses, so any LIST answer must be read before
// calling it. If the call fails, the set is empty and every folder counts as unsubscribed.
std::set<std::string> SubscribedFolders(Imap4Client& client) {
  std::set<std::string> names;
  if (client.lsub("*", "%") != 0) return names;
  int count = client.numResponses();
  for (int i = 0; i < count; ++i) {
    Imap4Response* r = client.response(i);
    if (r != nullptr && r->isNamed("LSUB")) names.insert(static_cast<Imap4LsubResponse*>(r)->mailbox());
  }
  return names;
}

// The access list of the GETACL answer the client holds, without what XML cannot carry.
std::vector<AclPair> AnsweredAclPairs(const Imap4Client& client) {
  std::vector<AclPair> pairs;
  for (AclPair& pair : CKGetAclCmd::AclPairs(client)) {
    if (IsXmlText(pair.identifier) && IsXmlText(pair.rights)) pairs.push_back(std::move(pair));
  }
  return pairs;
}

// If GETACL fails, the list is empty, and the folder gets no acl entries.
std::vector<AclPair> AclPairs(Imap4Client& client, const std::string& folder) {
  if (client.getAcl(folder.c_str()) != 0) return {};
  return AnsweredAclPairs(client);
}

// The rights of the MYRIGHTS answer the client holds (empty when it was anything else).
std::string AnsweredOwnRights(const Imap4Client& client) {
  std::string rights;
  int count = client.numResponses();
  // Only the last "acl" response counts: a single "myrights" pair sets the rights, and any other
  // acl response clears them.
  for (int i = 0; i < count; ++i) {
    Imap4Response* r = client.response(i);
    if (r == nullptr || !r->isNamed("acl")) continue;
    auto* acl = static_cast<Imap4AclResponse*>(r);
    if (acl->count() == 1 && std::string(acl->identifier(0)) == "myrights")
      rights = acl->rights(0);
    else
      rights.clear();
  }
  return rights;
}

// The rights of the last MYRIGHTS answer (empty when it was anything else); false when the
// call failed.
bool OwnRights(Imap4Client& client, const std::string& folder, std::string* rights) {
  // The rights are cleared first, so a failed call leaves them empty.
  rights->clear();
  if (client.myRights(folder.c_str()) != 0) return false;
  *rights = AnsweredOwnRights(client);
  return true;
}

std::string Dump(xmlDoc* doc) {
  xmlChar* memory = nullptr;
  int size = 0;
  // The output is indented and encoded as UTF-8; if libxml gives no buffer, the result is an empty
  // string.
  xmlDocDumpFormatMemoryEnc(doc, &memory, &size, "UTF-8", 1);
  std::string text;
  if (memory != nullptr) {
    text.assign(reinterpret_cast<const char*>(memory), static_cast<std::size_t>(size));
    xmlFree(memory);
  }
  return text;
}

// root comes back through the pointer and is owned by the document.
DocPtr NewDocument(xmlNode** root) {
  DocPtr doc(xmlNewDoc(X("1.0")));
  *root = xmlNewNode(nullptr, X("FolderList"));
  xmlNewProp(*root, X("version"), X("1.0"));
  xmlDocSetRootElement(doc.get(), *root);
  return doc;
}

class HierarchyBuilder {
 public:
  HierarchyBuilder(Imap4Client& client, bool skipHeaderSearch, char delimiter, std::set<std::string> subscribed)
      : client_(client), skip_(skipHeaderSearch), delimiter_(delimiter), subscribed_(std::move(subscribed)) {}

  // prefix: what every name of this level begins with (the parent's name and the delimiter).
  void AddLevel(const std::string& prefix, xmlNode* parent, int depth) {
    // Folders deeper than kFolderListMaxDepth are not listed.
    if (depth >= kFolderListMaxDepth) return;
    // The % wildcard lists just one level below the prefix.
    std::string pattern = prefix + "%";
    if (client_.list("\"\"", pattern.c_str()) != 0) return;
    std::vector<FolderRecord> records;
    for (auto& [name, code] : ListedFolders(client_)) {
      // A name holding wildcards makes the pattern match beyond this level.
      if (name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size()) continue;
      // E.g. with prefix "A/", the name "A/b/c" belongs to a deeper level and is skipped here.
      if (!prefix.empty() && name.find(delimiter_, prefix.size()) != std::string::npos) continue;
      int merged = code;
      for (auto it = records.begin(); it != records.end(); ++it) {
        if (it->name != name) continue;
        // For a name listed twice, \Noinferiors holds if either listing has it, while \Noselect
        // and \HasNoChildren hold only if both do; e.g. kNoSelect and 0 merge to 0, which is
        // selectable. The earlier record is removed, and the merged one is appended.
        merged = ((it->code | code) & kNoInferiors) | (it->code & code & (kNoSelect | kNoChildren));
        records.erase(it);
        break;
      }
      FolderRecord record;
      record.name = name;
      record.code = merged;
      records.push_back(std::move(record));
    }
    // Describe must run before the nodes are written, since they read the rights, access list and
    // class it fills in.
    Describe(records);
    for (const FolderRecord& record : records) {
      xmlNode* folder = xmlNewNode(nullptr, X("folder"));
      xmlNewTextChild(folder, nullptr, X("name"), X(record.name));
      if (record.code & kNoInferiors) xmlNewProp(folder, X("inferiors"), X("no"));
      if (!(record.code & kNoSelect)) xmlNewProp(folder, X("selectable"), X("yes"));
      if (!(record.code & kNoChildren)) {
        xmlNewProp(folder, X("children"), X("yes"));
        // Only a folder that may have children is listed further down, one level deeper.
        AddLevel(record.name + delimiter_, folder, depth + 1);
      }
      if (!record.folderClass.empty()) {
        xmlNewProp(folder, X("type"), X(record.folderClass));
        // default is written only together with a type.
        if (record.isDefault) xmlNewProp(folder, X("default"), X("yes"));
      }
      if (!record.ownRights.empty()) xmlNewProp(folder, X("myrights"), X(record.ownRights));
      if (!record.acl.empty()) {
        xmlNode* acl = xmlNewChild(folder, nullptr, X("acl"), nullptr);
        for (const AclPair& pair : record.acl) {
          xmlNode* user = xmlNewTextChild(acl, nullptr, X("user"), X(pair.identifier));
          xmlNewProp(user, X("right"), X(pair.rights));
        }
      }
      // subscribed is always written, as "yes" or "no".
      xmlNewProp(folder, X("subscribed"), X(subscribed_.count(record.name) ? "yes" : "no"));
      xmlAddChild(parent, folder);
    }
  }

 private:
  // Each folder's own rights, access list and class. The questions for all folders of the level
  // go out together and their answers are read in order after: one wait for the server for the
  // level, not three for each folder (a far server makes each wait long). A folder whose
  // class the annotation does not tell is looked at on its own after.
  void Describe(std::vector<FolderRecord>& records) {
    struct Asked {
      bool rights = false, acl = false, type = false;
    };
    // This records which sends succeeded, so collect runs only for questions that went out, in the
    // same rights, acl, type order per folder in which they were sent.
    std::vector<Asked> asked(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      const char* name = records[i].name.c_str();
      asked[i].rights = client_.sendMyRights(name) == 0;
      asked[i].acl = client_.sendGetAcl(name) == 0;
      asked[i].type = client_.sendGetAnnotation(name, kFolderTypeEntry, kSharedValue) == 0;
    }
    std::vector<bool> typed(records.size(), false);
    for (std::size_t i = 0; i < records.size(); ++i) {
      FolderRecord& record = records[i];
      // Each collect takes the next answer, and the Answered helpers then read the responses of
      // that answer.
      if (asked[i].rights && client_.collect() == 0) record.ownRights = AnsweredOwnRights(client_);
      if (asked[i].acl && client_.collect() == 0) record.acl = AnsweredAclPairs(client_);
      // The class counts as found only when an annotate response came back.
      if (asked[i].type && client_.collect() == 0 && client_.findResponse("annotate") != nullptr) {
        record.folderClass = FolderKindToClass(AnnotationValue(client_, kFolderTypeEntry), &record.isDefault);
        typed[i] = true;
      }
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
      FolderRecord& record = records[i];
      // Folders whose annotation was not sent, failed, or had no annotate response are looked up
      // one at a time.
      if (!typed[i])
        GetFolderType(client_, record.name, &record.folderClass, &record.isDefault, !asked[i].type, skip_);
      // Filtering happens here, after both ways of filling in the rights and class.
      if (!IsXmlText(record.ownRights)) record.ownRights.clear();
      if (!IsXmlText(record.folderClass)) record.folderClass.clear();
    }
  }

  // The builder holds a reference and must not outlive the client.
  Imap4Client& client_;
  bool skip_;
  char delimiter_;
  std::set<std::string> subscribed_;
};

}  // namespace

// If LIST fails, the result is a document holding only the FolderList root.
std::string FlatFolderList(Imap4Client& client) {
  std::vector<std::pair<std::string, int>> folders;
  std::set<std::string> subscribed;
  std::vector<std::vector<AclPair>> acls;
  if (client.list("*", "%") == 0) {
    // LIST responses must be read before SubscribedFolders sends LSUB; acls is filled by index, in
    // step with folders.
    folders = ListedFolders(client);
    subscribed = SubscribedFolders(client);
    for (const auto& folder : folders) acls.push_back(AclPairs(client, folder.first));
  }
  xmlNode* root = nullptr;
  DocPtr doc = NewDocument(&root);
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const auto& [name, code] = folders[i];
    xmlNode* folder = xmlNewChild(root, nullptr, X("folder"), nullptr);
    xmlNewTextChild(folder, nullptr, X("name"), X(name));
    // Unlike the hierarchical list, these are child elements, with one acl element for each pair.
    if (code & kNoInferiors) xmlNewTextChild(folder, nullptr, X("inferiors"), X("no"));
    if (!(code & kNoSelect)) xmlNewTextChild(folder, nullptr, X("selectable"), X("yes"));
    if (!(code & kNoChildren)) xmlNewTextChild(folder, nullptr, X("children"), X("yes"));
    for (const AclPair& pair : acls[i]) {
      xmlNode* acl = xmlNewChild(folder, nullptr, X("acl"), nullptr);
      xmlNewTextChild(acl, nullptr, X("user"), X(pair.identifier));
      xmlNewTextChild(acl, nullptr, X("right"), X(pair.rights));
    }
    // Only subscribed folders get this element.
    if (subscribed.count(name)) xmlNewTextChild(folder, nullptr, X("subscribed"), X("yes"));
  }
  return Dump(doc.get());
}

std::string HierarchicalFolderList(Imap4Client& client, bool skipHeaderSearch) {
  char delimiter = 0;
  if (client.list("\"\"", "INBOX") == 0) {
    int count = client.numResponses();
    for (int i = 0; i < count; ++i) {
      Imap4Response* r = client.response(i);
      // The last LIST response gives the delimiter; '/' is used when there was none or it was 0.
      if (r != nullptr && r->isNamed("LIST")) delimiter = static_cast<Imap4ListResponse*>(r)->delimiter();
    }
  }
  if (delimiter == 0) delimiter = '/';
  xmlNode* root = nullptr;
  DocPtr doc = NewDocument(&root);
  HierarchyBuilder builder(client, skipHeaderSearch, delimiter, SubscribedFolders(client));
  // The top level has an empty prefix, so no prefix filtering applies there.
  builder.AddLevel("", root, 0);
  return Dump(doc.get());
}

// The text is "myright\r\n", the own rights and "\r\n", then the access list; e.g. own rights
// "lrswi" start it with "myright\r\nlrswi\r\n". If MYRIGHTS fails, the answer is false and text is
// left untouched.
bool FolderAclText(Imap4Client& client, const std::string& folder, std::string* text) {
  std::string own;
  if (!OwnRights(client, folder, &own)) return false;
  *text = "myright\r\n" + own + "\r\n";
  // A missing "acl" response is treated the same as a failed GETACL.
  if (client.getAcl(folder.c_str()) != 0 || client.findResponse("acl") == nullptr) {
    // The list is only for those who may administer the folder: without that right a refusal
    // is an answer (the own rights alone), not a failure to read.
    return client.isConnected() && own.find('a') == std::string::npos;
  }
  *text += CKGetAclCmd::AclText(client);
  // Reached only when GETACL answered with an access list, which is appended to the own-rights
  // lines.
  return true;
}
