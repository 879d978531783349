// What the IMAPQueue object needs of its store's worker: the two calls that act at once
// instead of queueing. The worker implements it; tests give their own.
#pragma once

#include "queue/contract/DravixLib.h"

#include <string>

class QueueWorkerLink {
 public:
  virtual ~QueueWorkerLink() = default;
  // Replaces the IMAP settings at once (SetCredentials with type 0); queues nothing.
  virtual void SetImapCredentials(const char* server, const char* user, const char* password, int logonFlags) = 0;
  // Sends one message now through the store's SMTP settings; errorText gets the send's error
  // text (empty when none).
  virtual QueueSmtpError SendSmtp(const char* from, const char* toList, const char* message, std::string& errorText) = 0;

  // The synchronous folder operations, each on an IMAP connection of its own: S_FALSE when it
  // could not connect or log in (with "error" as the answer text), S_OK otherwise.
  virtual HRESULT SubscribeDirect(const char* /*folder*/, bool /*subscribe*/) { return E_NOTIMPL; }
  virtual HRESULT SetAclDirect(const char* /*folder*/, const char* /*user*/, const char* /*rights*/, bool /*remove*/) {
    return E_NOTIMPL;
  }
  virtual HRESULT GetAclDirect(const char* /*folder*/, std::string& /*acls*/) { return E_NOTIMPL; }
  // The FolderList document, hierarchical or flat; quick leaves out the folder configuration
  // messages.
  virtual HRESULT GetFolderStatusDirect(bool /*hierarchical*/, bool /*quick*/, std::string& /*status*/) {
    return E_NOTIMPL;
  }
};
