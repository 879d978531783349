// The media types of file extensions that the mail client's set-up registers.
#include "MailMapiTestSupport.h"

#include "platform/outlook/mimetypes.h"
#include "platform/win/error.h"
#include "platform/win/registry.h"

namespace mailmapi_test {
namespace {

std::string ContentType(const char* extension) {
  RegKey key;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, extension, 0, KEY_QUERY_VALUE, key.Out()) != ERROR_SUCCESS) return "<none>";
  // The buffer starts zeroed, so a value shorter than 260 bytes still ends in a terminator when it
  // is returned as a C string.
  char value[260] = {};
  DWORD size = sizeof value;
  DWORD type = 0;
  if (RegQueryValueExA(key.get(), "Content Type", nullptr, &type, reinterpret_cast<BYTE*>(value), &size) !=
      ERROR_SUCCESS)
    return "<none>";
  return value;
}

TEST(MimeTypes, ExtensionsOfTheListGetTheirTypeAndKeepOneSetBefore) {
  conversion_test::InstallRegistry registry{""};
  TempDir dir;
  // Expected outcome: pdf, jpeg and jpg register (jpg takes image/jpeg because it is listed
  // first). The later jpg is not applied and the preset .own keeps its value. x-empty names no
  // extension, and "broken" leaves .bad unset.
  std::ofstream(dir.file("mime.types")) << "# a comment\n"
                                           "application/pdf\t\t\tpdf\n"
                                           "image/jpeg\t\tjpeg jpg\n"
                                           "text/x-own\t\tjpg own   # jpg is taken already\n"
                                           "application/x-empty\n"
                                           "broken\t\tbad\n";
  {
    RegKey key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, ".own", 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.Out(), nullptr),
              ERROR_SUCCESS);
    const char mine[] = "application/x-mine";
    // sizeof mine counts the terminating NUL, so the stored REG_SZ includes it.
    ASSERT_EQ(RegSetValueExA(key.get(), "Content Type", 0, REG_SZ, reinterpret_cast<const BYTE*>(mine), sizeof mine),
              ERROR_SUCCESS);
  }
  // 3 counts .pdf, .jpeg and .jpg only. Extensions that are already set are neither overwritten
  // nor counted.
  EXPECT_EQ(RegisterExtensionContentTypes(dir.file("mime.types")), 3);
  EXPECT_EQ(ContentType(".pdf"), "application/pdf");
  EXPECT_EQ(ContentType(".jpeg"), "image/jpeg");
  EXPECT_EQ(ContentType(".jpg"), "image/jpeg");
  EXPECT_EQ(ContentType(".own"), "application/x-mine");
  EXPECT_EQ(ContentType(".bad"), "<none>");
  // A list file that cannot be opened yields -1 rather than 0.
  EXPECT_EQ(RegisterExtensionContentTypes(dir.file("missing")), -1);
}

TEST(MimeTypes, TheSystemsListCoversCommonAttachments) {
  conversion_test::InstallRegistry registry{""};
  if (!std::ifstream(kSystemMimeTypesPath)) GTEST_SKIP() << "the media-types package comes from scripts/bootstrap.sh";
  // Called without a path, it is expected to register over 500 extensions from the system list
  // checked for above.
  EXPECT_GT(RegisterExtensionContentTypes(), 500);
  EXPECT_EQ(ContentType(".pdf"), "application/pdf");
  EXPECT_EQ(ContentType(".docx"), "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_EQ(ContentType(".txt"), "text/plain");
}

}  // namespace
}  // namespace mailmapi_test
