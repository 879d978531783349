// libxml2 helpers of the Kolab XML converter: owners of documents and XPath results, element
// texts read without entity expansion, elements written with text that XML 1.0 can hold.
#pragma once

#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <memory>
#include <string>
#include <string_view>

namespace kolab_xml {

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
struct ContextFree {
  void operator()(xmlXPathContext* c) const { xmlXPathFreeContext(c); }
};
struct ObjectFree {
  void operator()(xmlXPathObject* o) const { xmlXPathFreeObject(o); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;
using Context = std::unique_ptr<xmlXPathContext, ContextFree>;
using Result = std::unique_ptr<xmlXPathObject, ObjectFree>;

// Parses server text: no network, no DTD loading, no entity substitution, no messages on
// stderr. Null when the text is not well-formed.
Doc ParseDocument(const char* text, size_t size);

// An XPath context on doc whose errors are dropped.
Context NewContext(xmlDoc* doc);
// The nodes a path selects; null (no nodes) when it cannot be evaluated.
Result Select(xmlXPathContext* context, const std::string& path);
inline const xmlNodeSet* Nodes(const Result& r) {
  return r && r->type == XPATH_NODESET ? r->nodesetval : nullptr;
}
inline int Count(const xmlNodeSet* set) { return set ? set->nodeNr : 0; }
// The first node of the path's selection, or null.
xmlNode* First(xmlXPathContext* context, const std::string& path);

// The text of an element: its text and CDATA content, entity references left out.
std::string Text(const xmlNode* node);
// Text without the blanks and line ends around it.
std::string Trimmed(std::string_view text);
// The leading decimal number of a text, held to the range of a 32-bit number; 0 without one.
long Number(const std::string& text);
// The element's attribute, "" when absent.
std::string Attribute(const xmlNode* node, const char* name);

bool SameName(const xmlNode* node, const char* name);  // element name without regard to case

// A new last child element of parent; text (UTF-8) is escaped, and characters XML 1.0 cannot
// hold are blanks. Null text makes an empty element.
xmlNode* AddElement(xmlNode* parent, const std::string& name, const std::string* text);
inline xmlNode* AddElement(xmlNode* parent, const std::string& name, const std::string& text) {
  return AddElement(parent, name, &text);
}
void SetAttribute(xmlNode* node, const std::string& name, const std::string& value);

// The UTF-8 text with a blank for every character that XML 1.0 cannot hold (most control
// characters, U+FFFE, U+FFFF); broken sequences, which are no characters, left out.
std::string XmlSafe(std::string_view utf8);

}  // namespace kolab_xml
