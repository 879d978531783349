// A private world in which the tests run arvolin-client as a person would: registry, system
// folder (MAPISVC.INF offering the pass-through test provider as "MSARV"), key file, data and
// runtime folders under a temporary folder, and the client started as a process of its own.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/win/wintypes.h"

namespace client_test {

struct Result {
  int status = -1;  // exit code; 128 + signal when killed
  std::string out, err;
  std::string all() const { return out + err; }
};

class ClientWorld : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs the client with the arguments; input is its standard input. extraFd, when given,
  // is open for reading as file descriptor 3 with that text.
  Result Run(const std::vector<std::string>& args, const std::string& input = "", const std::string* extraFd = nullptr,
             int timeoutSeconds = 60);
  // Any program of the build, in the client's environment.
  Result RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& input = "",
                    const std::string* extraFd = nullptr, int timeoutSeconds = 60);
  // A program started in the background; Finish waits for its end.
  struct Started {
    int pid = -1;
    std::string base;  // its .in, .out and .err files
  };
  Started Start(const std::string& program, const std::vector<std::string>& args, const std::string& input = "",
                const std::string* extraFd = nullptr);
  Result Finish(Started& started, int timeoutSeconds = 60);
  bool WaitForOutput(const Started& started, const std::string& text, int ms = 10000);
  // Runs a script given as lines through "-f".
  Result Script(const std::vector<std::string>& lines, const std::string& input = "", int timeoutSeconds = 60);

  // A machine-wide setting of the system (HKLM), as an administrator sets it.
  void Setting(const char* name, DWORD value);

  std::string File(const std::string& name) const { return dir_ + "/" + name; }
  std::string Read(const std::string& path) const;
  // Every file under the folder, concatenated (to search for a secret).
  std::string ReadTree(const std::string& folder) const;

  std::string dir_;
  std::map<std::string, std::string> env_;  // the client's environment besides the inherited one
};

std::string ClientProgram();
std::string SourceFile(const std::string& relative);
// A profile "Mail" with the pass-through service on the store file "store.pst" of the world.
std::vector<std::string> MailProfileLines(const std::string& storePath);

}  // namespace client_test
