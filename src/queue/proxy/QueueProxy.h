// The client side of the queue program: proxies that implement IQueueApp and IIMAPQueue by
// calling the program over the session bus (queue/proxy/QueueBus.h has the mapping).
//
// Including this header registers the connector for CLSID_QueueApp, so that
// CoCreateInstance(CLSID_QueueApp, ..., CLSCTX_ALL / CLSCTX_LOCAL_SERVER, IID_IQueueApp, ...)
// answers a proxy; the bus starts the program when it is not running. Text that the proxies
// return is CoTaskMemAlloc'd and BSTRs are SysAlloc'd, as a local caller gets them.
//
// All proxies of a process share one bus connection (so the program counts Ref and Rel per
// process); calls from several threads are serialised on it. IIMAPQueue proxies are bound to
// the program instance that handed them out: after that instance ended they answer
// RPC_E_DISCONNECTED or the server-unavailable error, never another store's queue.
#pragma once

#include "queue/contract/DravixLib.h"

#include <string>

// What a call answers when the program that served the object is gone (the platform's
// HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE)).
constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;
constexpr HRESULT kQueueServerUnavailable = HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);

// A QueueApp proxy on the session bus ($DBUS_SESSION_BUS_ADDRESS).
HRESULT ConnectQueueApp(REFIID riid, void** ppv);
// The same on the bus at the given address.
HRESULT ConnectQueueAppAt(const std::string& busAddress, REFIID riid, void** ppv);

bool RegisterQueueProxyClasses();
inline const bool kQueueProxyClassesRegistered = RegisterQueueProxyClasses();
