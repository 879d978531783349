#include "queue/worker/FolderList.h"

#include "imapclient/Imap4Client.h"
#include "platform/win/ascii.h"
#include "queue/commands/CKGetAclCmd.h"
#include "queue/commands/FolderType.h"

#include <libxml/tree.h>
#include <strings.h>

#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace {

constexpr int kNoInferiors = 1;
constexpr int kNoSelect = 2;
constexpr int kNoChildren = 4;

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

const xmlChar* X(const char* text) { return reinterpret_cast<const xmlChar*>(text); }
const xmlChar* X(const std::string& text) { return X(text.c_str()); }

using AclPair = CKGetAclCmd::AclPair;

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
      if (text.size() - i < static_cast<std::size_t>(length)) return false;
      for (int k = 1; k < length; ++k) {
        auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return false;
        point = point << 6 | (next & 0x3F);
      }
      if (point < kSmallest[length]) return false;
    }
    bool allowed = point == 0x9 || point == 0xA || point == 0xD || (point >= 0x20 && point <= 0xD7FF) ||
                   (point >= 0xE000 && point <= 0xFFFD) || (point >= 0x10000 && point <= 0x10FFFF);
    if (!allowed) return false;
    i += static_cast<std::size_t>(length);
  }
  return true;
}

int AttributeCode(const Imap4ListResponse& list) {
  if (list.hasNoinferiors()) return kNoInferiors;
  if (list.hasNoselect()) return kNoSelect;
  for (int i = 0; i < list.attributeCount(); ++i)
    if (AsciiEqualNoCase(list.attribute(i), "\\HasNoChildren")) return kNoChildren;
  return 0;
}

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

std::vector<AclPair> AclPairs(Imap4Client& client, const std::string& folder) {
  std::vector<AclPair> pairs;
  if (client.getAcl(folder.c_str()) != 0) return pairs;
  for (AclPair& pair : CKGetAclCmd::AclPairs(client)) {
    if (IsXmlText(pair.identifier) && IsXmlText(pair.rights)) pairs.push_back(std::move(pair));
  }
  return pairs;
}

// The rights of the last MYRIGHTS answer (empty when it was anything else); false when the
// call failed.
bool OwnRights(Imap4Client& client, const std::string& folder, std::string* rights) {
  rights->clear();
  if (client.myRights(folder.c_str()) != 0) return false;
  int count = client.numResponses();
  for (int i = 0; i < count; ++i) {
    Imap4Response* r = client.response(i);
    if (r == nullptr || !r->isNamed("acl")) continue;
    auto* acl = static_cast<Imap4AclResponse*>(r);
    if (acl->count() == 1 && std::string(acl->identifier(0)) == "myrights")
      *rights = acl->rights(0);
    else
      rights->clear();
  }
  return true;
}

std::string Dump(xmlDoc* doc) {
  xmlChar* memory = nullptr;
  int size = 0;
  xmlDocDumpFormatMemoryEnc(doc, &memory, &size, "UTF-8", 1);
  std::string text;
  if (memory != nullptr) {
    text.assign(reinterpret_cast<const char*>(memory), static_cast<std::size_t>(size));
    xmlFree(memory);
  }
  return text;
}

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
    if (depth >= kFolderListMaxDepth) return;
    std::string pattern = prefix + "%";
    if (client_.list("\"\"", pattern.c_str()) != 0) return;
    std::vector<FolderRecord> records;
    for (auto& [name, code] : ListedFolders(client_)) {
      // A name holding wildcards makes the pattern match beyond this level.
      if (name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size()) continue;
      if (!prefix.empty() && name.find(delimiter_, prefix.size()) != std::string::npos) continue;
      int merged = code;
      for (auto it = records.begin(); it != records.end(); ++it) {
        if (it->name != name) continue;
        merged = ((it->code | code) & kNoInferiors) | (it->code & code & (kNoSelect | kNoChildren));
        records.erase(it);
        break;
      }
      FolderRecord record;
      record.name = name;
      record.code = merged;
      records.push_back(std::move(record));
    }
    for (FolderRecord& record : records) {
      OwnRights(client_, record.name, &record.ownRights);
      if (!IsXmlText(record.ownRights)) record.ownRights.clear();
      record.acl = AclPairs(client_, record.name);
      GetFolderType(client_, record.name, &record.folderClass, &record.isDefault, true, skip_);
      if (!IsXmlText(record.folderClass)) record.folderClass.clear();
    }
    for (const FolderRecord& record : records) {
      xmlNode* folder = xmlNewNode(nullptr, X("folder"));
      xmlNewTextChild(folder, nullptr, X("name"), X(record.name));
      if (record.code & kNoInferiors) xmlNewProp(folder, X("inferiors"), X("no"));
      if (!(record.code & kNoSelect)) xmlNewProp(folder, X("selectable"), X("yes"));
      if (!(record.code & kNoChildren)) {
        xmlNewProp(folder, X("children"), X("yes"));
        AddLevel(record.name + delimiter_, folder, depth + 1);
      }
      if (!record.folderClass.empty()) {
        xmlNewProp(folder, X("type"), X(record.folderClass));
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
      xmlNewProp(folder, X("subscribed"), X(subscribed_.count(record.name) ? "yes" : "no"));
      xmlAddChild(parent, folder);
    }
  }

 private:
  Imap4Client& client_;
  bool skip_;
  char delimiter_;
  std::set<std::string> subscribed_;
};

}  // namespace

std::string FlatFolderList(Imap4Client& client) {
  std::vector<std::pair<std::string, int>> folders;
  std::set<std::string> subscribed;
  std::vector<std::vector<AclPair>> acls;
  if (client.list("*", "%") == 0) {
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
    if (code & kNoInferiors) xmlNewTextChild(folder, nullptr, X("inferiors"), X("no"));
    if (!(code & kNoSelect)) xmlNewTextChild(folder, nullptr, X("selectable"), X("yes"));
    if (!(code & kNoChildren)) xmlNewTextChild(folder, nullptr, X("children"), X("yes"));
    for (const AclPair& pair : acls[i]) {
      xmlNode* acl = xmlNewChild(folder, nullptr, X("acl"), nullptr);
      xmlNewTextChild(acl, nullptr, X("user"), X(pair.identifier));
      xmlNewTextChild(acl, nullptr, X("right"), X(pair.rights));
    }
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
      if (r != nullptr && r->isNamed("LIST")) delimiter = static_cast<Imap4ListResponse*>(r)->delimiter();
    }
  }
  if (delimiter == 0) delimiter = '/';
  xmlNode* root = nullptr;
  DocPtr doc = NewDocument(&root);
  HierarchyBuilder builder(client, skipHeaderSearch, delimiter, SubscribedFolders(client));
  builder.AddLevel("", root, 0);
  return Dump(doc.get());
}

bool FolderAclText(Imap4Client& client, const std::string& folder, std::string* text) {
  std::string own;
  if (!OwnRights(client, folder, &own)) return false;
  *text = "myright\r\n" + own + "\r\n";
  if (client.getAcl(folder.c_str()) != 0 || client.findResponse("acl") == nullptr) {
    // The list is only for those who may administer the folder: without that right a refusal
    // is an answer (the own rights alone), not a failure to read.
    return client.isConnected() && own.find('a') == std::string::npos;
  }
  *text += CKGetAclCmd::AclText(client);
  return true;
}
