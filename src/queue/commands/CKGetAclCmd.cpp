/*
 * Reads one folder's access-control list with the client's getAcl, gathers every pair of the ACL
 * answers and sends them as one DX_OUT_ACLS entry under the command's token.
 */
#include "queue/commands/CKGetAclCmd.h"

#include "imapclient/Imap4Client.h"
#include "queue/QueueEntries.h"
#include "queue/commands/CommandArguments.h"

std::vector<CKGetAclCmd::AclPair> CKGetAclCmd::AclPairs(const Imap4Client& client) {
  std::vector<AclPair> pairs;
  int count = client.numResponses();
  for (int i = 0; i < count; ++i) {
    Imap4Response* r = client.response(i);
    // The static_cast below relies on this name check; other answers are skipped.
    if (r == nullptr || !r->isNamed("acl")) continue;
    auto* acl = static_cast<Imap4AclResponse*>(r);
    for (int p = 0; p < acl->count(); ++p) pairs.push_back({acl->identifier(p), acl->rights(p)});
  }
  return pairs;
}

std::string CKGetAclCmd::AclText(const Imap4Client& client) {
  std::string text;
  // A pair ("anyone", "lr") adds "anyone\r\nlr\r\n".
  for (const AclPair& pair : AclPairs(client)) text += pair.identifier + "\r\n" + pair.rights + "\r\n";
  return text;
}

int CKGetAclCmd::Execute() {
  // A name that is not a single line is refused here, before anything reaches the server.
  if (!IsSingleLine(folderName_)) return FailLocally("Invalid folder name");
  int result = client_->getAcl(folderName_.c_str());
  if (result != 0) return result;
  // A refusal is reported under the token: an empty list would read as "no rights at all".
  if (!ServerAgreed()) return -1;
  AppendOutput(MakeOutAclsEntry(static_cast<std::uint32_t>(token_), AclText(*client_).c_str()));
  return 0;
}
