#include "client/ItemView.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "client/ClientSupport.h"
#include "client/ItemFields.h"
#include "client/PropText.h"
#include "client/Recurrence.h"
#include "platform/mapi/mapiutil.h"
#include "platform/win/time.h"

namespace client {

std::string FieldSectionOf(const std::string& messageClass) {
  static const std::pair<const char*, const char*> kinds[] = {{"IPM.Contact", "contact"},
                                                               {"IPM.Appointment", "event"},
                                                               {"IPM.Task", "task"},
                                                               {"IPM.StickyNote", "note"},
                                                               {"IPM.Activity", "journal"}};
  for (const auto& [cls, section] : kinds) {
    size_t n = std::char_traits<char>::length(cls);
    if (messageClass.compare(0, n, cls) == 0 && (messageClass.size() == n || messageClass[n] == '.')) return section;
  }
  return {};
}

std::string FieldValueText(const SPropValue& v, const ItemField& field) {
  char buf[64];
  switch (PROP_TYPE(v.ulPropTag)) {
    case PT_STRING8:
    case PT_UNICODE: return TextOf(v);
    case PT_LONG: return std::to_string(v.Value.l);
    case PT_I2: return std::to_string(v.Value.i);
    case PT_BOOLEAN: return v.Value.b ? "true" : "false";
    case PT_DOUBLE: std::snprintf(buf, sizeof buf, "%g", v.Value.dbl); return buf;
    case PT_SYSTIME: {
      if (field.type != "PT_DATE") return FormatTime(v.Value.ft);
      // A calendar date kept as its local midnight.
      FILETIME local{};
      SYSTEMTIME st{};
      if (!FileTimeToLocalFileTime(&v.Value.ft, &local) || !FileTimeToSystemTime(&local, &st)) return "(invalid date)";
      std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", st.wYear, st.wMonth, st.wDay);
      return buf;
    }
    // Bytes as bytes, whatever they happen to spell: raw they would reach the terminal.
    case PT_BINARY: return ToHex(BinaryOf(v));
    case PT_MV_STRING8:
    case PT_MV_UNICODE: {
      std::string out;
      for (ULONG i = 0; i < v.Value.MVszA.cValues; ++i) out += (i ? ", " : "") + TextOf(v, i);
      return out;
    }
    case PT_MV_LONG: {
      std::string out;
      for (ULONG i = 0; i < v.Value.MVl.cValues; ++i) out += (i ? ", " : "") + std::to_string(v.Value.MVl.lpl[i]);
      return out;
    }
    default: return FormatPropValue(v);
  }
}

std::vector<std::string> FieldLines(IMessage* item, const std::string& section, const ItemFields& fields) {
  std::vector<std::string> lines;
  for (const std::string& part : {std::string("common"), section}) {
    for (const std::string& name : fields.Section(part)) {
      const ItemField* field = fields.Find(name);
      ULONG tag = field ? fields.Resolve(item, *field, false) : 0;
      if (!tag) continue;
      MapiMem<SPropValue> v;
      if (FAILED(HrGetOneProp(item, tag, v.Out())) || PROP_TYPE(v->ulPropTag) == PT_ERROR) continue;
      lines.push_back(name + ": " + FieldValueText(*v, *field));
    }
  }
  if (section == "event" || section == "task")
    if (auto words = RecurrenceText(item)) lines.push_back("Recurrence: " + *words);
  return lines;
}

std::vector<std::string> PropertyLines(IMAPIProp* obj) {
  MapiMem<SPropTagArray> listed;
  Check(obj->GetPropList(0, listed.Out()), "listing the properties");
  // One tag per property, texts asked for in their wide form.
  std::map<ULONG, ULONG> byId;  // id -> tag to read
  for (ULONG i = 0; i < listed->cValues; ++i) {
    ULONG tag = listed->aulPropTag[i];
    if (PROP_TYPE(tag) == PT_ERROR || PROP_ID(tag) == 0) continue;
    auto [it, added] = byId.emplace(PROP_ID(tag), WideTag(tag));
    if (!added && PROP_TYPE(it->second) == PT_UNSPECIFIED) it->second = WideTag(tag);
  }
  std::vector<ULONG> buffer{static_cast<ULONG>(byId.size())};
  for (const auto& [id, tag] : byId) buffer.push_back(tag);
  ULONG count = 0;
  MapiMem<SPropValue> values;
  HRESULT hr = obj->GetProps(reinterpret_cast<LPSPropTagArray>(buffer.data()), 0, &count, values.Out());
  Check(hr, "reading the properties");
  std::vector<std::string> lines;
  for (ULONG i = 0; i < count; ++i) {
    const SPropValue& v = values.get()[i];
    // A property listed but not there to read is left out, not shown as an error.
    if (PROP_TYPE(v.ulPropTag) == PT_ERROR) continue;
    if (PROP_ID(v.ulPropTag) >= PROP_ID_SECURE_MIN && PROP_ID(v.ulPropTag) <= PROP_ID_SECURE_MAX) {
      lines.push_back(PropTagName(v.ulPropTag) + " = (hidden)");
      continue;
    }
    lines.push_back(PropTagName(v.ulPropTag) + " = " + FormatPropValue(v));
  }
  return lines;
}

}  // namespace client
