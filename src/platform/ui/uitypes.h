// Types and constants of the dialog stand-in: window and control styles, notification codes
// and the notification records that dialogs receive. The values are the platform's, so that
// code written against it reads the same here.
#pragma once

#include "platform/win/wintypes.h"

#include <cstdint>

using INT_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using COLORREF = DWORD;

// A point in the same coordinates as RECT; GetCursorPos and SetCursorPos use it, and
// NMITEMACTIVATE carries one as the place of a click.
struct POINT {
  LONG x;
  LONG y;
};
using LPPOINT = POINT*;

// The action code uses the centre of a rectangle as the click point: for {0, 20, 100, 40} that is
// (50, 30).
struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};

// Images are recorded by resource id: a handle's value is the id it was loaded from.
struct HBITMAP__;
using HBITMAP = HBITMAP__*;
struct HICON__;
using HICON = HICON__*;
// The handle is not a loaded image: it is the resource id itself stored in a pointer.
// BitmapFromResource(130) gives a handle whose value is 130, and ResourceOfImage turns it back
// into 130.
inline HBITMAP BitmapFromResource(UINT id) { return reinterpret_cast<HBITMAP>(static_cast<UINT_PTR>(id)); }
inline HICON IconFromResource(UINT id) { return reinterpret_cast<HICON>(static_cast<UINT_PTR>(id)); }
// Takes the pointer's value back as an id, so it gives a meaningful id only for handles that the
// two functions above made.
inline UINT ResourceOfImage(const void* handle) { return static_cast<UINT>(reinterpret_cast<UINT_PTR>(handle)); }

// Packs a 16-bit id into a pointer value. IS_INTRESOURCE tells such a value from a text pointer by
// checking that nothing is set above the low 16 bits: MAKEINTRESOURCEA(101) has 101 >> 16 == 0, so
// it counts as an id.
inline LPSTR MAKEINTRESOURCEA(WORD id) { return reinterpret_cast<LPSTR>(static_cast<ULONG_PTR>(id)); }
inline bool IS_INTRESOURCE(LPCSTR p) { return (reinterpret_cast<ULONG_PTR>(p) >> 16) == 0; }

constexpr int IDC_STATIC = -1;

// ShowWindow
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOW = 5;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_RESTORE = 9;

// Window styles
constexpr DWORD WS_TABSTOP = 0x00010000;
// Window styles are single bits, combined with | and tested with &.
constexpr DWORD WS_GROUP = 0x00020000;
constexpr DWORD WS_VSCROLL = 0x00200000;
constexpr DWORD WS_BORDER = 0x00800000;
constexpr DWORD WS_DISABLED = 0x08000000;
constexpr DWORD WS_VISIBLE = 0x10000000;

// Static controls
constexpr DWORD SS_LEFT = 0x0;
// SS_ICON (0x3) and SS_BITMAP (0xE) share bits with SS_CENTER and SS_RIGHT. The low bits therefore
// hold one kind of static control and must be compared as a whole, not tested bit by bit.
constexpr DWORD SS_CENTER = 0x1;
constexpr DWORD SS_RIGHT = 0x2;
constexpr DWORD SS_ICON = 0x3;
constexpr DWORD SS_BITMAP = 0xE;

// Edit controls
constexpr DWORD ES_LEFT = 0x0;
// TypeText tests these bits. With ES_READONLY typed text is refused, without ES_MULTILINE a line
// break is refused, and with ES_NUMBER only the digits 0 to 9 are taken.
constexpr DWORD ES_MULTILINE = 0x4;
constexpr DWORD ES_PASSWORD = 0x20;
constexpr DWORD ES_AUTOHSCROLL = 0x80;
constexpr DWORD ES_READONLY = 0x800;
constexpr DWORD ES_NUMBER = 0x2000;
constexpr UINT EN_SETFOCUS = 0x0100;
constexpr UINT EN_KILLFOCUS = 0x0200;
constexpr UINT EN_CHANGE = 0x0300;
constexpr UINT EN_UPDATE = 0x0400;
// Sent before EN_UPDATE and EN_CHANGE when typed text was cut down to the edit's limit.
constexpr UINT EN_MAXTEXT = 0x0501;

// Buttons
constexpr DWORD BS_PUSHBUTTON = 0x0;
constexpr DWORD BS_DEFPUSHBUTTON = 0x1;
constexpr DWORD BS_LEFTTEXT = 0x20;
constexpr UINT BN_CLICKED = 0;  // also the code of a menu command
constexpr UINT BN_SETFOCUS = 6;
constexpr UINT BN_KILLFOCUS = 7;
// Click toggles a check box between these two values.
constexpr int BST_UNCHECKED = 0;
constexpr int BST_CHECKED = 1;

// Combo boxes
constexpr DWORD CBS_SIMPLE = 0x1;
constexpr DWORD CBS_DROPDOWN = 0x2;
// CBS_DROPDOWNLIST (0x3) overlaps the bits of CBS_SIMPLE and CBS_DROPDOWN, so these three are one
// kind field and must be compared as a whole.
constexpr DWORD CBS_DROPDOWNLIST = 0x3;
constexpr DWORD CBS_SORT = 0x100;
// A negative index means "no such entry"; FindListEntry treats any negative result from
// FindStringExact as not found.
constexpr int CB_ERR = -1;
constexpr UINT CBN_SELCHANGE = 1;
constexpr UINT CBN_SETFOCUS = 3;
constexpr UINT CBN_KILLFOCUS = 4;
constexpr UINT CBN_EDITCHANGE = 5;
// TypeText on a combo box sends CBN_EDITUPDATE first, then CBN_EDITCHANGE if the dialog is still
// open.
constexpr UINT CBN_EDITUPDATE = 6;

// List boxes
constexpr DWORD LBS_NOTIFY = 0x1;
// SelectInListBox refuses to select anything when LBS_NOSEL is set. It sends LBN_SELCHANGE only
// when LBS_NOTIFY is set and the selection really changed.
constexpr DWORD LBS_SORT = 0x2;
constexpr DWORD LBS_MULTIPLESEL = 0x8;
constexpr DWORD LBS_EXTENDEDSEL = 0x800;
constexpr DWORD LBS_NOSEL = 0x4000;
constexpr int LB_ERR = -1;
constexpr UINT LBN_SELCHANGE = 1;
constexpr UINT LBN_SETFOCUS = 4;
constexpr UINT LBN_KILLFOCUS = 5;

// List views
constexpr DWORD LVS_ICON = 0x0;
constexpr DWORD LVS_REPORT = 0x1;
// With LVS_SINGLESEL, a select naming more than one item is refused. Label commands are refused
// unless LVS_EDITLABELS is set.
constexpr DWORD LVS_SINGLESEL = 0x4;
constexpr DWORD LVS_SHOWSELALWAYS = 0x8;
constexpr DWORD LVS_EDITLABELS = 0x200;
constexpr DWORD LVS_EX_GRIDLINES = 0x1;
constexpr DWORD LVS_EX_FULLROWSELECT = 0x20;
constexpr int LVCFMT_LEFT = 0;
constexpr int LVCFMT_RIGHT = 1;
constexpr int LVCFMT_CENTER = 2;
constexpr UINT LVIF_TEXT = 0x1;
constexpr UINT LVIF_IMAGE = 0x2;
constexpr UINT LVIF_PARAM = 0x4;
constexpr UINT LVIF_STATE = 0x8;
// The two bits of a row's state that SetViewSelection rewrites and reports in LVN_ITEMCHANGED.
constexpr UINT LVIS_FOCUSED = 0x1;
constexpr UINT LVIS_SELECTED = 0x2;
constexpr int LVNI_ALL = 0x0;
constexpr int LVNI_FOCUSED = 0x1;
constexpr int LVNI_SELECTED = 0x2;
// Negative values stand for a width rule instead of a width in pixels.
constexpr int LVSCW_AUTOSIZE = -1;
constexpr int LVSCW_AUTOSIZE_USEHEADER = -2;
constexpr UINT LVHT_NOWHERE = 0x1;
constexpr UINT LVHT_ONITEMLABEL = 0x4;
constexpr UINT LVHT_ONITEM = 0xE;

// Tree views
constexpr DWORD TVS_HASBUTTONS = 0x1;
constexpr DWORD TVS_HASLINES = 0x2;
constexpr DWORD TVS_LINESATROOT = 0x4;
constexpr DWORD TVS_CHECKBOXES = 0x100;
constexpr UINT TVIF_TEXT = 0x1;
constexpr UINT TVIF_PARAM = 0x4;
constexpr UINT TVIF_STATE = 0x8;
constexpr UINT TVIF_HANDLE = 0x10;
constexpr UINT TVIS_SELECTED = 0x2;
constexpr UINT TVIS_EXPANDED = 0x20;
// The state image index sits in bits 12 to 15. INDEXTOSTATEIMAGEMASK(2) is 0x2000. TickTreeItem
// reads index 2 as ticked, 1 as cleared and 0 as having no check box.
constexpr UINT TVIS_STATEIMAGEMASK = 0xF000;
constexpr UINT INDEXTOSTATEIMAGEMASK(UINT i) { return i << 12; }
constexpr UINT TVE_COLLAPSE = 0x1;
constexpr UINT TVE_EXPAND = 0x2;
constexpr UINT TVE_TOGGLE = 0x3;
constexpr UINT TVGN_ROOT = 0x0;
constexpr UINT TVGN_NEXT = 0x1;
constexpr UINT TVGN_PREVIOUS = 0x2;
constexpr UINT TVGN_PARENT = 0x3;
constexpr UINT TVGN_CHILD = 0x4;
constexpr UINT TVGN_CARET = 0x9;
constexpr UINT TVC_UNKNOWN = 0x0;
// SelectInTree reports its changes with TVC_BYMOUSE as the action.
constexpr UINT TVC_BYMOUSE = 0x1;
constexpr UINT TVHT_NOWHERE = 0x1;
constexpr UINT TVHT_ONITEMLABEL = 0x4;
constexpr UINT TVHT_ONITEMSTATEICON = 0x40;
constexpr UINT TVHT_ONITEM = 0x46;
struct TREEITEM__;
using HTREEITEM = TREEITEM__*;
// These marker handles are small negative numbers turned into pointer-sized unsigned values, so
// they sit at the very top of the address range. On a 64-bit build, -0x10000 becomes
// 0xFFFFFFFFFFFF0000. They are only compared against, never followed.
inline const HTREEITEM TVI_ROOT = reinterpret_cast<HTREEITEM>(static_cast<ULONG_PTR>(-0x10000));
inline const HTREEITEM TVI_FIRST = reinterpret_cast<HTREEITEM>(static_cast<ULONG_PTR>(-0x0FFFF));
inline const HTREEITEM TVI_LAST = reinterpret_cast<HTREEITEM>(static_cast<ULONG_PTR>(-0x0FFFE));
inline const HTREEITEM TVI_SORT = reinterpret_cast<HTREEITEM>(static_cast<ULONG_PTR>(-0x0FFFD));

// WM_NOTIFY codes
constexpr UINT NM_FIRST = 0U;
// The codes count down from zero in unsigned arithmetic and wrap around: NM_CLICK is 0xFFFFFFFE,
// LVN_FIRST is 0xFFFFFF9C and LVN_ITEMCHANGED is 0xFFFFFF9B.
constexpr UINT NM_CLICK = NM_FIRST - 2;
constexpr UINT NM_DBLCLK = NM_FIRST - 3;
constexpr UINT NM_RCLICK = NM_FIRST - 5;
constexpr UINT NM_SETFOCUS = NM_FIRST - 7;
constexpr UINT NM_KILLFOCUS = NM_FIRST - 8;
constexpr UINT LVN_FIRST = 0U - 100U;
constexpr UINT LVN_ITEMCHANGING = LVN_FIRST - 0;
constexpr UINT LVN_ITEMCHANGED = LVN_FIRST - 1;
constexpr UINT LVN_BEGINLABELEDIT = LVN_FIRST - 5;
constexpr UINT LVN_ENDLABELEDIT = LVN_FIRST - 6;
constexpr UINT TVN_FIRST = 0U - 400U;
constexpr UINT TVN_SELCHANGING = TVN_FIRST - 1;
constexpr UINT TVN_SELCHANGED = TVN_FIRST - 2;
constexpr UINT TVN_ITEMEXPANDING = TVN_FIRST - 5;
constexpr UINT TVN_ITEMEXPANDED = TVN_FIRST - 6;
constexpr UINT TVN_ITEMCHANGING = TVN_FIRST - 16;
constexpr UINT TVN_ITEMCHANGED = TVN_FIRST - 18;

// Each notification record below starts with this header. The action code fills it with Header()
// and passes the header to SendNotify, so a receiver can go from the header to the whole record.
struct NMHDR {
  HWND hwndFrom;
  UINT_PTR idFrom;
  UINT code;
};

// NM_CLICK, NM_RCLICK, NM_DBLCLK of a list view.
struct NMITEMACTIVATE {
  NMHDR hdr;
  int iItem;
  int iSubItem;
  UINT uNewState;
  UINT uOldState;
  UINT uChanged;
  POINT ptAction;
  LPARAM lParam;
  UINT uKeyFlags;
};

// SetViewSelection fills iItem, both state sets, uChanged = LVIF_STATE and lParam (the row's
// data); the other fields stay zero.
struct NMLISTVIEW {
  NMHDR hdr;
  int iItem;
  int iSubItem;
  UINT uNewState;
  UINT uOldState;
  UINT uChanged;
  POINT ptAction;
  LPARAM lParam;
};

struct LVITEMA {
  UINT mask;
  int iItem;
  int iSubItem;
  UINT state;
  UINT stateMask;
  LPSTR pszText;
  int cchTextMax;
  int iImage;
  LPARAM lParam;
  int iIndent;
};
using LVITEM = LVITEMA;

// LVN_BEGINLABELEDIT, LVN_ENDLABELEDIT: item.pszText is null when the edit was cancelled.
struct NMLVDISPINFOA {
  NMHDR hdr;
  LVITEMA item;
};
using NMLVDISPINFO = NMLVDISPINFOA;

// mask tells which fields hold values. TreeChange sets TVIF_HANDLE | TVIF_PARAM | TVIF_STATE, and
// an item with no node is left all zero.
struct TVITEMA {
  UINT mask;
  HTREEITEM hItem;
  UINT state;
  UINT stateMask;
  LPSTR pszText;
  int cchTextMax;
  int iImage;
  int iSelectedImage;
  int cChildren;
  LPARAM lParam;
};
using TVITEM = TVITEMA;

// TVN_SELCHANGING/ED, TVN_ITEMEXPANDING/ED.
struct NMTREEVIEWA {
  NMHDR hdr;
  // A TVC_ code for selection changes, or a TVE_ code for expanding and collapsing.
  UINT action;
  TVITEMA itemOld;
  TVITEMA itemNew;
  POINT ptDrag;
};
using NMTREEVIEW = NMTREEVIEWA;

// TVN_ITEMCHANGING/ED: a state change of one item (a check box ticked or cleared).
struct NMTVITEMCHANGE {
  NMHDR hdr;
  // TickTreeItem sets TVIF_STATE here and puts the whole state, old and new, in uStateOld and
  // uStateNew.
  UINT uChanged;
  HTREEITEM hItem;
  UINT uStateNew;
  UINT uStateOld;
  LPARAM lParam;
};

// Fonts are recorded values.
constexpr int LF_FACESIZE = 32;
constexpr LONG FW_DONTCARE = 0;
// Weights on a scale where FW_DONTCARE (0) means any weight.
constexpr LONG FW_NORMAL = 400;
constexpr LONG FW_BOLD = 700;
struct LOGFONTA {
  LONG lfHeight;
  LONG lfWidth;
  LONG lfEscapement;
  LONG lfOrientation;
  LONG lfWeight;
  BYTE lfItalic;
  BYTE lfUnderline;
  BYTE lfStrikeOut;
  BYTE lfCharSet;
  BYTE lfOutPrecision;
  BYTE lfClipPrecision;
  BYTE lfQuality;
  BYTE lfPitchAndFamily;
  // A fixed array, so a face name must fit in LF_FACESIZE chars together with its terminating
  // null.
  CHAR lfFaceName[LF_FACESIZE];
};
using LOGFONT = LOGFONTA;

// Pop-up menus
constexpr UINT TPM_LEFTALIGN = 0x0;
// Flags for placing a pop-up menu, combined with |.
constexpr UINT TPM_RIGHTBUTTON = 0x2;
constexpr UINT TPM_RIGHTALIGN = 0x8;
constexpr UINT TPM_BOTTOMALIGN = 0x20;

// The mouse position that the last click left (set by the hosts, read by handlers).
BOOL GetCursorPos(LPPOINT point);
// The action code moves the cursor to the item it acts on before it sends the notification, so a
// handler reading GetCursorPos gets that point.
BOOL SetCursorPos(int x, int y);
