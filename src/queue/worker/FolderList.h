// The FolderList document (the folder tree with its attributes, rights, access-control lists,
// folder classes and subscriptions) and the ACL text of the synchronous operations, read over
// a logged-in client.
//
// Hierarchical form: <FolderList version="1.0"> holds one <folder> per top-level folder; a
// <folder> holds <name>, then the <folder> elements of its sub-folders, then at most one
// <acl> with a <user right="..."> per pair. Attributes of <folder>, in this order:
// inferiors="no" (\Noinferiors), selectable="yes" (unless \Noselect), children="yes" (unless
// \HasNoChildren), type and default (the folder class), myrights, subscribed="yes"/"no".
// Flat form: one <folder> per folder, not nested, holding the child text elements name,
// inferiors, selectable, children, one <acl><user/><right/></acl> per pair and, when
// subscribed, <subscribed>yes</subscribed>.
#pragma once

#include <string>

class Imap4Client;

// The flat document, formatted, in UTF-8.
std::string FlatFolderList(Imap4Client& client);
// The hierarchical document; skipHeaderSearch leaves out the folder configuration messages.
std::string HierarchicalFolderList(Imap4Client& client, bool skipHeaderSearch);
// "myright" CR LF own rights CR LF, then identifier CR LF rights CR LF per pair; without the
// right to administer the folder ('a'), a server that refuses the list gives the own rights
// alone. False when a query failed or no ACL answer came.
bool FolderAclText(Imap4Client& client, const std::string& folder, std::string* text);

// Sub-folder levels below this depth are not read (a server could nest without end).
inline constexpr int kFolderListMaxDepth = 64;
