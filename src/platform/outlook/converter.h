// The mail client's MIME converter: turns an Internet message into a MAPI message and back.
// Only the interface and its identifiers are declared here; no class is registered under
// CLSID_IConverterSession on this platform, so creating it answers REGDB_E_CLASSNOTREG and
// callers take the system's own import and export.
#pragma once

#include "platform/com/classtable.h"
#include "platform/mapi/mapidefs.h"

// {4E3A7680-B77A-11D0-9DA5-00C04FD65685}
inline constexpr CLSID CLSID_IConverterSession{0x4E3A7680, 0xB77A, 0x11D0,
                                               {0x9D, 0xA5, 0x00, 0xC0, 0x4F, 0xD6, 0x56, 0x85}};
// {4B401570-B77B-11D0-9DA5-00C04FD65685}
inline constexpr IID IID_IConverterSession{0x4B401570, 0xB77B, 0x11D0,
                                           {0x9D, 0xA5, 0x00, 0xC0, 0x4F, 0xD6, 0x56, 0x85}};

// MIMEToMAPI and MAPIToMIMEStm flags.
constexpr ULONG CCSF_SMTP = 0x0002;
constexpr ULONG CCSF_NOHEADERS = 0x0004;
constexpr ULONG CCSF_USE_TNEF = 0x0010;
constexpr ULONG CCSF_INCLUDE_BCC = 0x0020;
constexpr ULONG CCSF_8BITHEADERS = 0x0040;
constexpr ULONG CCSF_USE_RTF = 0x0080;
constexpr ULONG CCSF_PLAIN_TEXT_ONLY = 0x1000;
constexpr ULONG CCSF_NO_MSGID = 0x4000;

enum ENCODINGTYPE { IET_BINARY = 0, IET_BASE64 = 1, IET_UUENCODE = 2, IET_QP = 3, IET_7BIT = 4, IET_8BIT = 5 };
enum MIMESAVETYPE { SAVE_RFC822 = 0, SAVE_RFC1521 = 1 };

struct IConverterSession : IUnknown {
  virtual HRESULT SetAdrBook(LPADRBOOK pab) = 0;
  virtual HRESULT SetEncoding(ENCODINGTYPE et) = 0;
  virtual HRESULT PlaceHolder1() = 0;
  virtual HRESULT MIMEToMAPI(LPSTREAM pstm, LPMESSAGE pmsg, LPCSTR pszSrcSrv, ULONG ulFlags) = 0;
  virtual HRESULT MAPIToMIMEStm(LPMESSAGE pmsg, LPSTREAM pstm, ULONG ulFlags) = 0;
  virtual HRESULT PlaceHolder2() = 0;
  virtual HRESULT PlaceHolder3() = 0;
  virtual HRESULT PlaceHolder4() = 0;
  virtual HRESULT SetTextWrapping(BOOL fWrapText, ULONG ulWrapWidth) = 0;
  virtual HRESULT SetSaveFormat(MIMESAVETYPE mstSaveFormat) = 0;
};

ARVOLIN_COM_INTERFACE(IConverterSession, IID_IConverterSession, IUnknown);
