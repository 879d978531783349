// How the add-in's dialogs and page report what went wrong inside a handler: a COM error with
// the application's box and the system's text for its HRESULT, a standard exception with its
// text in a box owned by the dialog (no caption), and anything else (a MAPI exception among
// them) with nothing. Call it from inside a catch block.
#pragma once

class CWnd;

void ShowCaughtError(CWnd* owner);
