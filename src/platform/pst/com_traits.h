// Interface traits that let ComObject answer QueryInterface for the MAPI interfaces the
// store's objects implement.
#pragma once

#include "platform/com/comobject.h"
#include "platform/mapi/mapidefs.h"
#include "platform/mapi/mapiguid.h"

ARVOLIN_COM_INTERFACE(IMAPIProp, IID_IMAPIProp, IUnknown);
ARVOLIN_COM_INTERFACE(IMAPIContainer, IID_IMAPIContainer, IMAPIProp);
ARVOLIN_COM_INTERFACE(IMAPIFolder, IID_IMAPIFolder, IMAPIContainer);
ARVOLIN_COM_INTERFACE(IMsgStore, IID_IMsgStore, IMAPIProp);
ARVOLIN_COM_INTERFACE(IMessage, IID_IMessage, IMAPIProp);
ARVOLIN_COM_INTERFACE(IAttach, IID_IAttachment, IMAPIProp);
