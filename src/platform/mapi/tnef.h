// The TNEF codec: ITnef packs a message's properties, recipients and attachments into a
// "winmail.dat" stream (TNEF_ENCODE) or unpacks such a stream into a message (TNEF_DECODE).
// The stream format is described in tnefformat.h.
//
// Encoding: AddProps says which properties go in (TNEF_PROP_INCLUDE with a list, or
// TNEF_PROP_EXCLUDE with the ones to leave out); PR_MESSAGE_RECIPIENTS and
// PR_MESSAGE_ATTACHMENTS stand for the recipient rows and the attachments (each attachment with
// all its properties, an embedded message as a TNEF stream of its own). Strings go in as
// the message stores them, wide or narrow. Properties that belong to the store holding the
// message (IDs 0x0E00-0x0FFF, 0x6600-0x67FF, 0x7C00-0x7FFF: entry IDs, sizes, flags) never go
// in. SetProps adds values of the caller's. Finish writes the stream at the stream's position.
//
// Decoding: OpenTnefStreamEx reads the stream from its position to its end and checks all of
// it; a damaged stream is refused there (MAPI_E_CORRUPT_DATA) and nothing is written.
// ExtractProps writes the selected properties into the message (named properties mapped on
// it, created when new); with PR_MESSAGE_RECIPIENTS selected the stream's recipient rows
// replace the message's; without TNEF_PROP_MESSAGE_ONLY and with PR_MESSAGE_ATTACHMENTS
// selected each attachment is created and saved. The message itself is not saved. Store
// properties in a stream are never written. The decoder keeps the stream's bytes until it is
// released and writes large values from where they lie in them: a memory stream lends them
// (it is empty meanwhile, and has them back, positioned at their end, afterwards).
#pragma once

#include "platform/mapi/mapicom.h"
#include "platform/mapi/mapidefs.h"

// OpenTnefStreamEx
constexpr ULONG TNEF_DECODE = 0x00000000;
constexpr ULONG TNEF_ENCODE = 0x00000002;
constexpr ULONG TNEF_PURE = 0x00010000;
constexpr ULONG TNEF_COMPATIBILITY = 0x00020000;
constexpr ULONG TNEF_BEST_DATA = 0x00040000;

// AddProps and ExtractProps
constexpr ULONG TNEF_PROP_INCLUDE = 0x00000001;
constexpr ULONG TNEF_PROP_EXCLUDE = 0x00000002;
constexpr ULONG TNEF_PROP_CONTAINED = 0x00000004;
constexpr ULONG TNEF_PROP_MESSAGE_ONLY = 0x00000008;
constexpr ULONG TNEF_PROP_ATTACHMENTS_ONLY = 0x00000010;
constexpr ULONG TNEF_PROP_CONTAINED_TNEF = 0x00000040;

// Components of problems
constexpr ULONG TNEF_COMPONENT_MESSAGE = 0x00001000;
constexpr ULONG TNEF_COMPONENT_ATTACHMENT = 0x00002000;

struct STnefProblem {
  ULONG ulComponent;
  ULONG ulAttribute;
  ULONG ulPropTag;
  SCODE scode;
};
struct STnefProblemArray {
  ULONG cProblem;
  STnefProblem aProblem[MAPI_DIM];
};
using LPSTnefProblemArray = STnefProblemArray*;

struct ITnef : IUnknown {
  virtual HRESULT AddProps(ULONG ulFlags, ULONG ulElemID, LPVOID lpvData, LPSPropTagArray lpPropList) = 0;
  virtual HRESULT ExtractProps(ULONG ulFlags, LPSPropTagArray lpPropList, LPSTnefProblemArray* lpProblems) = 0;
  virtual HRESULT Finish(ULONG ulFlags, WORD* lpKey, LPSTnefProblemArray* lpProblems) = 0;
  virtual HRESULT OpenTaggedBody(LPMESSAGE lpMessage, ULONG ulFlags, LPSTREAM* lppStream) = 0;
  virtual HRESULT SetProps(ULONG ulFlags, ULONG ulElemID, ULONG cValues, LPSPropValue lpProps) = 0;
  virtual HRESULT EncodeRecips(ULONG ulFlags, LPMAPITABLE lpRecipientTable) = 0;
  virtual HRESULT FinishComponent(ULONG ulFlags, ULONG ulComponentID, LPSPropTagArray lpCustomPropList,
                                  LPSPropValue lpCustomProps, LPSPropTagArray lpPropList,
                                  LPSTnefProblemArray* lpProblems) = 0;
};
using LPITNEF = ITnef*;

ARVOLIN_COM_INTERFACE(ITnef, IID_ITNEF, IUnknown);

// lpvSupport and lpAdressBook may be null; the stream name is kept for nothing. Only
// TNEF_ENCODE and TNEF_DECODE (with the TNEF_PURE, TNEF_COMPATIBILITY and TNEF_BEST_DATA
// hints, which change nothing) are known.
HRESULT OpenTnefStreamEx(LPVOID lpvSupport, LPSTREAM lpStream, LPTSTR lpszStreamName, ULONG ulFlags,
                         LPMESSAGE lpMessage, WORD wKeyVal, LPADRBOOK lpAdressBook, LPITNEF* lppTNEF);
