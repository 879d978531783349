// The mail client with the system's own provider: ClientWorld plus the Cyrus fixture, a private
// bus on which dravix is registered for activation, and the provider entered into the system
// folder's MAPISVC.INF by its own merge, as its installer does. Skips where Cyrus cannot run.
#pragma once

#include <cstdlib>
#include <fstream>
#include <memory>

#include "ClientWorld.h"
#include "platform/win/library.h"
#include "queue/app/PrivateBus.h"
#include "servers/cyrus/CyrusServer.h"

namespace client_test {

class ProviderWorld : public ClientWorld {
 protected:
  void SetUp() override {
    std::string why;
    if (!arvolin::testing::CyrusServer::available(&why)) GTEST_SKIP() << why;
    cyrus_ = &arvolin::testing::CyrusServer::shared();
    ASSERT_TRUE(cyrus_->running()) << cyrus_->startError();
    ::setenv("SSL_CERT_FILE", cyrus_->caFile().c_str(), 1);  // for dravix, which the bus starts
    bus_ = std::make_unique<arvolin::testing::PrivateBus>();
    ASSERT_TRUE(bus_->ok()) << bus_->error();
    ClientWorld::SetUp();
    env_["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
    env_["ARVOLIN_LANGID"] = "0x0409";
    ASSERT_EQ(RunProgram(ARVOLIN_BINARY_DIR "/src/queue/dravix", {"-RegServer"}).status, 0);
    std::ofstream(File("system/MAPISVC.INF"), std::ios::binary | std::ios::trunc) << "[Services]\r\n";
    ::setenv("ARVOLIN_SYSTEM_DIR", env_["ARVOLIN_SYSTEM_DIR"].c_str(), 1);
    auto provider = SharedLibrary::Load(FindPluginFile("PELMORA.DLL"), nullptr);
    ASSERT_TRUE(provider);
    ASSERT_EQ(provider->Function<LONG()>("DllMergeInf")(), 0);
    ::unsetenv("ARVOLIN_SYSTEM_DIR");
  }
  void TearDown() override {
    if (!bus_) return;
    ClientWorld::TearDown();
    bus_.reset();
    ::unsetenv("SSL_CERT_FILE");
  }

  arvolin::testing::CyrusServer* cyrus_ = nullptr;
  std::unique_ptr<arvolin::testing::PrivateBus> bus_;
};

}  // namespace client_test
