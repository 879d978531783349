/*
 * Checks how the language id and the user's application-data folder are derived from the
 * environment. The locale names in the table map to fixed ids, and anything unknown maps to
 * 0x0409. An ARVOLIN_LANGID override comes first, then LC_ALL, LC_MESSAGES and LANG, in that
 * order. The folder comes from ARVOLIN_APPDATA, then XDG_DATA_HOME, then HOME/.local/share, and it
 * is created without access for others.
 */
#include "platform/win/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

TEST(Language, LocaleNamesMapToLanguageIds) {
  struct Case {
    const char* locale;
    LANGID id;
  } cases[] = {
      {"de_DE.UTF-8", 0x0407}, {"de", 0x0407},          {"de_AT.UTF-8", 0x0C07}, {"de_CH", 0x0807},
      {"en_US.UTF-8", 0x0409}, {"en_GB.UTF-8@euro", 0x0809}, {"fr_FR.UTF-8", 0x040C}, {"fr_CA", 0x0C0C},
      {"it_IT.UTF-8", 0x0410}, {"es_ES", 0x040A},       {"C", 0x0409},           {"POSIX", 0x0409},
      {"C.UTF-8", 0x0409},     {"xx_YY", 0x0409},
  };
  // C, POSIX, C.UTF-8 and the unknown xx_YY all give 0x0409.
  for (const auto& c : cases) EXPECT_EQ(LangIdFromLocaleName(c.locale), c.id) << c.locale;
}

TEST(Language, EnvironmentOrderAndOverride) {
  ::unsetenv("ARVOLIN_LANGID");
  ::unsetenv("LC_ALL");
  ::setenv("LC_MESSAGES", "fr_BE.UTF-8", 1);
  ::setenv("LANG", "de_DE.UTF-8", 1);
  // LC_MESSAGES wins over LANG, giving 0x080C for fr_BE.
  EXPECT_EQ(GetUserDefaultLangID(), 0x080C);
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  EXPECT_EQ(GetUserDefaultLangID(), 0x0407);
  ::setenv("ARVOLIN_LANGID", "0x0C07", 1);
  EXPECT_EQ(GetUserDefaultLangID(), 0x0C07);
  ::setenv("ARVOLIN_LANGID", "1036", 1);
  // The override may be decimal: 1036 is 0x040C.
  EXPECT_EQ(GetUserDefaultLangID(), 0x040C);
  ::setenv("ARVOLIN_LANGID", "garbage", 1);
  // The unusable override is skipped, and LC_ALL decides.
  EXPECT_EQ(GetUserDefaultLangID(), 0x0407) << "an unusable override is ignored";
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::unsetenv("LANG");
  ::unsetenv("ARVOLIN_LANGID");
  // With nothing set, the id falls back to 0x0409.
  EXPECT_EQ(GetUserDefaultLangID(), 0x0409);
}

TEST(SpecialFolders, AppDataFollowsOverridesAndIsCreated) {
  fs::path base = fs::temp_directory_path() / ("arvolin-appdata-" + std::to_string(::getpid()));
  fs::remove_all(base);
  ::setenv("ARVOLIN_APPDATA", (base / "a" / "b").c_str(), 1);
  char path[MAX_PATH];
  // Without the create flag, a folder that does not exist yet fails.
  EXPECT_FALSE(SHGetSpecialFolderPathA(nullptr, path, CSIDL_APPDATA, FALSE));
  EXPECT_TRUE(SHGetSpecialFolderPathA(nullptr, path, CSIDL_APPDATA, TRUE));
  EXPECT_EQ(std::string(path), (base / "a" / "b").string());
  EXPECT_TRUE(fs::is_directory(path));
  // The created folder grants nothing to others.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::others_all, fs::perms::none);
  EXPECT_EQ(GetSpecialFolder(CSIDL_APPDATA | CSIDL_FLAG_CREATE, false), path);

  ::unsetenv("ARVOLIN_APPDATA");
  ::setenv("XDG_DATA_HOME", (base / "xdg").c_str(), 1);
  EXPECT_EQ(GetSpecialFolder(CSIDL_APPDATA, true), (base / "xdg").string());
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", base.c_str(), 1);
  EXPECT_EQ(GetSpecialFolder(CSIDL_APPDATA, true), (base / ".local" / "share").string());
  // An unknown folder id gives an empty string.
  EXPECT_EQ(GetSpecialFolder(0x7F, true), "");
  fs::remove_all(base);
}
