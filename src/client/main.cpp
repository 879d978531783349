// arvolin-client: the mail client of the system on Linux (see Client.h and "help").
//
//   arvolin-client [-p PROFILE] [--client-version A.B.C.D] [COMMAND ARGS... [\; COMMAND ...]]
//   arvolin-client [-p PROFILE] -f SCRIPT
//   arvolin-client                       commands from standard input
//   arvolin-client --version | --help
//
// Dialogs and message boxes that a command shows are answered from the same script or, on a
// terminal, by the person (text_host.h). A script stops at its first failure; the exit code is
// 0 when every command succeeded, 1 when one failed, 2 for a wrong command line (an unknown
// option or command, a command without the words it needs).
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <memory>

#include "client/Client.h"
#include "client/Words.h"
#include "platform/com/apartment.h"
#include "platform/ui/terminal_text.h"
#include "platform/ui/text_host.h"
#include "settings/Settings.h"

namespace {

std::atomic<bool> g_interrupted{false};

pthread_t g_mainThread;

// Ctrl-C may land on any of the program's threads; the main thread is woken from a call that
// blocks (a question to the queue program waiting for a server) so that it ends the wait at once.
void OnInterrupt(int) {
  g_interrupted.store(true);
  if (!pthread_equal(pthread_self(), g_mainThread)) pthread_kill(g_mainThread, SIGUSR2);
}
void OnWake(int) {}
// Whether a command saw the interrupt (and so ended what it was doing by it).
std::atomic<bool> g_interruptSeen{false};

// The usage: asked for, on standard output; after a wrong command line (why), on standard error.
int Usage(const char* why) {
  std::ostream& out = why ? std::cerr : std::cout;
  if (why) out << "arvolin-client: " << TerminalSafe(why) << "\n";
  out << "usage: arvolin-client [-p PROFILE] [--client-version A.B.C.D] [-f SCRIPT | COMMAND ARGS... [\\; COMMAND "
         "...]]\n       arvolin-client --version | --help\n\n"
      << client::Client::Usage();
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string script, profile, version;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!words.empty()) {
      words.push_back(arg);
    } else if (arg == "-h" || arg == "--help") {
      Usage(nullptr);
      return 0;
    } else if (arg == "--version") {
      std::cout << "arvolin-client " << kProductVersion << "\n";
      return 0;
    } else if (arg == "-f" || arg == "-p" || arg == "--profile" || arg == "--client-version") {
      if (i + 1 >= argc) return Usage((arg + " needs a value").c_str());
      (arg == "-f" ? script : arg == "--client-version" ? version : profile) = argv[++i];
    } else if (arg.size() > 1 && arg[0] == '-') {
      return Usage(("unknown option " + arg).c_str());
    } else {
      words.push_back(arg);
    }
  }
  if (!script.empty() && !words.empty()) return Usage("commands come from a script or from the arguments, not both");

  // A first Ctrl-C ends a wait (watch, trace, wait-idle); a second ends the program.
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sa.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &sa, nullptr);
  g_mainThread = pthread_self();
  struct sigaction wake {};
  wake.sa_handler = OnWake;  // without SA_RESTART: the blocked call returns
  sigaction(SIGUSR2, &wake, nullptr);

  std::ifstream file;
  std::shared_ptr<TextUiHost> host;
  std::unique_ptr<TextUiHost> stdinReader;  // secrets from standard input beside a script file
  if (!script.empty()) {
    file.open(script);
    if (!file) {
      std::cerr << "arvolin-client: cannot read " << script << "\n";
      return 2;
    }
    host = std::make_shared<TextUiHost>(file, std::cout);
    stdinReader = std::make_unique<TextUiHost>(0, std::cerr);
  } else {
    host = std::make_shared<TextUiHost>(0, std::cout);
  }
  TextUiHost* secrets = stdinReader ? stdinReader.get() : host.get();
  ScopedUiHost installed(host);
  CoInitialize(nullptr);

  client::Output out(std::cout, std::cerr, isatty(STDERR_FILENO) == 1);
  int status = 0;
  {
    std::unique_ptr<client::Client> c;
    try {
      c = std::make_unique<client::Client>(
          out, [secrets](const std::string& prompt) { return secrets->ReadProgramLine(prompt, true, false); },
          [] {
            const bool interrupted = g_interrupted.load();
            if (interrupted) g_interruptSeen.store(true);
            return interrupted;
          });
    } catch (const client::ClientError& e) {
      out.Error(e.what());
      return 1;
    }
    if (!profile.empty()) c->SetProfile(profile);
    if (!version.empty()) c->SetClientVersion(version);
    bool interactive = host->Interactive();
    // One command; false when the program should end. A dialog or box whose answers the
    // script did not hold fails the command with it: the rest is not run.
    auto run = [&](const std::vector<std::string>& command) {
      // A Ctrl-C at the prompt belongs to the line, not to the next command. In a script, one
      // that came during a command that did not see it (it does not wait, or it had just ended)
      // ends the script after that command, rather than being dropped while the next command
      // waits out its full time.
      if (interactive) g_interrupted.store(false);
      g_interruptSeen.store(false);
      sigaction(SIGINT, &sa, nullptr);
      bool go = true;
      try {
        go = c->Run(command);
      } catch (const client::UsageError& e) {
        out.Error(command[0] + ": " + e.what());
        status = 2;
      } catch (const client::ClientError& e) {
        out.Error(command[0] + ": " + e.what());
        status = 1;
      }
      if (g_interrupted.exchange(false) && !g_interruptSeen.load() && !interactive && status == 0) {
        out.Error("interrupted after " + command[0] + "; the commands after it are not run");
        status = 1;
      }
      if (host->Failed() && status == 0) status = 1;
      return go && (status == 0 || interactive);
    };
    if (!words.empty()) {
      std::vector<std::string> command;
      for (size_t i = 0; i <= words.size(); ++i) {
        if (i == words.size() || words[i] == ";") {
          if (!command.empty() && (!run(command) || status != 0)) break;
          command.clear();
        } else {
          command.push_back(words[i]);
        }
      }
    } else {
      bool more = true;
      while (more) {
        std::optional<std::string> line = host->ReadProgramLine("arvolin> ");
        if (!line) break;
        size_t first = line->find_first_not_of(" \t");
        if (first == std::string::npos || (*line)[first] == '#') continue;
        std::string error;
        auto commands = client::SplitCommands(*line, &error);
        if (!commands) {
          out.Error(error);
          if (interactive) continue;
          status = 2;
          break;
        }
        for (const auto& command : *commands)
          if (!(more = run(command))) break;
      }
      if (host->Failed() && status == 0) status = 1;
    }
    try {
      c->Close();
    } catch (const client::ClientError& e) {
      out.Error(e.what());
      status = 1;
    }
  }
  CoUninitialize();
  return status;
}
