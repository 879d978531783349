// Top-level windows that other processes send WM_COPYDATA to, such as the trace window titled
// "ServerTrace". Nothing is drawn: a window is a Unix socket of mode 0600 named after its
// title in the user's runtime folder ($XDG_RUNTIME_DIR, else /tmp/arvolin-<uid>, made 0700).
// Only processes of the owning user can reach it: both ends check the peer's user. The
// folder's path may be of any length (a socket address holds only 108 bytes).
#pragma once

#include "platform/win/wintypes.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

constexpr UINT WM_COPYDATA = 0x004A;

constexpr UINT SMTO_NORMAL = 0x0000;
constexpr UINT SMTO_BLOCK = 0x0001;
constexpr UINT SMTO_ABORTIFHUNG = 0x0002;

struct COPYDATASTRUCT {
  ULONG_PTR dwData;
  DWORD cbData;
  PVOID lpData;
};
using PCOPYDATASTRUCT = COPYDATASTRUCT*;

// The window with this title (className must be null): null, with ERROR_FILE_NOT_FOUND,
// when no socket of that name exists, when it is not a socket of this user of mode 0600, or
// when the runtime folder is not this user's alone. A window found stays a valid handle for
// the life of the process, whether or not its owner is still there.
HWND FindWindowA(LPCSTR className, LPCSTR windowName);

// Sends msg to the window and waits at most timeoutMs for its answer. Only WM_COPYDATA is
// carried: lParam points to a COPYDATASTRUCT whose cbData bytes at lpData and dwData reach
// the owner (at most 1 MiB). Non-zero when the owner answered (its answer in *result); 0 when
// it did not, with ERROR_TIMEOUT when the time ran out, ERROR_INVALID_HANDLE when the window
// is gone, ERROR_NOT_SUPPORTED for other messages.
LRESULT SendMessageTimeoutA(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeoutMs,
                            DWORD_PTR* result);

// The owner's side: holds the window of a title and hands each WM_COPYDATA it receives to the
// handler, on a thread of its own, one message at a time; the handler's answer goes back to
// the sender. data holds the bytes as sent (a text sent with its terminator keeps it).
class CopyDataWindow {
 public:
  using Handler = std::function<LRESULT(ULONG_PTR dwData, std::string_view data)>;

  // Null, with *error, when another living process of this user already owns the title or
  // the socket cannot be made. A socket left by an owner that died is replaced.
  static std::unique_ptr<CopyDataWindow> Create(const std::string& title, Handler handler,
                                                std::string* error = nullptr);
  ~CopyDataWindow();
  CopyDataWindow(const CopyDataWindow&) = delete;
  CopyDataWindow& operator=(const CopyDataWindow&) = delete;

  const std::string& SocketPath() const { return path_; }

 private:
  CopyDataWindow(std::string path, int listenFd, int stopFd, Handler handler);
  void Run();
  void Serve(int fd);

  std::string path_;
  int listenFd_;
  int stopFd_;
  unsigned long inode_ = 0;
  unsigned long device_ = 0;
  Handler handler_;
  struct ThreadHolder;
  std::unique_ptr<ThreadHolder> thread_;
};

// The socket path of a window title (characters other than letters, digits, '.', '-' and '_'
// become '_'); empty when there is no usable runtime folder.
std::string WindowSocketPath(std::string_view title);
