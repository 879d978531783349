// What a document held that neither the maps nor the coded parts take: other clients'
// extensions (x-custom, x-kde-*, custom alarms, a type of their own inside an address ...).
// Kolab clients leave what they do not understand untouched, so these parts are kept with the
// item and put back, unchanged, into its document at the next write.
//
// While a document is read, the reader notes each node it takes in a CKolabXmlUse. What is
// left is written as a small document of its own, the "kept parts":
//
//   <kept>
//     <in>                          one for each element holding something not taken
//       <step name="address" index="1">     the way to it from the root, a step a level: the
//         <must><type>home</type></must>    element's name, its place among its namesakes,
//         <may><street>Ring 1</street></may>  the children that tell it from its namesakes
//       </step>                               (must: it is not that element without them; may:
//       <content a="v">...</content>          the more of them match, the likelier it is)
//     </in>                                 content: its attributes and elements not taken
//   </kept>
//
// The root's own parts are an "in" without steps. Writing finds each "in"'s element in the new
// document by its steps and puts the content back; a part whose element is no longer written
// (a field cleared here) goes with it. Entity references are not kept.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>

typedef struct _xmlNode xmlNode;

namespace kolab_xml {

// The nodes of a read document that the converter took.
class CKolabXmlUse {
 public:
  // The element and everything in it.
  void Took(const xmlNode* element);
  // The element stands for something of the item (an attendee, the recurrence); what it holds
  // counts child by child.
  void Holds(const xmlNode* element);
  // A taken child that tells its parent from the parent's namesakes (a "type", an address).
  void Key(const xmlNode* element);
  void TookAttribute(const xmlNode* element, const char* name);

  bool IsTaken(const xmlNode* node) const { return taken_.count(node) != 0; }
  bool IsHolder(const xmlNode* node) const { return holders_.count(node) != 0; }
  bool IsKey(const xmlNode* node) const { return keys_.count(node) != 0; }
  bool IsTakenAttribute(const xmlNode* element, const std::string& name) const;

 private:
  std::unordered_set<const void*> taken_, holders_, keys_;
  std::unordered_set<std::string> attributes_;  // element address and name
};

// The kept parts of the document under root, as text; "" when everything was taken. Parts
// that would make the text longer than maxBytes are left out, and dropped then says so.
std::string KeptParts(const xmlNode* root, const CKolabXmlUse& use, size_t maxBytes, bool* dropped);

// Puts the kept parts back into a written document under root.
void AddKeptParts(xmlNode* root, const std::string& kept);

}  // namespace kolab_xml
