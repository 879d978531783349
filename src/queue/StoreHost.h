// What the queue store asks of its surroundings: the user's answer when the disk is full.
#pragma once

// Shows the system-modal "out of disk space" box (Retry/Cancel with Cancel as the default,
// caption "ZEMTRA Arvolin") through the UI host; true when the user chose Retry.
bool AskRetryOutOfDiskSpace();
