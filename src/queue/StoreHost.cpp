#include "queue/StoreHost.h"

#include "platform/ui/msgbox.h"
#include "queue/res/QueueStrings.h"

bool AskRetryOutOfDiskSpace() {
  std::string text = QueueString(IDS_OUT_OF_DISKSPACE);
  // Cancel is the default: a host with nobody at the screen answers it, so that a full disk
  // fails the operation instead of retrying for ever under the store lock.
  return MessageBoxA(nullptr, text.c_str(), "ZEMTRA Arvolin",
                     MB_RETRYCANCEL | MB_DEFBUTTON2 | MB_ICONERROR | MB_SYSTEMMODAL) == IDRETRY;
}
