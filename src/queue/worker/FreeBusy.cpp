// The free/busy trigger: after a calendar folder changed, the server's free/busy service is
// asked to rebuild the folder's list (an HTTPS GET on the IMAP server's host).
#include "platform/net/FreeBusyTrigger.h"
#include "queue/CDXMMapstore.h"
#include "queue/commands/CKSetFolderPropCmd.h"
#include "queue/contract/ServerAddress.h"
#include "queue/worker/QueueWorker.h"
#include "settings/Settings.h"

int QueueWorker::TriggerFreeBusy(const std::string& path) {
  arvolin::net::FreeBusyServer server;
  // The web service is on the IMAP server's host, whatever port IMAP has.
  server.host = ServerEndpoint(ServerName(0), 0).host;
  server.user = UserName(0);
  server.password = Password(0);
  server.ignoreCertErrors = ReadRegistryFlag(settings::kIgnoreCertErrors);
  // The certificate mode is read and written on the worker's thread only.
  return arvolin::net::SendFreeBusyTrigger(server, path, certificateMode_);
}

int CKSetFolderPropCmd::GenerateIncident() {
  {
    // The same trigger two places further down makes this one redundant.
    CDXMMapstore& store = Store();
    StoreLock lock(store.Lock());
    CDXlist in = store.InQueue();
    if (in.Count() > 3) {
      CDXlist later = in.GetList(2);
      if (later.Count() > 2 && later.GetData(0).Length() == 4 && later.GetData(0).AsInt() == DX_IN_SET_FOLDER_PROP &&
          later.GetData(2).Length() == 4 && later.GetData(2).AsInt() == DX_FP_GENERATE_INCIDENT &&
          later.GetData(1).AsString() == queuedFolderName_)
        return 0;
    }
  }
  char delimiter = worker_->HierarchyDelimiter(false);
  std::optional<std::string> path =
      arvolin::net::BuildFreeBusyTriggerPath(folderName_, std::string(1, delimiter), worker_->UserName(0));
  // A name that would point elsewhere on the server is never sent.
  if (path) worker_->TriggerFreeBusy(*path);
  return 0;
}
