// The process's trace window, in a file of its own: it is the only part of the trace that
// needs the platform's window functions.
#include "Pelmora/base/Trace.h"
#include "platform/win/window.h"

void TraceToServerWindow(std::string_view text) {
  static CTraceWindow window(TraceWindowChannel{&FindWindowA, &SendMessageTimeoutA});
  window.Send(text);
}
