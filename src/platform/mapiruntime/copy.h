// Copies between any MAPI objects through their interfaces alone: the support object's
// CopyMessages, CopyFolder, DoCopyTo and DoCopyProps. Messages are created, filled and saved
// in the destination, and removed from the source with DeleteMessages or DeleteFolder for a
// move, so that a provider's wrappers see a copy as the user's own changes. Named properties
// keep their names: their IDs are looked up (created) in the destination.
#pragma once

#include <set>

#include "platform/mapiruntime/common.h"

namespace mapirt {

// The interface pointer passed as LPVOID with its IID, as IMAPIProp.
IMAPIProp* AsProp(LPCIID iid, LPVOID object);

HRESULT CopyMessageList(IMAPIFolder* source, const ENTRYLIST* list, IMAPIFolder* dest, ULONG flags);
// newName: none (or empty) keeps the folder's own.
HRESULT CopyOneFolder(IMAPIFolder* source, std::string_view entryId, IMAPIFolder* dest, const std::u16string* newName,
                      ULONG flags);
// Everything of src but the excluded property IDs (and the sub-objects they name, such as
// PR_MESSAGE_RECIPIENTS): its properties and, by its interface, its recipients and
// attachments, an attachment's embedded message, or a folder's messages and subfolders.
HRESULT CopyObject(LPCIID srcIid, IMAPIProp* src, const std::set<ULONG>& excludedIds, IMAPIProp* dst, ULONG flags,
                   LPSPropProblemArray* problems);
// The listed properties of src (sub-objects when PR_MESSAGE_RECIPIENTS, PR_MESSAGE_ATTACHMENTS
// or PR_ATTACH_DATA_OBJ are listed).
HRESULT CopySomeProps(LPCIID srcIid, IMAPIProp* src, const SPropTagArray* include, IMAPIProp* dst, ULONG flags,
                      LPSPropProblemArray* problems);

}  // namespace mapirt
