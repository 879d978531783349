/*
 * Keeps the parts of a read document that no reader took and grafts them into a document written
 * later. During a read, CKolabXmlUse records taken, holder and key elements and taken attributes
 * by node address, so it means something only while that document is alive. KeptParts walks the
 * document from its root and writes, within a byte cap, each untaken element and each element's
 * untaken attributes into a small <kept> document. Each of these is an <in> part that names the
 * way to its element by name, index among namesakes and identifying child texts. AddKeptParts
 * parses that text, follows each way through the new document by best match, and copies the
 * content in without replacing anything written there.
 */
#include "Pelmora/conversion/KolabXmlKept.h"

#include <libxml/tree.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "Pelmora/conversion/KolabXmlNodes.h"

namespace kolab_xml {

// --- What was taken ----------------------------------------------------------------------------

namespace {

// An attribute is keyed by its element's address and its name, so a key holds only while the read
// document is alive.
std::string AttributeKey(const xmlNode* element, const std::string& name) {
  char address[32];
  std::snprintf(address, sizeof address, "%p ", static_cast<const void*>(element));
  return address + name;
}

const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }
std::string NameOf(const xmlNode* n) { return n && n->name ? reinterpret_cast<const char*>(n->name) : ""; }

bool IsElement(const xmlNode* n) { return n && n->type == XML_ELEMENT_NODE; }

}  // namespace

void CKolabXmlUse::Took(const xmlNode* element) {
  if (element) taken_.insert(element);
}
void CKolabXmlUse::Holds(const xmlNode* element) {
  if (element) holders_.insert(element);
}
// A key is also taken; Add writes keys as texts that a candidate must match when a part is
// located.
void CKolabXmlUse::Key(const xmlNode* element) {
  if (!element) return;
  taken_.insert(element);
  keys_.insert(element);
}
void CKolabXmlUse::TookAttribute(const xmlNode* element, const char* name) {
  if (element && name) attributes_.insert(AttributeKey(element, name));
}
bool CKolabXmlUse::IsTakenAttribute(const xmlNode* element, const std::string& name) const {
  return attributes_.count(AttributeKey(element, name)) != 0;
}

// --- Writing the kept parts --------------------------------------------------------------------

namespace {

struct DocFreeer {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

// Whether the element, or anything in it, was taken.
bool Used(const xmlNode* n, const CKolabXmlUse& use) {
  // An element counts as used when it, or any element below it, was taken or is a holder; a used
  // element is never copied whole.
  if (use.IsTaken(n) || use.IsHolder(n)) return true;
  for (const xmlNode* c = n->children; c; c = c->next)
    if (IsElement(c) && Used(c, use)) return true;
  return false;
}

// A document's text never depends on entities it no longer declares.
void DropEntityReferences(xmlNode* n) {
  // next is read before unlinking, because freeing c ends its links.
  for (xmlNode* c = n->children; c;) {
    xmlNode* next = c->next;
    if (c->type == XML_ENTITY_REF_NODE) {
      xmlUnlinkNode(c);
      xmlFreeNode(c);
    } else if (IsElement(c)) {
      DropEntityReferences(c);
    }
    c = next;
  }
}

// The element's place among the elements of its name under its parent, from 0.
int IndexAmongNamesakes(const xmlNode* n) {
  // Counts earlier element siblings with the same name: the third <email> of a parent gives 2.
  int index = 0;
  for (const xmlNode* s = n->prev; s; s = s->prev)
    if (IsElement(s) && NameOf(s) == NameOf(n)) ++index;
  return index;
}

// Taken children with longer texts are not used to identify a step.
constexpr size_t kKeyTextMax = 256;

class KeptWriter {
 public:
  KeptWriter(const CKolabXmlUse& use, size_t maxBytes) : use_(use), max_(maxBytes), doc_(xmlNewDoc(X("1.0"))) {
    xmlDocSetRootElement(doc_.get(), xmlNewDocNode(doc_.get(), nullptr, X("kept"), nullptr));
  }

  void Walk(const xmlNode* element, std::vector<const xmlNode*>& way) {
    // Ids are numbered in walk order. Every part of one element shares its id, so AddKeptParts
    // locates that element once.
    const int id = ++ids_;
    // Attributes and namespace declarations not taken go as one part.
    xmlNode* content = xmlNewDocNode(doc_.get(), nullptr, X("content"), nullptr);
    bool any = false;
    // Namespace declarations are kept with the attributes, so prefixed attributes keep their
    // bindings.
    for (const xmlNs* ns = element->nsDef; ns; ns = ns->next) {
      xmlNewNs(content, ns->href, ns->prefix);
      any = true;
    }
    for (const xmlAttr* a = element->properties; a; a = a->next) {
      if (use_.IsTakenAttribute(element, NameOf(reinterpret_cast<const xmlNode*>(a)))) continue;
      xmlChar* value = xmlNodeListGetString(element->doc, a->children, 1);
      xmlNs* ns = nullptr;
      if (a->ns) {
        ns = xmlSearchNsByHref(doc_.get(), content, a->ns->href);
        if (!ns) ns = xmlNewNs(content, a->ns->href, a->ns->prefix);
      }
      xmlSetNsProp(content, ns, a->name, value ? value : X(""));
      xmlFree(value);
      any = true;
    }
    // An element with nothing left over among its own attributes adds no content part.
    if (any)
      Add(id, way, content);
    else
      xmlFreeNode(content);

    for (const xmlNode* c = element->children; c; c = c->next) {
      if (!IsElement(c)) continue;
      // An element nothing took is copied, with all its descendants, as one part.
      if (!Used(c, use_)) {
        xmlNode* holder = xmlNewDocNode(doc_.get(), nullptr, X("content"), nullptr);
        xmlNode* copy = xmlDocCopyNode(const_cast<xmlNode*>(c), doc_.get(), 1);
        if (!copy) {
          xmlFreeNode(holder);
          continue;
        }
        DropEntityReferences(copy);
        xmlAddChild(holder, copy);
        Add(id, way, holder);
      } else if (!use_.IsTaken(c)) {
        way.push_back(c);
        Walk(c, way);
        way.pop_back();
      }
    }
  }

  std::string Text() {
    // With no parts the result is "", which the converter stores as a deletion.
    if (!xmlDocGetRootElement(doc_.get())->children) return {};
    xmlChar* out = nullptr;
    int size = 0;
    xmlDocDumpMemoryEnc(doc_.get(), &out, &size, "UTF-8");
    std::string text(reinterpret_cast<const char*>(out), out ? static_cast<size_t>(size) : 0);
    xmlFree(out);
    return text;
  }

  bool dropped = false;

 private:
  // One part: the way to its element and its content, when it still fits.
  void Add(int id, const std::vector<const xmlNode*>& way, xmlNode* content) {
    // way holds the ancestors below the root, so a part of the root itself has no steps.
    xmlNode* in = xmlNewDocNode(doc_.get(), nullptr, X("in"), nullptr);
    xmlSetProp(in, X("of"), X(std::to_string(id).c_str()));
    for (const xmlNode* level : way) {
      xmlNode* step = xmlNewChild(in, nullptr, X("step"), nullptr);
      xmlSetProp(step, X("name"), level->name);
      xmlSetProp(step, X("index"), X(std::to_string(IndexAmongNamesakes(level)).c_str()));
      xmlNode* must = xmlNewChild(step, nullptr, X("must"), nullptr);
      xmlNode* may = xmlNewChild(step, nullptr, X("may"), nullptr);
      for (const xmlNode* c = level->children; c; c = c->next) {
        // Only taken children with plain text become keys. Keys marked by Key must match, while
        // the others only raise a candidate's score.
        if (!IsElement(c) || !use_.IsTaken(c)) continue;
        bool simple = true;
        for (const xmlNode* g = c->children; g; g = g->next) simple = simple && !IsElement(g);
        std::string text = Trimmed(kolab_xml::Text(c));
        if (!simple || text.size() > kKeyTextMax) continue;
        xmlNewTextChild(use_.IsKey(c) ? must : may, nullptr, c->name, X(XmlSafe(text).c_str()));
      }
    }
    xmlAddChild(in, content);

    xmlBuffer* buffer = xmlBufferCreate();
    // The part's size is measured by dumping it alone; a failed dump counts as too large.
    int size = buffer ? xmlNodeDump(buffer, doc_.get(), in, 0, 0) : -1;
    if (buffer) xmlBufferFree(buffer);
    // A part that exceeds the remaining budget is dropped and flagged, but smaller later parts can
    // still fit. With a 100-byte cap and 70 used, a 40-byte part is dropped and a 20-byte one is
    // kept.
    if (size < 0 || used_ + static_cast<size_t>(size) > max_) {
      dropped = true;
      xmlFreeNode(in);
      return;
    }
    used_ += static_cast<size_t>(size);
    xmlAddChild(xmlDocGetRootElement(doc_.get()), in);
  }

  const CKolabXmlUse& use_;
  const size_t max_;
  size_t used_ = 0;
  int ids_ = 0;
  std::unique_ptr<xmlDoc, DocFreeer> doc_;
};

}  // namespace

// dropped is cleared first and then set from the writer, so it describes this call only. A root
// that is no element gives "".
std::string KeptParts(const xmlNode* root, const CKolabXmlUse& use, size_t maxBytes, bool* dropped) {
  if (dropped) *dropped = false;
  if (!IsElement(root)) return {};
  KeptWriter writer(use, maxBytes);
  std::vector<const xmlNode*> way;
  writer.Walk(root, way);
  if (dropped) *dropped = writer.dropped;
  return writer.Text();
}

// --- Putting them back -------------------------------------------------------------------------

namespace {

bool HasChildWithText(const xmlNode* element, const xmlNode* key) {
  // Both sides are trimmed before they are compared.
  std::string want = Trimmed(Text(key));
  for (const xmlNode* c = element->children; c; c = c->next)
    if (IsElement(c) && NameOf(c) == NameOf(key) && Trimmed(Text(c)) == want) return true;
  return false;
}

const xmlNode* Child(const xmlNode* n, const char* name) {
  for (const xmlNode* c = n ? n->children : nullptr; c; c = c->next)
    if (IsElement(c) && NameOf(c) == name) return c;
  return nullptr;
}

// The element of the written document that a part's steps lead to; null when there is none.
// The last step's element may be claimed by one kept element only.
xmlNode* Locate(xmlNode* root, const xmlNode* in, const std::set<xmlNode*>& claimed) {
  xmlNode* at = root;
  for (const xmlNode* step = in->children; step; step = step->next) {
    if (!IsElement(step) || NameOf(step) != "step") continue;
    bool last = true;
    // Claims apply only on the last step, so several parts may pass through the same ancestor.
    for (const xmlNode* s = step->next; s; s = s->next) last = last && !(IsElement(s) && NameOf(s) == "step");
    const std::string name = Attribute(step, "name");
    const long index = Number(Attribute(step, "index"));
    const xmlNode* must = Child(step, "must");
    const xmlNode* may = Child(step, "may");
    xmlNode* best = nullptr;
    int bestScore = -1;
    bool bestAtIndex = false;
    int position = 0;
    for (xmlNode* c = at->children; c; c = c->next) {
      // Candidates are elements with the step's name and no namespace; position counts all of
      // them, claimed ones included.
      if (!IsElement(c) || c->ns || NameOf(c) != name) continue;
      const bool atIndex = position++ == index;
      if (last && claimed.count(c)) continue;
      bool fits = true;
      // Every must key needs a child with that name and trimmed text, or the candidate is left
      // out.
      for (const xmlNode* k = must ? must->children : nullptr; k && fits; k = k->next)
        if (IsElement(k)) fits = HasChildWithText(c, k);
      if (!fits) continue;
      int score = 0;
      for (const xmlNode* k = may ? may->children : nullptr; k; k = k->next)
        if (IsElement(k) && HasChildWithText(c, k)) ++score;
      // The candidate with the most may keys wins. On a tie, the one at the recorded index is
      // preferred, and otherwise the first seen. With index 1, A scoring 1 at position 0 and B
      // scoring 1 at position 1 gives B; if A scored 2, A would win.
      if (score > bestScore || (score == bestScore && atIndex && !bestAtIndex)) {
        best = c;
        bestScore = score;
        bestAtIndex = atIndex;
      }
    }
    if (!best) return nullptr;
    at = best;
  }
  // With no steps the root itself is returned.
  return at;
}

void PutBack(xmlNode* target, const xmlNode* content) {
  for (const xmlNs* ns = content->nsDef; ns; ns = ns->next)
    if (!xmlSearchNs(target->doc, target, ns->prefix)) xmlNewNs(target, ns->href, ns->prefix);
  for (const xmlAttr* a = content->properties; a; a = a->next) {
    const xmlChar* href = a->ns ? a->ns->href : nullptr;
    if (xmlHasNsProp(target, a->name, href)) continue;  // what is written now wins
    xmlNs* ns = nullptr;
    if (a->ns) {
      ns = xmlSearchNsByHref(target->doc, target, a->ns->href);
      if (!ns) ns = xmlNewNs(target, a->ns->href, a->ns->prefix);
    }
    xmlChar* value = xmlNodeListGetString(content->doc, a->children, 1);
    xmlSetNsProp(target, ns, a->name, value ? value : X(""));
    xmlFree(value);
  }
  // Element children are appended after what the target already holds.
  for (const xmlNode* c = content->children; c; c = c->next) {
    if (!IsElement(c)) continue;
    xmlNode* copy = xmlDocCopyNode(const_cast<xmlNode*>(c), target->doc, 1);
    if (!copy) continue;
    // The copy declares the namespaces it uses itself.
    xmlAddChild(target, copy);
  }
}

}  // namespace

void AddKeptParts(xmlNode* root, const std::string& kept) {
  if (!IsElement(root) || kept.empty()) return;
  Doc doc = ParseDocument(kept.data(), kept.size());
  const xmlNode* top = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  // Text that does not parse, or that has another root, is ignored.
  if (!top || NameOf(top) != "kept") return;
  std::map<std::string, xmlNode*> located;
  std::set<xmlNode*> claimed;
  for (const xmlNode* in = top->children; in; in = in->next) {
    if (!IsElement(in) || NameOf(in) != "in") continue;
    const std::string of = Attribute(in, "of");
    auto found = located.find(of);
    // Each id is located once, and the result, found or not, is reused for its other parts.
    if (found == located.end()) {
      xmlNode* target = Locate(root, in, claimed);
      // The root is never claimed, so any number of parts may attach to it.
      if (target && target != root) claimed.insert(target);
      found = located.emplace(of, target).first;
    }
    const xmlNode* content = Child(in, "content");
    if (found->second && content) PutBack(found->second, content);
  }
}

}  // namespace kolab_xml
