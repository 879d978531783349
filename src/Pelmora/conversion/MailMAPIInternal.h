// What the export's files share.
#pragma once

#include <string>

#include "platform/mapi/mapidefs.h"

namespace mail {
class Attachment;
}

namespace mailmapi_detail {

// The whole content of an attachment's PR_ATTACH_DATA_BIN stream. Throws CMAPIException.
std::string ReadAttachmentBytes(IAttach* attach);
// The same as the content of an attachment to write out; a large one in a memory file.
void TakeAttachmentContent(IAttach* attach, mail::Attachment& a);
// A UTF-8 text for a header in charset: converted into it when it holds every character,
// else kept as UTF-8 and labelled so.
void LabelText(const std::string& utf8, const std::string& charset, std::string& text, std::string& label);

}  // namespace mailmapi_detail
