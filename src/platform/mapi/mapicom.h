// Lets ComObject answer QueryInterface for the MAPI interfaces: each one's IID and base.
#pragma once

#include "platform/com/comobject.h"
#include "platform/mapi/mapidefs.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapispi.h"
#include "platform/mapi/mapiutil.h"
#include "platform/mapi/mapix.h"

// The bases chain up to IUnknown, e.g. IMAPIFolder to IMAPIContainer to IMAPIProp, matching the
// struct inheritance in mapidefs.h.
ARVOLIN_COM_INTERFACE(IMAPIProp, IID_IMAPIProp, IUnknown);
ARVOLIN_COM_INTERFACE(IMAPIContainer, IID_IMAPIContainer, IMAPIProp);
ARVOLIN_COM_INTERFACE(IMAPIFolder, IID_IMAPIFolder, IMAPIContainer);
ARVOLIN_COM_INTERFACE(IMsgStore, IID_IMsgStore, IMAPIProp);
ARVOLIN_COM_INTERFACE(IMessage, IID_IMessage, IMAPIProp);
// IAttach is paired with IID_IAttachment; the IID's name differs from the type's.
ARVOLIN_COM_INTERFACE(IAttach, IID_IAttachment, IMAPIProp);
ARVOLIN_COM_INTERFACE(IMAPITable, IID_IMAPITable, IUnknown);
ARVOLIN_COM_INTERFACE(IMAPIAdviseSink, IID_IMAPIAdviseSink, IUnknown);
ARVOLIN_COM_INTERFACE(IMAPIProgress, IID_IMAPIProgress, IUnknown);
ARVOLIN_COM_INTERFACE(IMAPIStatus, IID_IMAPIStatus, IMAPIProp);
ARVOLIN_COM_INTERFACE(IProfSect, IID_IProfSect, IMAPIProp);
ARVOLIN_COM_INTERFACE(IMailUser, IID_IMailUser, IMAPIProp);
ARVOLIN_COM_INTERFACE(IABContainer, IID_IABContainer, IMAPIContainer);
ARVOLIN_COM_INTERFACE(IDistList, IID_IDistList, IMAPIContainer);
ARVOLIN_COM_INTERFACE(IAddrBook, IID_IAddrBook, IMAPIProp);
// ITableData is paired with IID_IMAPITableData.
ARVOLIN_COM_INTERFACE(ITableData, IID_IMAPITableData, IUnknown);
// The session, admin and provider interfaces from here down rest directly on IUnknown.
ARVOLIN_COM_INTERFACE(IMAPISession, IID_IMAPISession, IUnknown);
ARVOLIN_COM_INTERFACE(IProfAdmin, IID_IProfAdmin, IUnknown);
ARVOLIN_COM_INTERFACE(IMsgServiceAdmin, IID_IMsgServiceAdmin, IUnknown);
ARVOLIN_COM_INTERFACE(IProviderAdmin, IID_IProviderAdmin, IUnknown);
// IMAPISupport is paired with IID_IMAPISup.
ARVOLIN_COM_INTERFACE(IMAPISupport, IID_IMAPISup, IUnknown);
ARVOLIN_COM_INTERFACE(IMSProvider, IID_IMSProvider, IUnknown);
ARVOLIN_COM_INTERFACE(IMSLogon, IID_IMSLogon, IUnknown);
