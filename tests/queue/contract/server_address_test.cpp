// Server names as an account gives them: host, host:port, IPv6 addresses in brackets.
#include "queue/contract/ServerAddress.h"

#include <gtest/gtest.h>

#include <string>

// Each case gives the text, then the expected host and port, or nullptr and the expected refusal
// message when the text must be refused.
TEST(ServerAddress, HostAndPortAreSplitAndBadPortsAreRefusedInWords) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    // A port of 0 on an accepted case means the text named no port, which leaves ServerEndpoint to
    // supply the standard one.
    int port;
    const char* why;
  } const cases[] = {
      {"smtp.example.org", "smtp.example.org", 0, ""},
      {"smtp.example.org:587", "smtp.example.org", 587, ""},
      {"127.0.0.1:2525", "127.0.0.1", 2525, ""},
      {"mail:1", "mail", 1, ""},
      {"mail:65535", "mail", 65535, ""},
      {"[::1]:587", "::1", 587, ""},
      {"[2001:db8::25]", "2001:db8::25", 0, ""},
      {"::1", "::1", 0, ""},
      {"fe80::1:25", "fe80::1:25", 0, ""},
      {"mail:0", nullptr, 0, "the port \"0\" is not a number from 1 to 65535"},
      {"mail:65536", nullptr, 0, "the port \"65536\" is not a number from 1 to 65535"},
      {"mail:99999999999", nullptr, 0, "the port \"99999999999\" is not a number from 1 to 65535"},
      {"mail:smtp", nullptr, 0, "the port \"smtp\" is not a number from 1 to 65535"},
      {"mail:-25", nullptr, 0, "the port \"-25\" is not a number from 1 to 65535"},
      {"mail:", nullptr, 0, "the port \"\" is not a number from 1 to 65535"},
      {"[::1]:0", nullptr, 0, "the port \"0\" is not a number from 1 to 65535"},
      {":587", nullptr, 0, "the server's name is missing"},
      {"[]:587", nullptr, 0, "the server's name is missing"},
      {"[::1:587", nullptr, 0, "the bracket after [ is not closed"},
      {"[::1]587", nullptr, 0, "after ] only :PORT may follow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string why;
    // The parse result tests false when the text is refused, and the reason is written to why.
    // Text with more than one colon outside brackets, such as fe80::1:25, is kept whole as the
    // host with port 0, so only a bracketed IPv6 address can carry a port.
    auto parsed = ParseServerAddress(c.text, &why);
    if (!c.host) {
      EXPECT_FALSE(parsed);
      EXPECT_EQ(why, c.why);
      continue;
    }
    ASSERT_TRUE(parsed) << why;
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
  }
}

// The second argument is the port used when the text names none; a port written in the text takes
// precedence over it.
TEST(ServerAddress, TheEndpointTakesTheStandardPortWhenNoneIsGiven) {
  EXPECT_EQ(ServerEndpoint("imap.example.org", 143).port, 143);
  EXPECT_EQ(ServerEndpoint("imap.example.org:1143", 143).port, 1143);
  EXPECT_EQ(ServerEndpoint("[::1]", 993).host, "::1");
  // Left whole, so that the connection's failure names what was stored.
  ServerAddress bad = ServerEndpoint("imap.example.org:0", 143);
  // A refused text falls back to the whole text as host together with the standard port, instead
  // of yielding an empty endpoint.
  EXPECT_EQ(bad.host, "imap.example.org:0");
  EXPECT_EQ(bad.port, 143);
}
