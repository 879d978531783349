// The mail client's MIME converter: turns an Internet message into a MAPI message and back.
//
// The platform registers a class under CLSID_IConverterSession as it loads (created in process).
// MIMEToMAPI fills a message with the header information (sender, recipients, subject, dates,
// the Internet message ID, In-Reply-To, References, importance, sensitivity and the whole header
// block as PR_TRANSPORT_MESSAGE_HEADERS), the plain and HTML bodies, and the attachments
// (embedded messages for message/rfc822 parts), without TNEF; it keeps the text it read with
// the message. MAPIToMIMEStm writes a message of the class IPM.Note as Internet text: the kept
// text where nothing it was made of has changed, else that text with the changed header fields
// written anew, else the message's properties alone. Signed or encrypted mail becomes a message
// of the class IPM.Note.SMIME.MultipartSigned that holds the signed entity as it came in an
// attachment. Messages of other classes than IPM.Note, and messages that embed one, are not its
// to write: MAPIToMIMEStm answers MAPI_E_NO_SUPPORT, and the caller takes a road of its own.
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

// The class's registration, made as the platform loads; a program (or a test of what callers do
// where there is no converter) may take it away and put it back.
void RegisterConverterSession();
void RevokeConverterSession();
