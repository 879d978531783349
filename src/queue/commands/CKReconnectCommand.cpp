/*
 * Hands the reconnection to the worker, whose result becomes the command's result.
 */
#include "queue/commands/CKReconnectCommand.h"

#include "queue/worker/QueueWorker.h"

int CKReconnectCommand::Execute() { return worker_->Reconnect(); }
