// The shared Cyrus instance for a benchmark program: null when there is none to use, with the
// program's exit code set (0 when the machine cannot run Cyrus at all, 1 when it failed to start).
#pragma once

#include "servers/cyrus/CyrusServer.h"

#include <cstdio>
#include <string>

inline arvolin::testing::CyrusServer* BenchCyrus(int* exitCode) {
  using arvolin::testing::CyrusServer;
  std::string why;
  if (!CyrusServer::available(&why)) {
    std::fprintf(stderr, "skipped: %s\n", why.c_str());
    *exitCode = 0;
    return nullptr;
  }
  CyrusServer& cyrus = CyrusServer::shared();
  if (!cyrus.running()) {
    std::fprintf(stderr, "Cyrus did not start: %s\n", cyrus.startError().c_str());
    *exitCode = 1;
    return nullptr;
  }
  return &cyrus;
}
