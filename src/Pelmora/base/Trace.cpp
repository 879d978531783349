/*
 * Sends trace lines to one window through the channel's find and send functions, caching the
 * window handle in an atomic whose sentinel means not looked up yet; a lookup that finds nothing
 * caches null, so the search never runs again.
 */
#include "Pelmora/base/Trace.h"

#include "platform/win/window.h"

HWND CTraceWindow::Lookup() {
  HWND window = window_.load(std::memory_order_acquire);
  if (window != kNotLookedUp()) return window;
  // Every caller finds the same window, so a second concurrent lookup stores the same answer.
  HWND found = channel_.find ? channel_.find(nullptr, kWindowTitle) : nullptr;
  window_.compare_exchange_strong(window, found, std::memory_order_acq_rel);
  return window_.load(std::memory_order_acquire);
}

bool CTraceWindow::Send(std::string_view text) {
  std::string line(kPrefix);
  line.append(text);
  if (line.size() >= kMaxLine) return false;
  HWND window = Lookup();
  if (!window || !channel_.send) return false;
  // The size counts the zero byte that std::string keeps after its text.
  COPYDATASTRUCT data{kCopyDataId, static_cast<DWORD>(line.size() + 1), line.data()};
  DWORD_PTR answer = 0;
  return channel_.send(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG, kSendTimeoutMs,
                       &answer) != 0;
}

bool CTraceWindow::LookedUp() const { return window_.load(std::memory_order_acquire) != kNotLookedUp(); }

HWND CTraceWindow::Window() const {
  HWND window = window_.load(std::memory_order_acquire);
  return window == kNotLookedUp() ? nullptr : window;
}
