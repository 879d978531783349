/*
 * Checks where creation of one class id is served from: a class object registered in the process
 * is asked first, and a local-server connector callback serves only while none is registered and
 * the context includes a local server.
 */
#include "platform/com/classtable.h"

#include <gtest/gtest.h>

namespace {

// {6B3D0E31-2D55-4E0B-9E53-0F1A6C7B8D21}
constexpr CLSID kClass{0x6B3D0E31, 0x2D55, 0x4E0B, {0x9E, 0x53, 0x0F, 0x1A, 0x6C, 0x7B, 0x8D, 0x21}};

class Thing : public ComObject<IUnknown> {};

class Factory : public ComObject<IClassFactory> {
 public:
  // Refuses aggregation and counts what it makes, so the test can tell which source served a
  // request.
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    ++created;
    return MakeComObject<Thing>()->QueryInterface(riid, ppv);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
  int created = 0;
};

TEST(ClassTable, ProcessClassesFirstThenTheLocalServerConnector) {
  ComPtr<IUnknown> p;
  EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(kClass, nullptr, CLSCTX_ALL, IID_IUnknown, p.OutVoid()));

  int connected = 0;
  CoRegisterLocalServerConnector(kClass, [&](REFIID riid, void** ppv) {
    ++connected;
    return MakeComObject<Thing>()->QueryInterface(riid, ppv);
  });
  // An in-process-only context never reaches the connector, so its count is still zero.
  EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, p.OutVoid()));
  EXPECT_EQ(S_OK, CoCreateInstance(kClass, nullptr, CLSCTX_ALL, IID_IUnknown, p.OutVoid()));
  EXPECT_EQ(1, connected);
  EXPECT_EQ(S_OK, OleRun(p.get()));

  auto factory = MakeComObject<Factory>();
  DWORD cookie = 0;
  ASSERT_EQ(S_OK, CoRegisterClassObject(kClass, factory.get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie));
  // A registered factory wins: it makes the object and the connector count stays at 1.
  EXPECT_EQ(S_OK, CoCreateInstance(kClass, nullptr, CLSCTX_ALL, IID_IUnknown, p.OutVoid()));
  EXPECT_EQ(1, factory->created);
  EXPECT_EQ(1, connected);
  ComPtr<IClassFactory> cf;
  EXPECT_EQ(S_OK, CoGetClassObject(kClass, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, cf.OutVoid()));
  ASSERT_EQ(S_OK, CoRevokeClassObject(cookie));
  // A revoked cookie is refused.
  EXPECT_EQ(E_INVALIDARG, CoRevokeClassObject(cookie));
  // With the factory revoked, the connector serves again.
  EXPECT_EQ(S_OK, CoCreateInstance(kClass, nullptr, CLSCTX_ALL, IID_IUnknown, p.OutVoid()));
  EXPECT_EQ(2, connected);
  // An empty callback removes the connector.
  CoRegisterLocalServerConnector(kClass, {});
  EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(kClass, nullptr, CLSCTX_ALL, IID_IUnknown, p.OutVoid()));
}

}  // namespace
