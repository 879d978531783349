#include "queue/proxy/QueueBus.h"

#include "platform/win/codepage.h"

namespace queuebus {

std::string BstrToUtf8(BSTR text) { return text ? Utf16ToUtf8(Utf16FromBstr(text)) : std::string(); }

BSTR Utf8ToBstr(const std::string& text) { return SysAllocStringFromUtf16(Utf8ToUtf16(text)); }

}  // namespace queuebus
