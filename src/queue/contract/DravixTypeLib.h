// The DravixLib type library as data, and the late-bound dispatch of IQueueApp and IIMAPQueue
// answered from it.
#pragma once

#include "platform/com/dispatchimpl.h"
#include "platform/com/typelib.h"
#include "queue/contract/DravixLib.h"

const TypeLibDesc& DravixTypeLib();
const InterfaceDesc& QueueAppInterfaceDesc();
const InterfaceDesc& ImapQueueInterfaceDesc();

ARVOLIN_COM_INTERFACE(IQueueApp, IID_IQueueApp, IDispatch);
ARVOLIN_COM_INTERFACE(IIMAPQueue, IID_IIMAPQueue, IDispatch);

template <>
struct DispatchTraits<IQueueApp> {
  static const InterfaceDesc& Desc() { return QueueAppInterfaceDesc(); }
  static std::span<const DispBinding<IQueueApp>> Bindings();
};

template <>
struct DispatchTraits<IIMAPQueue> {
  static const InterfaceDesc& Desc() { return ImapQueueInterfaceDesc(); }
  static std::span<const DispBinding<IIMAPQueue>> Bindings();
};
