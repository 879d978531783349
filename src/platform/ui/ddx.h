// Dialog data exchange: DoDataExchange moves values between a dialog's members and its
// controls, in the direction UpdateData asks. A DDV check that fails tells the person in a
// message box and stops the exchange; UpdateData then answers FALSE with the focus on the
// control that failed.
#pragma once

#include "platform/ui/dialog.h"

#include <string>

class CDataExchange {
 public:
  CDataExchange(CDialog* dialog, BOOL saveAndValidate) : m_bSaveAndValidate(saveAndValidate), m_pDlgWnd(dialog) {}

  // The control of id, remembered as the one that later DDV checks and a failure concern.
  // A dialog without that control is a fault in the dialog: std::logic_error.
  CWnd* PrepareCtrl(int id);
  // Ends the exchange as failed (after the person was told why).
  [[noreturn]] void Fail();

  BOOL m_bSaveAndValidate;
  CDialog* m_pDlgWnd;
  int m_idLastControl = 0;
};

// Thrown by CDataExchange::Fail and caught by UpdateData.
struct DataExchangeFailure {
  int controlId;
};

void DDX_Control(CDataExchange* dx, int id, CWnd& control);
void DDX_Text(CDataExchange* dx, int id, std::string& value);
void DDX_Text(CDataExchange* dx, int id, int& value);
void DDX_Text(CDataExchange* dx, int id, UINT& value);
void DDX_Check(CDataExchange* dx, int id, int& value);
// The radio group whose first button is id: the position of the checked button, -1 for none.
void DDX_Radio(CDataExchange* dx, int id, int& index);
void DDX_CBIndex(CDataExchange* dx, int id, int& index);
// Loading selects the first item that begins with the value (or, with an edit part, puts the
// value there); saving takes the box's text.
void DDX_CBString(CDataExchange* dx, int id, std::string& value);
void DDX_LBIndex(CDataExchange* dx, int id, int& index);
void DDX_LBString(CDataExchange* dx, int id, std::string& value);

// Checks of the value last exchanged. Loading, DDV_MaxChars sets the edit's limit.
void DDV_MaxChars(CDataExchange* dx, const std::string& value, int maxChars);
void DDV_MinMaxInt(CDataExchange* dx, int value, int minValue, int maxValue);
void DDV_MinMaxUInt(CDataExchange* dx, UINT value, UINT minValue, UINT maxValue);
