#include "queue/StoreHost.h"

#include "platform/ui/msgbox.h"
#include "queue/res/QueueStrings.h"

bool AskRetryOutOfDiskSpace() {
  std::string text = QueueString(IDS_OUT_OF_DISKSPACE);
  return MessageBoxA(nullptr, text.c_str(), "ZEMTRA Arvolin", MB_RETRYCANCEL | MB_ICONERROR | MB_SYSTEMMODAL) ==
         IDRETRY;
}
