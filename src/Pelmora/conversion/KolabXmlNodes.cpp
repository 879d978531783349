/*
 * Helpers that wrap libxml2 for the Kolab converter. ParseDocument returns an owned Doc,
 * NewContext puts a silent XPath context on it, Select and First pick nodes, and Text, Attribute
 * and Number read from them. On the writing side, AddElement and SetAttribute pass every text
 * through XmlSafe, so a written document holds only well-formed UTF-8 with characters XML 1.0
 * allows.
 */
#include "Pelmora/conversion/KolabXmlNodes.h"
#include "platform/win/ascii.h"

#include <libxml/parser.h>
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>

namespace kolab_xml {

namespace {

const xmlChar* X(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

// Recurses into child elements, so nested text joins in document order: <a>x<b>y</b>z</a> gives
// "xyz".
void AppendText(const xmlNode* node, std::string& out) {
  for (const xmlNode* c = node->children; c; c = c->next) {
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
      out += reinterpret_cast<const char*>(c->content);
    else if (c->type == XML_ELEMENT_NODE)
      AppendText(c, out);
    // Entity references stay unexpanded: a document cannot make its text grow.
  }
}

// The XML 1.0 character range: tab, line feed and carriage return, then everything from 0x20 up to
// U+10FFFF except surrogates, U+FFFE and U+FFFF.
bool AllowedInXml(char32_t c) {
  if (c < 0x20) return c == 0x09 || c == 0x0A || c == 0x0D;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  return c != 0xFFFE && c != 0xFFFF && c <= 0x10FFFF;
}

}  // namespace

Doc ParseDocument(const char* text, size_t size) {
  // xmlReadMemory takes an int length, so a size above INT_MAX could not be passed and is refused.
  if (!text || size > static_cast<size_t>(INT_MAX)) return nullptr;
  // No XML_PARSE_NOENT, XML_PARSE_DTDLOAD or XML_PARSE_DTDATTR: entities stay references and
  // nothing outside the text is read.
  return Doc(xmlReadMemory(text, static_cast<int>(size), nullptr, nullptr,
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

Context NewContext(xmlDoc* doc) {
  Context c(xmlXPathNewContext(doc));
  // A path that cannot be evaluated selects nothing, silently.
  if (c) c->error = [](void*, xmlErrorPtr) {};
  return c;
}

Result Select(xmlXPathContext* context, const std::string& path) {
  if (!context) return nullptr;
  return Result(xmlXPathEvalExpression(X(path), context));
}

xmlNode* First(xmlXPathContext* context, const std::string& path) {
  Result r = Select(context, path);
  const xmlNodeSet* set = Nodes(r);
  // Count gives 0 for a null set, so a path that failed or selected no nodes yields null here.
  return Count(set) > 0 ? set->nodeTab[0] : nullptr;
}

std::string Text(const xmlNode* node) {
  std::string out;
  if (node) AppendText(node, out);
  return out;
}

std::string Trimmed(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// strtoll stops at the first non-digit, so "12abc" gives 12 and "abc" gives 0; the clamp turns
// "99999999999" into 2147483647.
long Number(const std::string& text) {
  long long n = std::strtoll(text.c_str(), nullptr, 10);
  return static_cast<long>(std::clamp<long long>(n, INT32_MIN, INT32_MAX));
}

std::string Attribute(const xmlNode* node, const char* name) {
  xmlChar* v = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (!v) return {};
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

bool SameName(const xmlNode* node, const char* name) {
  return node && node->type == XML_ELEMENT_NODE && node->name &&
         AsciiEqualNoCase(reinterpret_cast<const char*>(node->name), name);
}

std::string XmlSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte fixes the length (0xxxxxxx, 110xxxxx, 1110xxxx, 11110xxx); a continuation byte
    // or 0xF8 and above gives 0.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // A bad or cut-off sequence is skipped one byte at a time, so ASCII after it survives.
    if (len == 0 || i + len > s.size()) {
      ++i;
      continue;
    }
    // E2 82 AC: 0x2, then 0x82, then 0x2 << 12 | 0x2 << 6 | 0x2C = 0x20AC.
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = true;
    for (size_t k = 1; k < len; ++k) {
      auto n = static_cast<unsigned char>(s[i + k]);
      if ((n & 0xC0) != 0x80) ok = false;
      c = c << 6 | (n & 0x3F);
    }
    // Overlong forms are broken sequences too.
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    // C0 80 decodes to 0, below 0x80, so C0 is dropped and 80 then goes as a stray continuation
    // byte.
    if (!ok || c < kLeast[len]) {
      ++i;
      continue;
    }
    // A character XML cannot hold becomes a blank, so that the words beside it stay apart.
    if (AllowedInXml(c))
      out.append(s.substr(i, len));
    else
      out += ' ';
    i += len;
  }
  return out;
}

xmlNode* AddElement(xmlNode* parent, const std::string& name, const std::string* text) {
  if (!text) return xmlNewChild(parent, nullptr, X(name), nullptr);
  return xmlNewTextChild(parent, nullptr, X(name), X(XmlSafe(*text)));
}

void SetAttribute(xmlNode* node, const std::string& name, const std::string& value) {
  xmlNewProp(node, X(name), X(XmlSafe(value)));
}

}  // namespace kolab_xml
