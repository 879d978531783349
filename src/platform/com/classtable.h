// Class objects and object creation: CoCreateInstance, CoGetClassObject and OleRun.
//
// A class is found in this order: a class object registered in this process
// (CoRegisterClassObject, the local server's own classes or an in-process class), then, when
// the context allows a local server, a connector registered for the class
// (CoRegisterLocalServerConnector): it reaches the class's server in another process and
// hands back a proxy that implements the interface asked for.
#pragma once

#include "platform/com/comobject.h"
#include "platform/com/unknown.h"

#include <functional>

using CLSCTX = DWORD;
constexpr CLSCTX CLSCTX_INPROC_SERVER = 0x1;
constexpr CLSCTX CLSCTX_INPROC_HANDLER = 0x2;
constexpr CLSCTX CLSCTX_LOCAL_SERVER = 0x4;
constexpr CLSCTX CLSCTX_REMOTE_SERVER = 0x10;
constexpr CLSCTX CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
constexpr CLSCTX CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
constexpr CLSCTX CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER |
                              CLSCTX_REMOTE_SERVER;

constexpr DWORD REGCLS_SINGLEUSE = 0;
constexpr DWORD REGCLS_MULTIPLEUSE = 1;

// {00000001-0000-0000-C000-000000000046}
inline constexpr IID IID_IClassFactory{0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
  virtual HRESULT LockServer(BOOL fLock) = 0;
};
ARVOLIN_COM_INTERFACE(IClassFactory, IID_IClassFactory, IUnknown);

// Registers a class object of this process; *lpdwRegister receives the cookie for
// CoRevokeClassObject. The table holds one reference on the class object.
HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, CLSCTX dwClsContext, DWORD flags,
                              DWORD* lpdwRegister);
HRESULT CoRevokeClassObject(DWORD dwRegister);

HRESULT CoGetClassObject(REFCLSID rclsid, CLSCTX dwClsContext, void* pvReserved, REFIID riid, void** ppv);
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, CLSCTX dwClsContext, REFIID riid, LPVOID* ppv);

// Puts a running object into its running state; objects reached here are always running, so
// this checks the pointer and answers S_OK.
HRESULT OleRun(IUnknown* pUnknown);

// Reaches a class served by another process: creates (or attaches to) its object there and
// answers a proxy for riid in *ppv.
using LocalServerConnector = std::function<HRESULT(REFIID riid, void** ppv)>;
// Replaces any earlier connector of the class; an empty function removes it.
void CoRegisterLocalServerConnector(REFCLSID rclsid, LocalServerConnector connector);
