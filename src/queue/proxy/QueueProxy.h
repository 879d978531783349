// The client side of the queue program: proxies that implement IQueueApp and IIMAPQueue by
// calling the program over the session bus (queue/proxy/QueueBus.h has the mapping).
//
// Including this header registers the connector for CLSID_QueueApp, so that
// CoCreateInstance(CLSID_QueueApp, ..., CLSCTX_ALL / CLSCTX_LOCAL_SERVER, IID_IQueueApp, ...)
// answers a proxy; the bus starts the program when it is not running. Text that the proxies
// return is CoTaskMemAlloc'd and BSTRs are SysAlloc'd, as a local caller gets them.
//
// Each QueueApp proxy has a bus connection of its own, which the IIMAPQueue proxies it hands
// out share: calls on one connection are serialised, calls on different ones are not, so a
// thread with a QueueApp of its own never waits for another thread's long call. The program
// counts Ref and Rel per connection and gives a connection's Refs back when it leaves the bus,
// so Ref and Rel go through the same QueueApp. IIMAPQueue proxies are bound to
// the program instance that handed them out: after that instance ended they answer
// RPC_E_DISCONNECTED or the server-unavailable error, never another store's queue.
#pragma once

#include "queue/contract/DravixLib.h"

#include <string>
#include <string_view>

// What a call answers when the program that served the object is gone (the platform's
// HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE)).
constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;
constexpr HRESULT kQueueServerUnavailable = HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);

// Creation failures that say why the program cannot be reached: no session bus to reach it
// on, or a bus on which no program is registered under the queue program's name (a bus that
// knows the name but cannot start the program answers CO_E_SERVER_EXEC_FAILURE).
constexpr HRESULT kQueueNoSessionBus = MAKE_HRESULT(1, FACILITY_ITF, 0x0B01);
constexpr HRESULT kQueueNotRegistered = REGDB_E_CLASSNOTREG;

// What a call that changes something answers when the program took it and ended (or gave no
// answer in time) without telling how it went: it may or may not have been carried out, so it
// is not sent to another instance, and its caller must find out (or say) what became of it.
constexpr HRESULT kQueueOutcomeUnknown = MAKE_HRESULT(1, FACILITY_ITF, 0x0B02);

// What a read, or a call whose second run is the same as one, answers when a signal to the
// calling thread (the person's Ctrl-C) cut its wait for the program short. The program is still
// there: nothing is to be made again, the caller ends what it was doing. A call that changes
// something answers kQueueOutcomeUnknown instead, as the program may have taken it.
constexpr HRESULT kQueueCallInterrupted = MAKE_HRESULT(1, FACILITY_ITF, 0x0B03);

// Whether a method of the program's bus interfaces may go again to the next instance after the
// one that took it ended without answering: reads, and calls whose second run is the same as
// one. A method this does not name may not.
bool QueueCallRepeatable(std::string_view method);

// A QueueApp proxy on the session bus ($DBUS_SESSION_BUS_ADDRESS).
HRESULT ConnectQueueApp(REFIID riid, void** ppv);
// The same on the bus at the given address.
HRESULT ConnectQueueAppAt(const std::string& busAddress, REFIID riid, void** ppv);

bool RegisterQueueProxyClasses();
inline const bool kQueueProxyClassesRegistered = RegisterQueueProxyClasses();
