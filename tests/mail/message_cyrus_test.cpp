// Written messages go through a real IMAP server unchanged: an APPEND followed by a FETCH of
// the same UID gives back the bytes sent only for clean CRLF text with 7-bit headers.
#include "mail/Message.h"
#include "servers/cyrus/CyrusServer.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include "support/TempDir.h"

namespace {

std::string AppendAndFetch(arvolin::testing::CyrusServer& server, const arvolin::testing::CyrusAccount& account,
                           const std::string& text) {
  std::string path = test_support::TempPattern("mail_cyrus_");
  int fd = mkstemp(path.data());
  if (fd < 0) return "no temporary file";
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  std::string result = written ? mailtest::Capture("/usr/bin/python3 '" + std::string(ARVOLIN_SOURCE_DIR) +
                                                   "/tests/mail/imap_append_fetch.py' " + server.address() + " " +
                                                   std::to_string(server.imapPort()) + " " + account.user + " '" +
                                                   account.password + "' " + path + " 2>&1")
                               : "write failed";
  unlink(path.c_str());
  return result;
}

TEST(CyrusAppend, WrittenMessagesComeBackByteForByte) {
  ARVOLIN_REQUIRE_CYRUS(server);
  auto account = server.addUser("mail");

  // The check sees both faults: bare line feeds do not come back as sent (the client or the
  // server rewrites them) and neither do raw 8-bit header bytes (the server masks them).
  EXPECT_EQ(AppendAndFetch(server, account, "From: a@example.com\nSubject: bare\n\nLF only\n").rfind("different", 0), 0u);
  EXPECT_EQ(AppendAndFetch(server, account, "From: a@example.com\r\nSubject: caf\xe9\r\n\r\nx\r\n").rfind("different", 0), 0u);

  std::vector<mail::Message> messages;
  {
    mail::Message m;
    m.originator(mail::Address("j@example.org", "J\xf6rg M\xfcller", "iso-8859-1"));
    m.toRecipients().add(mail::Address("a@example.com", "\xd0\x96\xd0\xb5\xd0\xbd\xd1\x8f", "UTF-8"));
    m.subject(mail::Text("Gr\xfc\xdf" "e\naus K\xf6ln", "ISO-8859-1"));
    m.memoText(mail::Text("caf\xe9\nzweite Zeile\n", "ISO-8859-1"));
    messages.push_back(m);
  }
  {
    mail::Message m;
    m.originator(mail::Address("k@example.org", "", ""));
    m.memoText(mail::Text("<p>x</p>\n", "UTF-8"));
    m.alternateMemoText(mail::Text("x\n", "UTF-8"));
    mail::Attachment note;
    note.mediaType("application", "x-vnd.kolab.note");
    note.fileName("kolab.xml");
    note.content("<?xml version=\"1.0\"?>\n<note/>\n");
    m.attachments().add(note);
    mail::Attachment fwd;
    fwd.mediaType("message", "rfc822");
    fwd.content("From: x@example.com\nSubject: inner\n\nLF lines\n");
    m.attachments().add(fwd);
    mail::Attachment named;
    named.mediaType("text", "plain");
    named.charset("UTF-8");
    named.fileName("\xc3\x9c" "bersicht.txt");
    named.content("\xc3\xbc\n");
    m.attachments().add(named);
    messages.push_back(m);
  }
  for (auto& m : messages) {
    std::string out;
    m.serializeTo(out);
    EXPECT_EQ(AppendAndFetch(server, account, out), "same\n") << out;
  }
}

}  // namespace
