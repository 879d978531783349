// A message that an independent client (Python's imaplib) put on Cyrus, fetched back through
// the queue program in process, imports as the same text does.
#include "MailMapiTestSupport.h"

#include <chrono>
#include <thread>

#include "platform/com/bstr.h"
#include "platform/com/taskmem.h"
#include "queue/app/CIMAPQueueApp.h"
#include "servers/cyrus/CyrusServer.h"

namespace mailmapi_test {
namespace {

class CyrusImportTest : public MailFixture {};

TEST_F(CyrusImportTest, AMessageAppendedByAnotherClientImportsTheSame) {
  ARVOLIN_REQUIRE_CYRUS(server);
  auto account = server.addUser("mailmapi");
  std::string text = Crlf(Fixture("shapes.eml"));
  std::ofstream(dir.file("shapes.eml"), std::ios::binary) << text;
  int status = -1;
  // Appends the fixture as raw bytes through Python's imaplib on port 143, so the message on the
  // server was written by a client other than this code. The password is single-quoted for the
  // shell, and stderr is joined to the output shown on failure.
  std::string appended = RunCommand("python3 -c \"import imaplib, sys\n"
                             "c = imaplib.IMAP4(sys.argv[1], 143)\n"
                             "c.login(sys.argv[2], sys.argv[3])\n"
                             "print(c.append('INBOX', None, None, open(sys.argv[4], 'rb').read())[0])\n"
                             "c.logout()\" " +
                                 server.address() + " " + account.user + " '" + account.password + "' " +
                                 dir.file("shapes.eml") + " 2>&1",
                             &status);
  ASSERT_EQ(status, 0) << appended;

  setenv("ARVOLIN_LANGID", "1033", 1);
  ComPtr<CIMAPQueueApp> app = CIMAPQueueApp::Create();
  Bstr host(Bstr::FromAnsi(server.address())), user(Bstr::FromAnsi(account.user)),
      password(Bstr::FromAnsi(account.password)), id(u"C:\\mailmapi.pst"), file(Bstr::FromAnsi(dir.file("queue.dat")));
  ComPtr<IIMAPQueue> queue;
  ASSERT_EQ(app->Logon(host, user, password, MakeLogonFlags(DX_SECURITY_NONE, false, DX_AUTH_LOGON), id, file, host, 0,
                       user, password, nullptr, queue.Out()),
            S_OK);
  // Asks the queue to sync INBOX; the message arrives later through Pop.
  ASSERT_EQ(queue->SyncInFolder("INBOX", 0, -1, VARIANT_TRUE, "FE"), S_OK);

  std::string fetched;
  // Polls at most 600 times, sleeping 50 ms whenever nothing is queued, which gives about 30
  // seconds of idle waiting. Other output codes are taken and the loop goes on.
  for (int polls = 0; polls < 600 && fetched.empty(); ++polls) {
    QueueOutCommand code = DX_OUT_NOTHING;
    char *entry = nullptr, *folder = nullptr, *misc = nullptr, *body = nullptr, *val = nullptr;
    int uid = 0;
    ASSERT_EQ(queue->Pop(0, &code, &entry, &folder, &uid, &misc, &body, &val), S_OK);
    // Both message codes are taken, with body read as the message text; outputs without a body are
    // passed over.
    if ((code == DX_OUT_MESSAGE || code == DX_OUT_MESSAGE_BY_FILE) && body) fetched = body;
    // Every string Pop returned is freed, including those of skipped outputs; CoTaskMemFree
    // accepts null.
    for (char* p : {entry, folder, misc, body, val}) CoTaskMemFree(p);
    if (code == DX_OUT_GENERAL_ERROR) ADD_FAILURE() << "the queue reported an error";
    if (code == DX_OUT_NOTHING) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Shut down before the assertion, so the app is shut down even when nothing was fetched.
  app->Shutdown();
  ASSERT_FALSE(fetched.empty());

  // The original text and the fetched text are imported the same way. Stored renders each value as
  // text, so types and missing properties compare too.
  IMessagePtr direct = Import(text);
  IMessagePtr viaServer = Import(fetched);
  for (ULONG tag : {PR_SUBJECT_W, PR_SENDER_NAME_W, PR_SENDER_EMAIL_ADDRESS, PR_INTERNET_CPID, PR_BODY,
                    PR_MESSAGE_DELIVERY_TIME, PR_CLIENT_SUBMIT_TIME})
    EXPECT_EQ(Stored(viaServer.GetMapiProp(), tag), Stored(direct.GetMapiProp(), tag)) << std::hex << tag;
  EXPECT_EQ(viaServer.GetHtml(), direct.GetHtml());
  EXPECT_EQ(Recipients(viaServer), Recipients(direct));
  EXPECT_EQ(Attachments(viaServer), Attachments(direct));
  // Attachment 2 is an embedded message whose Cyrillic subject must survive the server round trip.
  EXPECT_EQ(Text(Embedded(viaServer, 2), PR_SUBJECT), "Привет");
  EXPECT_EQ(Attachments(Embedded(viaServer, 2)), Attachments(Embedded(direct, 2)));
}

}  // namespace
}  // namespace mailmapi_test
