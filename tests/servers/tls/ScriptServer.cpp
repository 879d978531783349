/*
 * Starts and stops the Python test servers, picks their loopback addresses and temporary folders,
 * and parses the records they write. ScriptServer::start forks and execs the script with its
 * output piped back, then reads until a complete READY <port> line arrives. startOnPort wraps
 * start so that root tries a standard port first. readRecord splits record lines into
 * percent-encoded fields, which get, all and list decode on demand.
 */
#include "servers/tls/ScriptServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace arvolin::testing {

std::string loopbackAddressForProcess(int instance) {
  // The pid and the instance, held in the low two bits, are spread over the last three octets.
  // Example: pid 1000 and instance 1 give v 4001, z 1 + 4001 % 254 = 192, y 4001 / 254 % 256 = 15
  // and x 210, so the address is 127.210.15.192.
  unsigned v = static_cast<unsigned>(getpid()) * 4u + static_cast<unsigned>(instance & 3);
  unsigned z = 1 + v % 254;
  unsigned y = (v / 254) % 256;
  unsigned x = 210 + (v / (254 * 256)) % 44;
  return "127." + std::to_string(x) + "." + std::to_string(y) + "." + std::to_string(z);
}

TempFolder::TempFolder(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp rewrites the X's in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data())) path_ = buffer.data();
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool ScriptServer::start(const std::vector<std::string>& argv, std::string* error) {
  stop();
  // execv takes char* pointers, so the strings are copied into a vector that lives as long as args
  // is used.
  std::vector<std::string> owned = argv;
  std::vector<char*> args;
  for (auto& a : owned) args.push_back(a.data());
  args.push_back(nullptr);

  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the exec'd script. The dup2 copies below don't carry the
  // flag, so only stdout and stderr reach the script.
  if (pipe2(out, O_CLOEXEC) != 0) {
    if (error) *error = "pipe failed";
    return false;
  }
  pid_t parent = getpid();
  pid_t child = fork();
  if (child < 0) {
    close(out[0]);
    close(out[1]);
    if (error) *error = "fork failed";
    return false;
  }
  if (child == 0) {
    // The child gets SIGTERM when the parent dies. The getppid check catches a parent that died
    // before prctl took effect.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    execv(args[0], args.data());
    _exit(127);
  }
  // Closing the parent's write end lets read return 0 once the child exits, instead of blocking
  // until the deadline.
  close(out[1]);
  pid_ = child;

  // Read until the READY line, the child's end, or the deadline.
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool ready = false;
  while (!ready) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    // An interrupted poll or read retries with the time still left, not with a fresh 20 s.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[1024];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    size_t at = text.find("READY ");
    // The port is parsed only after a newline follows READY, so a number split across two reads
    // isn't cut short. A port of 0 leaves ready false, and reading goes on.
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
      port_ = std::atoi(text.c_str() + at + 6);
      ready = port_ > 0;
    }
  }
  close(out[0]);
  if (!ready) {
    stop();
    if (error) *error = "server did not start: " + text;
    return false;
  }
  return true;
}

bool ScriptServer::startOnPort(const std::vector<std::string>& argv, int standardPort,
                               std::string* error) {
  // Only root tries the standard port, and its error is dropped, so any failure there falls back
  // to --port 0.
  if (geteuid() == 0) {
    auto standard = argv;
    standard.insert(standard.end(), {"--port", std::to_string(standardPort)});
    if (start(standard, nullptr)) return true;
  }
  auto free = argv;
  free.insert(free.end(), {"--port", "0"});
  return start(free, error);
}

void ScriptServer::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    // The loop ends once the child is reaped, or when waitpid fails for a reason other than EINTR.
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    usleep(10000);
  }
  // Resetting pid_ makes a second stop(), such as the destructor's, do nothing.
  pid_ = -1;
  port_ = 0;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A % needs two hex digits after it, or it is copied as it stands: "a%4" stays "a%4", while
    // "%41" becomes the single byte 0x41.
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    // Empty parts are kept: "a,,b" gives three parts, and an empty string gives one empty part.
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

std::string RecordedEvent::get(const std::string& field) const {
  for (const auto& [name, value] : fields)
    if (name == field) return percentDecode(value);
  return "";
}

std::vector<std::string> RecordedEvent::all(const std::string& field) const {
  std::vector<std::string> values;
  for (const auto& [name, value] : fields)
    if (name == field) values.push_back(percentDecode(value));
  return values;
}

std::vector<std::string> RecordedEvent::list(const std::string& field) const {
  std::vector<std::string> items;
  for (const auto& [name, value] : fields) {
    if (name != field) continue;
    // Only the first field with this name is read, and an empty value yields no items rather than
    // one empty item.
    if (value.empty()) return items;
    // Items were percent-encoded one by one, so a literal "," only separates them.
    for (auto& part : split(value, ',')) items.push_back(percentDecode(part));
    return items;
  }
  return items;
}

std::vector<RecordedEvent> readRecord(const std::string& file) {
  std::vector<RecordedEvent> events;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto parts = split(line, '\t');
    RecordedEvent e;
    // split always returns at least one part, so parts[0] exists for every non-empty line.
    e.name = parts[0];
    for (size_t i = 1; i < parts.size(); ++i) {
      size_t eq = parts[i].find('=');
      // A part without '=' is dropped. A value may itself hold '=', since only the first one
      // splits.
      if (eq == std::string::npos) continue;
      e.fields.emplace_back(parts[i].substr(0, eq), parts[i].substr(eq + 1));
    }
    events.push_back(std::move(e));
  }
  return events;
}

std::string readFileBytes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool TestCertificates::make(const std::string& host, std::string* error) {
  if (folder().empty()) {
    if (error) *error = "mkdtemp failed";
    return false;
  }
  // Each argument is wrapped in single quotes for the shell, and all output goes to make.log so
  // that a failure can report it.
  std::string command = "bash '" ARVOLIN_SOURCE_DIR "/tests/servers/tls/make_certs.sh' '" +
                        folder() + "' '" + host + "' >'" + folder() + "/make.log' 2>&1";
  if (std::system(command.c_str()) != 0) {
    if (error) *error = "make_certs.sh failed: " + readFileBytes(folder() + "/make.log");
    return false;
  }
  return true;
}

}  // namespace arvolin::testing
