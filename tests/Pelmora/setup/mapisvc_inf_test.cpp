// MAPISVC.INF maintenance on real files: the service's sections merged in and taken out again,
// the other services' bytes untouched in both encodings, lines of any length, the backups,
// and the installation's file found through the shared-library entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Pelmora/support/ConfigWorld.h"
#include "Pelmora/provider/PelmoraExports.h"
#include "Pelmora/setup/MapiSvcInf.h"
#include "platform/win/codepage.h"
#include "platform/win/error.h"
#include "platform/win/registry.h"

using config_test::ReadBytes;
using config_test::WriteBytes;

namespace {

// Another service's catalogue as an installation has it: a line far longer than 259
// characters, characters of the ANSI code page above 0x7F, and a service whose key begins
// with ours.
std::string OtherServices() {
  // The line is 25 + 400 + 4 = 429 characters, so the byte-for-byte comparison after uninstall
  // passes only if lines of that length are read and written back whole.
  std::string longLine = "PR_SERVICE_SUPPORT_FILES=" + std::string(400, 'x') + ".dll";
  return "[Services]\r\n"
         "MSPST MS=Pers\xF6nliche Ordner\r\n"
         "MSARVX=Not ours\r\n"
         "\r\n"
         "[MSPST MS]\r\n"
         "Providers=MSPST MSP\r\n" +
         longLine +
         "\r\n"
         "\r\n"
         "[MSARVX]\r\n"
         "PR_DISPLAY_NAME=Not ours either\r\n";
}

// The same text as UTF-16LE with a byte-order mark, with characters outside Latin-1.
std::string Utf16(const std::string& utf8) {
  // Each UTF-16 unit is written low byte first after the FF FE mark, so a unit 0x1234 becomes the
  // bytes 34 12; this is the form the merge must recognise as UTF-16LE and keep.
  std::u16string units = Utf8ToUtf16(utf8);
  std::string bytes = "\xFF\xFE";
  for (char16_t c : units) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

// UTF-8 source for the UTF-16LE case. Its multi-byte sequences reach beyond Latin-1, so they
// survive only if the file is handled as UTF-16 throughout. The 300-character value is again
// longer than 259.
std::string OtherServicesUtf8() {
  return "[Services]\r\n"
         "MSPST MS=Pers\xC3\xB6nliche Ordner \xE2\x80\x93 \xE6\x97\xA5\xE6\x9C\xAC\r\n"
         "MSARVX=Not ours\r\n"
         "\r\n"
         "[MSPST MS]\r\n"
         "PR_DISPLAY_NAME=\xD0\x9F\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB8 " +
         std::string(300, 'y') + "\r\n";
}

std::vector<std::string> LinesOf(const std::string& path) {
  CInfLines lines;
  // ASSERT cannot be used in a function that returns a value, so a failed read is recorded with
  // its path and the test goes on with whatever Texts returns.
  EXPECT_TRUE(lines.Read(path)) << path;
  return lines.Texts();
}

int Count(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  // Only whole-line matches count, and the bool adds 0 or 1, so a longer line that merely begins
  // with the searched text is never counted.
  for (const auto& l : lines) n += l == text;
  return n;
}

class MapiSvcInfTest : public config_test::ConfigWorld {
 protected:
  // Exactly one of each service line and section proves the merge added them without duplicates.
  // The single MSARVX line, whose key begins with the service's key, shows that a prefix match did
  // not take it for ours.
  void ExpectMerged(const std::string& path) {
    auto lines = LinesOf(path);
    EXPECT_EQ(1, Count(lines, "MSARV=ZEMTRA Arvolin"));
    EXPECT_EQ(1, Count(lines, "[MSARV]"));
    EXPECT_EQ(1, Count(lines, "[MS_ARV]"));
    EXPECT_EQ(1, Count(lines, "PR_SERVICE_DLL_NAME=pelmora.DLL"));
    EXPECT_EQ(1, Count(lines, "MSARVX=Not ours"));
  }
};

TEST_F(MapiSvcInfTest, MergeTwiceIsMergeOnceAndUninstallGivesBackEveryOtherByteInBothEncodings) {
  struct Case {
    const char* what;
    std::string original;
    bool utf16;
  } cases[] = {
      {"ANSI", OtherServices(), false},
      {"UTF-16LE", Utf16(OtherServicesUtf8()), true},
      {"LF line ends, no end on the last line", "[Services]\nMSPST MS=Local\nMSARVX=Not ours\n\n[MSPST MS]\nX=1", false},
  };
  // Each case runs the whole cycle on a freshly written file: merge, merge again, then uninstall.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(SystemInf(), c.original);
    // 0 means a file was found and merged; NoFileAnywhereChangesNothing shows 1 when there is
    // none.
    ASSERT_EQ(0, pelmora::DllMergeInf());
    std::string once = ReadBytes(SystemInf());
    EXPECT_EQ(c.original, ReadBytes(SystemInf() + ".bak")) << "the backup holds the state before the change";
    ExpectMerged(SystemInf());
    CInfLines read;
    ASSERT_TRUE(read.Read(SystemInf()));
    // Reading the merged file back tells its encoding, so the UTF-16LE source must still be
    // UTF-16LE after the merge.
    EXPECT_EQ(c.utf16, read.IsUtf16());
    if (c.utf16) {
      EXPECT_EQ("\xFF\xFE", once.substr(0, 2));
    }

    ASSERT_EQ(0, pelmora::DllMergeInf());
    // The second merge must leave the file exactly as the first left it, so re-adding the
    // service's lines neither shifts nor duplicates anything.
    EXPECT_EQ(once, ReadBytes(SystemInf()));

    EXPECT_EQ(0, pelmora::DllUninstall()) << "no profile uses the service";
    // The comparison is on exact bytes, so in the third case the LF line ends and the missing end
    // on the last line must come back too.
    EXPECT_EQ(c.original, ReadBytes(SystemInf()));
    EXPECT_EQ(once, ReadBytes(SystemInf() + ".zvq")) << "the second backup holds the state before the removal";
  }
}

// Here [Services] follows another section, so the service line must be placed inside that section
// rather than at the top of the file. Two merges still leave one line, and uninstall restores
// every byte.
TEST_F(MapiSvcInfTest, ServiceLineIsFoundWhereverTheServicesSectionStands) {
  std::string original = "[Help File Mappings]\r\nMAPI=mapi.hlp\r\n\r\n[Services]\r\nMSPST MS=Local\r\n";
  WriteBytes(SystemInf(), original);
  ASSERT_EQ(0, pelmora::DllMergeInf());
  ASSERT_EQ(0, pelmora::DllMergeInf());
  EXPECT_EQ(1, Count(LinesOf(SystemInf()), "MSARV=ZEMTRA Arvolin"));
  EXPECT_EQ(0, pelmora::DllUninstall());
  EXPECT_EQ(original, ReadBytes(SystemInf()));
}

TEST_F(MapiSvcInfTest, AFileWithoutServicesLosesOldSectionsButGetsNothingNew) {
  // The file has no [Services] section. The stale [MSARV] section and its line are dropped,
  // [Other] stays, and no service line or section is added.
  WriteBytes(SystemInf(), "[MSARV]\r\nProviders=MS_ARV\r\n[Other]\r\nA=1\r\n");
  ASSERT_EQ(0, pelmora::DllMergeInf());
  EXPECT_EQ((std::vector<std::string>{"[Other]", "A=1"}), LinesOf(SystemInf()));
}

TEST_F(MapiSvcInfTest, NoFileAnywhereChangesNothing) {
  // With no file present, merge answers 1 and creates none; uninstall still answers 0 and creates
  // neither the file nor its second backup.
  EXPECT_EQ(1, pelmora::DllMergeInf());
  EXPECT_FALSE(std::filesystem::exists(SystemInf()));
  EXPECT_EQ(0, pelmora::DllUninstall());
  EXPECT_FALSE(std::filesystem::exists(SystemInf()));
  EXPECT_FALSE(std::filesystem::exists(SystemInf() + ".zvq"));
}

TEST_F(MapiSvcInfTest, TheInstallationsFileBesideItsMapiLibraryComesFirstAndTheSystemFolderFollows) {
  std::string mapiFolder = Path("office");
  std::string installed = mapiFolder + "/MAPISVC.INF";
  WriteBytes(installed, OtherServices());
  WriteBytes(SystemInf(), "[Services]\r\n");
  {
    RegKey key;
    // Each value name is a library path with a DWORD of 1. A MAPISVC.INF is written only beside
    // msmapi32.dll in the office folder, and none beside the library in old.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs",
                                             0, nullptr, 0, KEY_WRITE, nullptr, key.Out(), nullptr));
    DWORD one = 1;
    for (std::string dll : {Path("old/mapi.dll"), mapiFolder + "/msmapi32.dll"})
      ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key.get(), dll.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4));
  }
  ASSERT_EQ(0, pelmora::DllMergeInf());
  ExpectMerged(installed);
  EXPECT_EQ(OtherServices(), ReadBytes(installed + ".bak"));
  // The system folder's file is merged as well, not instead of the installation's.
  EXPECT_EQ(1, Count(LinesOf(SystemInf()), "[MS_ARV]"));

  EXPECT_EQ(0, pelmora::DllUninstall());
  // The installation's file is restored byte for byte. The system folder's file, which held only a
  // [Services] line, is checked as lines.
  EXPECT_EQ(OtherServices(), ReadBytes(installed));
  EXPECT_EQ((std::vector<std::string>{"[Services]"}), LinesOf(SystemInf()));
}

TEST(InfLines, ResourceLinesAndMergeOrder) {
  CInfLines resource;
  // The final text has no CR LF after it and is missing from the lines, while the blank line
  // between sections is kept.
  resource.FromResource("[Services]\r\nA=1\r\nB=2\r\n\r\n[A]\r\nx=1\r\ntrailing without CR");
  EXPECT_EQ((std::vector<std::string>{"[Services]", "A=1", "B=2", "", "[A]", "x=1"}), resource.Texts());

  CInfLines noBlank;
  noBlank.FromResource("[Services]\r\nA=1\r\n");
  CInfLines target;
  target.FromResource("[services]\r\nZ=0\r\n");
  // A resource whose [Services] block is not closed by a blank line is refused with runtime_error.
  EXPECT_THROW(target.MergeServices(noBlank), std::runtime_error);
  target.MergeServices(resource);
  // The header is matched regardless of case and stays as the target wrote it. The resource's
  // service lines go before the target's Z=0, its blank line is not carried over, and its [A]
  // section is appended.
  EXPECT_EQ((std::vector<std::string>{"[services]", "A=1", "B=2", "Z=0", "[A]", "x=1"}), target.Texts());
}

}  // namespace
