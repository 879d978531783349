// The provider's trace: lines to an outside trace window, and the trace hooks that the
// wrapped MAPI calls go through.
//
// The trace window is the top-level window titled "ServerTrace". It is looked up once per
// process, by the first line short enough to send; a window started later receives nothing
// until the process starts again. Each line goes as WM_COPYDATA (dwData 1000, the text and its
// zero byte) with a time limit, so a hung receiver cannot hold up the provider. Lines never
// carry secrets: callers pass names and results, not values.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "platform/mapi/mapidefs.h"

// How lines reach a window: the platform's window functions, or a test's own.
struct TraceWindowChannel {
  HWND (*find)(LPCSTR className, LPCSTR windowName);
  LRESULT (*send)(HWND window, UINT msg, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeoutMs,
                  DWORD_PTR* result);
};

// One trace window as a process sees it.
class CTraceWindow {
 public:
  static constexpr const char* kWindowTitle = "ServerTrace";
  static constexpr const char* kPrefix = "ZEMTRA: ";
  static constexpr std::size_t kMaxLine = 250;    // prefix and text together stay below this
  static constexpr ULONG_PTR kCopyDataId = 1000;
  static constexpr UINT kSendTimeoutMs = 500;

  explicit CTraceWindow(TraceWindowChannel channel) : channel_(channel) {}

  // Sends "ZEMTRA: " + text; true when a window took it.
  bool Send(std::string_view text);
  // Whether the window has been looked up, and what was found.
  bool LookedUp() const;
  HWND Window() const;

 private:
  HWND Lookup();

  TraceWindowChannel channel_;
  std::atomic<HWND> window_{kNotLookedUp()};
  static HWND kNotLookedUp() { return reinterpret_cast<HWND>(~ULONG_PTR{0}); }
};

// The process's trace window over the platform's window functions.
void TraceToServerWindow(std::string_view text);

// ---- Trace hooks -------------------------------------------------------------------------
// Called on every wrapped MAPI call, so they must stay cheap; they write nothing.

// True when hr is 0.
inline bool TraceHr(const char* /*operation*/, HRESULT hr) { return hr == S_OK; }
inline void TraceStub(ULONG_PTR /*value*/) {}
inline void TracePropsStub(ULONG /*count*/, const SPropValue* /*props*/) {}
// The text is handed over and released here.
inline void TraceText(ULONG /*count*/, const SPropValue* /*props*/, std::string /*text*/) {}
// The text form of a restriction for a trace line: empty.
inline std::string TraceRestrictionText(const SRestriction* /*restriction*/) { return {}; }
// Called by the logon routine with the identity it logs on.
inline void TraceLogon(const char* /*identity*/) {}
