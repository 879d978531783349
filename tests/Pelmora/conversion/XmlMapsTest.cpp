// The map files: their grammar, the location paths of entries, the installation's five files,
// and the process's tables loaded once whatever thread comes first.
#include <atomic>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "KolabTestSupport.h"

namespace {

using kolab_test::InstallRegistry;
using kolab_test::TempDir;

// Writes the text in binary mode, so the CR LF line in Grammar reaches the parser unchanged, then
// expects ParseXmlMapFile to return 1 for the given kind.
CXmlMaps Parse(const std::string& text, const std::string& kind = "contact") {
  TempDir dir;
  std::ofstream(dir.file("map.txt"), std::ios::binary) << text;
  CXmlMaps maps;
  EXPECT_EQ(maps.ParseXmlMapFile(dir.file("map.txt"), kind), 1);
  return maps;
}

TEST(XmlMapFile, Grammar) {
  CXmlMaps maps = Parse(
      "# comment\n"
      "\n"
      "   \t \n"
      "OnlyOneWord\n"
      "Sensitivity\tsensitivity;<0:public,2:private,1:private>;*public   anything after is ignored\n"
      "[ a group, only the first character counts\n"
      "HomeStreet   address;street;type=home\n"
      "HomeCity     address;;locality;type=home\n"
      "]\n"
      "|\n"
      "ReminderDelta;ReminderSet alarm\n"
      "Note x-example;!origin=demo;*none\n"
      "Gender gender;<0:,1:female>\r\n"
      "HomeStreet  other-street\n"
      "Last last");  // no line end
  const auto& e = *maps.Entries("contact");
  // Seven names remain: the comment, the blank and whitespace-only lines, the one-word line and
  // the group markers give no entry, and the second HomeStreet line does not replace the first.
  ASSERT_EQ(e.size(), 7u);
  EXPECT_FALSE(e.count("OnlyOneWord"));

  const CXmlMapEntry& s = e.at("Sensitivity");
  EXPECT_EQ(s.path, std::vector<std::string>{"sensitivity"});
  EXPECT_TRUE(s.hasValueMap);
  // Pairs keep file order and may repeat a value, as "private" does here.
  EXPECT_EQ(s.valueMap, (CXmlPairs{{"0", "public"}, {"2", "private"}, {"1", "private"}}));
  EXPECT_EQ(s.defaultText, "public");

  const CXmlMapEntry& street = e.at("HomeStreet");  // the first line of a name stays
  EXPECT_EQ(street.path, (std::vector<std::string>{"address", "street"}));
  EXPECT_EQ(street.siblings, (CXmlPairs{{"type", "home"}}));
  EXPECT_EQ(e.at("HomeCity").path, (std::vector<std::string>{"address", "locality"}));  // empty token skipped

  // Names after the first semicolon of the name column go to extraNames; only the first is the
  // key.
  EXPECT_EQ(e.at("ReminderDelta").extraNames, std::vector<std::string>{"ReminderSet"});
  EXPECT_EQ(e.at("Note").attributes, (CXmlPairs{{"origin", "demo"}}));
  EXPECT_EQ(e.at("Note").defaultText, "none");
  // A key with nothing after its colon maps to empty text, and the line's trailing CR does not end
  // up in "female".
  EXPECT_EQ(e.at("Gender").valueMap, (CXmlPairs{{"0", ""}, {"1", "female"}}));
  EXPECT_EQ(e.at("Last").path, std::vector<std::string>{"last"});

  // Every entry line is in the order, also the one whose name was taken.
  EXPECT_EQ(*maps.Order("contact"),
            (std::vector<std::string>{"Sensitivity", "[", "HomeStreet", "HomeCity", "]", "|", "ReminderDelta", "Note",
                                      "Gender", "HomeStreet", "Last"}));
}

// Tests the 1023-character line buffer and the result for an empty or missing file.
TEST(XmlMapFile, LongLinesAndMissingFiles) {
  // A line longer than 1023 characters keeps its start; its rest is no line of its own.
  std::string longLine = "Long " + std::string(1030, 'x') + " Tail tail\n";
  CXmlMaps maps = Parse(longLine + "Next next\n");
  const auto& e = *maps.Entries("contact");
  EXPECT_EQ(e.size(), 2u);
  // "Long " takes 5 of the 1023 characters, leaving 1018 x's for the path; the other 12 x's and "
  // Tail tail" are dropped, which is why only two entries exist.
  EXPECT_EQ(e.at("Long").path[0], std::string(1018, 'x'));
  EXPECT_TRUE(e.count("Next"));

  CXmlMaps none;
  // An empty path and a missing file both return 0 and leave no table for the kind.
  EXPECT_EQ(none.ParseXmlMapFile("", "note"), 0);
  EXPECT_EQ(none.ParseXmlMapFile("/nonexistent/map_xml_note.txt", "note"), 0);
  EXPECT_EQ(none.Entries("note"), nullptr);
}

TEST(XmlMapFile, LocationPaths) {
  CXmlMapEntry plain;
  plain.path = {"summary"};
  EXPECT_EQ(BuildEntryXPath(plain), "/summary");

  CXmlMapEntry street;
  street.path = {"address", "street"};
  street.siblings = {{"type", "home"}, {"x-kind", "it's \"ours\""}};
  // Siblings become predicates on the first step; a value holding both quote kinds is split at
  // each apostrophe into a concat of 'it', "'", 's "ours"' and a closing ''.
  EXPECT_EQ(BuildEntryXPath(street),
            "/address[type='home' and x-kind=concat('it',\"'\",'s \"ours\"','')]/street");

  CXmlMapEntry attributed;
  attributed.path = {"a", "b", "c"};
  attributed.attributes = {{"k", "v"}, {"q", "it's"}};
  // Attributes go on the last step with @, and a value holding only an apostrophe is quoted with
  // double quotes.
  EXPECT_EQ(BuildEntryXPath(attributed), "/a/b/c[@k='v' and @q=\"it's\"]");

  // Every item, the last included, is followed by a semicolon.
  EXPECT_EQ(JoinWithSemicolons({"a", "b"}), "a;b;");
}

// Every field the installation's maps name is defined in its fields.ini.
TEST(XmlMapFile, ShippedMapsNameKnownFields) {
  std::string data = InstallRegistry::TreeDataFolder();
  CFieldTable fields;
  ASSERT_EQ(fields.LoadFieldTable(data + "/fields.ini"), 1);
  for (const char* kind : {"contact", "event", "task", "note", "journal"}) {
    CXmlMaps maps;
    ASSERT_EQ(maps.ParseXmlMapFile(data + "/map_xml_" + kind + ".txt", kind), 1) << kind;
    std::set<std::string> elements;
    for (const auto& [name, entry] : *maps.Entries(kind)) {
      EXPECT_TRUE(fields.FindField(name)) << kind << " " << name;
      for (const auto& extra : entry.extraNames) EXPECT_TRUE(fields.FindField(extra)) << kind << " " << extra;
      // A repeated location path means two names would read the same element.
      EXPECT_TRUE(elements.insert(BuildEntryXPath(entry)).second) << kind << " two entries read " << name;
    }
    EXPECT_TRUE(elements.count("/uid")) << kind;
    EXPECT_TRUE(elements.count("/categories")) << kind;
  }
}

TEST(XmlMapTables, LoadedOnceWhateverThreadComesFirst) {
  InstallRegistry registry(InstallRegistry::TreeDataFolder());
  // Starts from no loaded tables so that the threads below race for the first load.
  FreeXmlMaps();
  constexpr int kThreads = 16;
  std::atomic<int> ready{0};
  std::vector<std::shared_ptr<const CXmlMaps>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread counts itself in and spins until all 16 have started, so the LoadXmlMaps calls
      // run as nearly at once as possible.
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      seen[t] = LoadXmlMaps();
    });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(seen[0]);
  // Every thread received the same object, so the tables were built once.
  for (const auto& s : seen) EXPECT_EQ(s.get(), seen[0].get());
  EXPECT_EQ(seen[0]->kindEntries.size(), 5u);
  EXPECT_EQ(LoadXmlMaps().get(), seen[0].get());  // never loaded again
  FreeXmlMaps();
}

TEST(XmlMapTables, TriedAgainWhileNothingCouldBeRead) {
  TempDir empty;
  InstallRegistry registry(empty.path());
  FreeXmlMaps();
  // With no map file readable the result is null, and that failure is not kept: the next call,
  // after a file appears, loads the tables.
  EXPECT_FALSE(LoadXmlMaps());
  std::ofstream(empty.file("map_xml_note.txt")) << "Subject summary\n";
  std::shared_ptr<const CXmlMaps> maps = LoadXmlMaps();
  ASSERT_TRUE(maps);
  EXPECT_TRUE(maps->Entries("note"));
  // Only kinds whose file exists get a table.
  EXPECT_FALSE(maps->Entries("contact"));
  FreeXmlMaps();
  // Converters that hold the tables keep them.
  EXPECT_TRUE(maps->Entries("note"));
}

}  // namespace
