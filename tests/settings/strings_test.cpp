/*
 * Tests which registered string table answers for a user language, and the order in which
 * languages are tried. Static StringTableRegistration objects register the tables for "testmod",
 * so they are in place before any test runs. Lookup starts from a marker text, so a lookup that
 * finds nothing shows as "<unchanged>".
 */
#include "platform/win/folders.h"
#include "settings/LocalizedStrings.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Entries with empty text count as missing, so the lookup moves on to the next language.
constexpr StringEntry kGerman[] = {{1, "Verbindung fehlgeschlagen"}, {2, ""}, {42, ""}, {7, "Gr\xC3\xBC\xC3\x9F" "e"}};
constexpr StringEntry kEnglish[] = {{1, "Connection failed"}, {2, "Only in English"}, {42, ""}, {43, ""},
                                    {7, "Greetings"}, {8, "Euro \xE2\x82\xAC"}};
constexpr StringEntry kFrench[] = {{1, "La connexion a \xC3\xA9" "chou\xC3\xA9" "e"}};
constexpr StringEntry kFrenchNeutral[] = {{5, "Neutre"}};
constexpr StringEntry kSwissGerman[] = {{7, "Gr\xC3\xBC" "ezi"}};

const StringTableRegistration r1("testmod", 1031, kGerman);
const StringTableRegistration r2("testmod", 1033, kEnglish);
const StringTableRegistration r3("testmod", 1036, kFrench);
const StringTableRegistration r4("testmod", 0x000C, kFrenchNeutral);
const StringTableRegistration r5("testmod", 0x0807, kSwissGerman);
// A second part of the same program adds its own entries to the English table.
constexpr StringEntry kEnglishMore[] = {{116, "Out of diskspace!"}};
// A second registration for the same module and language adds entries to kEnglish; it does not
// replace them.
const StringTableRegistration r6("testmod", 1033, kEnglishMore);

std::string Lookup(LANGID user, UINT id) {
  std::string text = "<unchanged>";
  LoadLocalizedStringFor("testmod", user, id, text);
  return text;
}

}  // namespace

TEST(LocalizedStrings, LanguageOrder) {
  // The order is the user's language, then its primary language with sublanguage 1, then the
  // neutral form, then 0x0409. Duplicates are kept, as 0x0409 shows.
  EXPECT_EQ(LocalizedLanguageOrder(0x0C07), (std::vector<LANGID>{0x0C07, 0x0407, 0x0007, 0x0409}));
  EXPECT_EQ(LocalizedLanguageOrder(0x0409), (std::vector<LANGID>{0x0409, 0x0409, 0x0009, 0x0409}));
}

TEST(LocalizedStrings, FallbackTable) {
  struct Case {
    LANGID user;
    UINT id;
    const char* text;
  } cases[] = {
      {0x0407, 1, "Verbindung fehlgeschlagen"},
      {0x0C07, 1, "Verbindung fehlgeschlagen"},  // Austrian -> German default
      {0x0807, 7, "Gr\xFC" "ezi"},              // Swiss has a table of its own
      {0x0807, 1, "Verbindung fehlgeschlagen"},
      {0x0407, 7, "Gr\xFC\xDF" "e"},            // handed out in the ANSI code page
      {0x0407, 2, "Only in English"},           // empty German entry -> English
      {0x040C, 1, "La connexion a \xE9" "chou\xE9" "e"},
      {0x080C, 5, "Neutre"},                    // Belgian French -> neutral French table
      {0x040C, 2, "Only in English"},
      {0x0410, 1, "Connection failed"},         // Italian: no table at all
      {0x0409, 8, "Euro \x80"},
      {0x0409, 42, "<unchanged>"},              // empty in every table tried
      {0x0409, 43, "<unchanged>"},
      {0x0407, 42, "<unchanged>"},
      {0x0407, 999, "<unchanged>"},             // in no table
  };
  // Example: 0x080C with id 5 finds no 0x080C table and no id 5 in the 0x040C table, then finds
  // "Neutre" in 0x000C. Expected non-ASCII bytes differ from the tables' bytes because lookups
  // hand text out in the ANSI code page.
  for (const auto& c : cases) EXPECT_EQ(Lookup(c.user, c.id), c.text) << std::hex << c.user << " " << std::dec << c.id;
  std::string other = "x";
  // An unknown module leaves the target as it was.
  LoadLocalizedStringFor("no-such-module", 0x0409, 1, other);
  EXPECT_EQ(other, "x");
}

TEST(LocalizedStrings, UsesTheUserDefaultLanguage) {
  ::setenv("ARVOLIN_LANGID", "0x0407", 1);
  std::string text;
  LoadLocalizedString("testmod", 1, text);
  EXPECT_EQ(text, "Verbindung fehlgeschlagen");
  ::setenv("ARVOLIN_LANGID", "0x040C", 1);
  LoadLocalizedString("testmod", 1, text);
  EXPECT_EQ(text, "La connexion a \xE9" "chou\xE9" "e");
  ::unsetenv("ARVOLIN_LANGID");
}

TEST(LocalizedStrings, PartsOfOneModuleAddToItsTables) {
  EXPECT_EQ(Lookup(0x0409, 116), "Out of diskspace!");
  EXPECT_EQ(Lookup(0x0409, 1), "Connection failed") << "the first registration's entries stay";
  EXPECT_EQ(Lookup(0x0407, 116), "Out of diskspace!") << "found through the English fallback";
}
