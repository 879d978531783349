// Standalone header sets: a header block read into fields and taken apart field by field, as
// the copy of transport headers into an outgoing message does.
#include "mail/mimepp.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Drains the set with takeFirstField until it yields nothing, keeping each name's spelling and
// body as read; the set is empty afterwards, so a second call gives an empty list.
Fields TakeAll(mimepp::Headers& h) {
  Fields out;
  while (auto f = h.takeFirstField()) out.emplace_back(f->fieldName(), f->fieldBody());
  return out;
}

TEST(HeaderBlock, FieldsComeOutInOrderWithTheirFolds) {
  mimepp::Headers transport = mimepp::Headers::parse(
      "Received: from mx.example.org by imap.example.org;\r\n\tThu, 6 Jul 2006 10:00:00 +0200\r\n"
      "Subject: old\r\nX-Spam-Flag: NO\r\nContent-Type: text/plain\r\n");
  ASSERT_EQ(transport.numFields(), 4);
  mimepp::Headers kept;
  // Set before the copy loop, so it stays the first field and the copied ones follow it in their
  // transport order.
  kept.setFieldBody("X-ARVO-ENTRYID", "00AB");
  while (auto f = transport.takeFirstField()) {
    std::string name = f->fieldName();
    // rfind from position 0 is a prefix test: Received and every X- field are kept, while Subject
    // and Content-Type are dropped.
    if (name == "Received" || name.rfind("X-", 0) == 0) kept.addField(f->fieldName(), f->fieldBody());
  }
  EXPECT_EQ(transport.numFields(), 0);
  EXPECT_FALSE(transport.takeFirstField());
  // assemble writes the Received continuation back as it was parsed, with its CRLF and tab.
  EXPECT_EQ(kept.assemble(),
            "X-ARVO-ENTRYID: 00AB\r\n"
            "Received: from mx.example.org by imap.example.org;\r\n\tThu, 6 Jul 2006 10:00:00 +0200\r\n"
            "X-Spam-Flag: NO\r\n");
}

TEST(HeaderBlock, TakeFieldByNameTakesTheFirstAndKeepsTheOrder) {
  mimepp::Headers h = mimepp::Headers::parse(
      "X-Dup: 1\r\nContent-Type: text/html\r\nx-dup: 2\r\nContent-Type: text/plain\r\nX-Last: 3\r\n");
  EXPECT_EQ(h.contentType().subtype(), "html");
  // The name lookup ignores case and takes the first match, X-Dup with body 1, not the later
  // x-dup.
  auto dup = h.takeField("X-DUP");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->fieldBody(), "1");
  auto ct = h.takeField("content-type");
  ASSERT_TRUE(ct);
  EXPECT_EQ(ct->fieldBody(), "text/html");
  // The type the set reports follows the field that is now first.
  EXPECT_EQ(h.contentType().subtype(), "plain");
  EXPECT_FALSE(h.takeField("X-Missing"));
  // The remaining fields keep their order and their own spelling of the name.
  EXPECT_EQ(TakeAll(h), (Fields{{"x-dup", "2"}, {"Content-Type", "text/plain"}, {"X-Last", "3"}}));
  EXPECT_FALSE(h.hasContentType());
  EXPECT_EQ(h.contentType().type(), "");
}

TEST(HeaderBlock, MalformedAndPartialBlocks) {
  struct Row {
    const char* block;
    Fields fields;
  };
  // A line with no colon is skipped, and a blank line ends the block with CRLF or LF line ends. A
  // last field needs no line end. A leading blank line leaves an empty block.
  const Row rows[] = {
      {"Received: x\r\nno colon here\r\nX-After: y\r\n", {{"Received", "x"}, {"X-After", "y"}}},
      // A whole message: the body is not read as fields.
      {"Received: x\nX-B: y\n\nBody: not a field\n", {{"Received", "x"}, {"X-B", "y"}}},
      {"X-Only: 1", {{"X-Only", "1"}}},
      {"", {}},
      {"\r\nX-After-Blank: 1\r\n", {}},
  };
  for (const auto& r : rows) {
    mimepp::Headers h = mimepp::Headers::parse(r.block);
    EXPECT_EQ(TakeAll(h), r.fields) << r.block;
  }
}

}  // namespace
