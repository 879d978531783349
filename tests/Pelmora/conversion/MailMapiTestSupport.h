// Fixtures of the message conversion tests: the Kolab fixture's store, field table and
// address book, messages imported from and exported to Internet text, and Python's email
// package as an independent reader of what the export writes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Pelmora/base/StoreProps.h"
#include "Pelmora/conversion/ItemProps.h"
#include "Pelmora/conversion/MailMAPI.h"
#include "Pelmora/conversion/PropertySets.h"
#include "Pelmora/conversion/KolabTestSupport.h"
#include "mail/Message.h"
#include "platform/mapi/mapiguid.h"
#include "platform/outlook/converter.h"

namespace mailmapi_test {

using conversion_test::Stored;
using conversion_test::TempDir;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string Fixture(const std::string& name) {
  // Appended in place: gcc 12 takes the chain of temporaries for a write past the first one.
  std::string path = ARVOLIN_SOURCE_DIR;
  path += "/tests/Pelmora/conversion/fixtures/";
  path += name;
  return ReadFile(path);
}

// Line ends as mail wants them.
inline std::string Crlf(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

// What a program printed on its standard output, and its exit status.
inline std::string RunCommand(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int rc = ::pclose(pipe);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// The system's own import and export, as where the platform has no MIME converter; a test of
// the converter's road asks for it (WithConverter).
class MailFixture : public kolab_test::KolabFixture {
 protected:
  MailFixture() { RevokeConverterSession(); }
  ~MailFixture() override { RegisterConverterSession(); }
  void WithConverter() { RegisterConverterSession(); }

  // A message imported from text into the folder and saved; the import's result in *hr.
  IMessagePtr Import(const std::string& text, const std::string& containerClass = "IPF.Note",
                     HRESULT* hr = nullptr) {
    mail::Message parsed;
    parsed.parseFrom(text);
    IMessagePtr m = NewItem(nullptr);
    CMailMAPI converter(table.get());
    HRESULT result = converter.ImportMimeMessage(m, book.get(), parsed, containerClass, text);
    if (hr) {
      *hr = result;
    } else {
      EXPECT_EQ(result, S_OK);
    }
    if (SUCCEEDED(result)) {
      EXPECT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    }
    return m;
  }

  // A message imported as a fetched one is: its text in a sealed memory file, mapped and parsed
  // where it lies, the converter told of the file. *held (when asked) counts the descriptors of
  // that file the message holds once the import returned and the caller's own is closed: parts
  // the store reads from the file rather than a copy.
  IMessagePtr ImportFromFile(const std::string& text, int* held = nullptr) {
    const int before = Descriptors("/memfd:imported-text");
    const int fd = ::memfd_create("imported-text", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    EXPECT_EQ(::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL), 0);
    void* mapped = ::mmap(nullptr, text.size(), PROT_READ, MAP_SHARED, fd, 0);
    EXPECT_NE(mapped, MAP_FAILED);
    const std::string_view view(static_cast<const char*>(mapped), text.size());
    IMessagePtr m = NewItem(nullptr);
    {
      mail::Message parsed;
      parsed.parseInPlace(view);
      CMailMAPI converter(table.get());
      converter.TextInFile(fd);
      EXPECT_EQ(converter.ImportMimeMessage(m, book.get(), parsed, "IPF.Note", view), S_OK);
    }
    ::munmap(mapped, text.size());
    ::close(fd);
    if (held) *held = Descriptors("/memfd:imported-text") - before;
    EXPECT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    return m;
  }
  // This process's open files whose names start so.
  static int Descriptors(const std::string& prefix) {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
      if (!error && target.rfind(prefix, 0) == 0) ++n;
    }
    return n;
  }

  // The message as MIME text; attachTnef as the caller of the export sets it.
  std::string Export(const IMessagePtr& m, LONG attachTnef = 1, BOOL forSending = FALSE, HRESULT* hr = nullptr) {
    CMailMAPI converter(table.get());
    converter.attachTnef = attachTnef;
    mail::Message out;
    HRESULT result = converter.ExportMessage(m, book.get(), out, forSending);
    if (hr) {
      *hr = result;
    } else {
      EXPECT_EQ(result, S_OK);
    }
    mimepp::String text;
    out.serializeTo(text);
    return text;
  }

  // Python's email package on a message text: runs the script with the message parsed as
  // "msg" (policy default) and returns what it printed.
  std::string Python(const std::string& text, const std::string& script) {
    TempDir work;
    std::ofstream(work.file("msg.eml"), std::ios::binary) << text;
    std::ofstream(work.file("read.py")) << "import email, email.policy, sys\n"
                                           "msg = email.message_from_binary_file(open(sys.argv[1], 'rb'), "
                                           "policy=email.policy.default)\n"
                                        << script;
    int status = 0;
    std::string out = RunCommand("python3 " + work.file("read.py") + " " + work.file("msg.eml") + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    return out;
  }

  // The recipient rows as "type|name|address|addrtype" lines.
  std::string Recipients(const IMessagePtr& m) {
    std::string out;
    auto rows = m.rawGetRecipients();
    for (int i = 0; i < rows->GetSize(); ++i) {
      const CAttendeeInfo& r = *rows->GetAt(i);
      out += std::to_string(r.recipientType) + "|" + r.displayName + "|" + r.address + "|" + r.addressType + "\n";
    }
    return out;
  }

  // The attachments as "method|long file name (UTF-8)|mime tag|size of data" lines.
  std::string Attachments(const IMessagePtr& m) {
    std::string out;
    ComPtr<IMAPITable> t;
    EXPECT_EQ(m->GetAttachmentTable(0, t.Out()), S_OK);
    CMapiRowSet rows(QueryAllRows(t.get(), {PR_ATTACH_NUM}));
    for (ULONG i = 0; i < rows.Count(); ++i) {
      ComPtr<IAttach> a;
      EXPECT_EQ(m->OpenAttach(static_cast<ULONG>(rows.rows->aRow[i].lpProps[0].Value.l), nullptr, 0, a.Out()), S_OK);
      std::string data = Stored(a.get(), PR_ATTACH_DATA_BIN);
      out += Stored(a.get(), PR_ATTACH_METHOD) + "|" + ReadItemText(a.get(), PR_ATTACH_LONG_FILENAME_W) + "|" +
             Stored(a.get(), PR_ATTACH_MIME_TAG) + "|" + std::to_string(data == "<none>" ? 0 : data.size() / 2) + "\n";
    }
    return out;
  }

  // An attachment's object.
  ComPtr<IAttach> Attachment(const IMessagePtr& m, ULONG n) {
    ComPtr<IAttach> a;
    EXPECT_EQ(m->OpenAttach(n, nullptr, MAPI_BEST_ACCESS, a.Out()), S_OK);
    return a;
  }
  // The message embedded in an attachment.
  IMessagePtr Embedded(const IMessagePtr& m, ULONG n) {
    IMessagePtr inner;
    ComPtr<IAttach> a = Attachment(m, n);
    if (a) {
      EXPECT_EQ(a->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, reinterpret_cast<LPUNKNOWN*>(inner.Out())),
                S_OK);
    }
    return inner;
  }

  std::string Text(const IMessagePtr& m, ULONG tag) { return ReadItemText(m.GetMapiProp(), CHANGE_PROP_TYPE(tag, PT_UNICODE)); }
  ULONG Keywords() { return store.GetIDFromName(&PS_PUBLIC_STRINGS, u"Keywords", PT_MV_STRING8, MAPI_CREATE); }
};

}  // namespace mailmapi_test
