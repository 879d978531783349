/*
 * Carries values between a dialog's members and its controls. Each DDX_ function finds its control
 * through PrepareCtrl, which records it as the last control. It then either loads the member into
 * the control or, when m_bSaveAndValidate is set, reads the control back into the member. A DDV_
 * check placed after it works on that recorded control. A bad entry is reported in a message box,
 * and Fail then throws DataExchangeFailure with the control's id. A missing control, or one of the
 * wrong kind, throws std::logic_error instead.
 */
#include "platform/ui/ddx.h"

#include <charconv>
#include <stdexcept>

namespace {

// Every data exchange message uses the same exclamation box with a single OK button.
void Tell(const std::string& text) { AfxMessageBox(text.c_str(), MB_OK | MB_ICONEXCLAMATION); }

// Strips spaces and tabs at both ends only, so "  42\t" becomes "42"; a text that is all blanks
// gives an empty string.
std::string Trimmed(const std::string& text) {
  size_t b = text.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return text.substr(b, text.find_last_not_of(" \t") - b + 1);
}

// Accepts the text only when from_chars uses up all of it after trimming. "12" parses, while "",
// "12a", "1.5" and values out of T's range fail. For UINT a leading minus sign fails as well.
template <class T>
bool ParseNumber(const std::string& text, T& out) {
  std::string t = Trimmed(text);
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return !t.empty() && ec == std::errc() && end == t.data() + t.size();
}

template <class T>
void ExchangeNumber(CDataExchange* dx, int id, T& value) {
  CWnd* control = dx->PrepareCtrl(id);
  // Loading writes the decimal form of value; only saving parses and validates.
  if (!dx->m_bSaveAndValidate) {
    control->SetWindowText(std::to_string(value));
    return;
  }
  // Fail does not return, so value is assigned only after a good parse; a bad entry leaves the
  // member as it was.
  T parsed{};
  if (!ParseNumber(control->GetWindowText(), parsed)) {
    Tell("Enter a whole number.");
    dx->Fail();
  }
  value = parsed;
}

// Checks the control's wrapper class; on a mismatch the logic_error names the control id, the
// dialog template id and the expected kind.
template <class T>
T& Typed(CDataExchange* dx, int id, const char* what) {
  T* control = dynamic_cast<T*>(dx->PrepareCtrl(id));
  if (!control)
    throw std::logic_error("DDX: control " + std::to_string(id) + " of dialog " +
                           std::to_string(dx->m_pDlgWnd->TemplateId()) + " is not " + what);
  return *control;
}

}  // namespace

// Recording m_idLastControl here is what lets later DDV checks, and the focus after a failure,
// refer to the control just exchanged. Without a dialog, the error reports template id 0.
CWnd* CDataExchange::PrepareCtrl(int id) {
  CWnd* control = m_pDlgWnd ? m_pDlgWnd->GetDlgItem(id) : nullptr;
  if (!control)
    throw std::logic_error("DDX: dialog " + std::to_string(m_pDlgWnd ? m_pDlgWnd->TemplateId() : 0) +
                           " has no control " + std::to_string(id));
  m_idLastControl = id;
  return control;
}

void CDataExchange::Fail() { throw DataExchangeFailure{m_idLastControl}; }

// Attaches the member wrapper only when it is not already bound to the same handle, so exchanging
// repeatedly does not rebind it.
void DDX_Control(CDataExchange* dx, int id, CWnd& control) {
  CWnd* window = dx->PrepareCtrl(id);
  if (control.GetSafeHwnd() != window->GetSafeHwnd()) control.Attach(window->GetSafeHwnd());
}

void DDX_Text(CDataExchange* dx, int id, std::string& value) {
  CWnd* control = dx->PrepareCtrl(id);
  if (dx->m_bSaveAndValidate) {
    value = control->GetWindowText();
  } else {
    control->SetWindowText(value);
  }
}

void DDX_Text(CDataExchange* dx, int id, int& value) { ExchangeNumber(dx, id, value); }
void DDX_Text(CDataExchange* dx, int id, UINT& value) { ExchangeNumber(dx, id, value); }

void DDX_Check(CDataExchange* dx, int id, int& value) {
  CButton& box = Typed<CButton>(dx, id, "a check box");
  if (dx->m_bSaveAndValidate) {
    value = box.GetCheck();
  } else {
    box.SetCheck(value);
  }
}

// RadioGroup returns only radio buttons, whose wrappers are CButton, so the static casts hold.
// Saving gives the index of the last checked button, or -1 when none is checked. Loading checks
// the button at index and unchecks the rest, so an index outside the group clears them all.
void DDX_Radio(CDataExchange* dx, int id, int& index) {
  dx->PrepareCtrl(id);
  std::vector<CWnd*> group = dx->m_pDlgWnd->RadioGroup(id);
  // id must be the first button of its group; a middle button would make positions count from a
  // different start.
  if (group.empty() || group.front()->GetDlgCtrlID() != id)
    throw std::logic_error("DDX_Radio: control " + std::to_string(id) + " does not begin a radio group");
  if (dx->m_bSaveAndValidate) {
    index = -1;
    for (size_t i = 0; i < group.size(); ++i)
      if (static_cast<CButton*>(group[i])->GetCheck() == BST_CHECKED) index = static_cast<int>(i);
    return;
  }
  for (size_t i = 0; i < group.size(); ++i)
    static_cast<CButton*>(group[i])->SetCheck(static_cast<int>(i) == index ? BST_CHECKED : BST_UNCHECKED);
}

void DDX_CBIndex(CDataExchange* dx, int id, int& index) {
  CComboBox& box = Typed<CComboBox>(dx, id, "a combo box");
  if (dx->m_bSaveAndValidate) {
    index = box.GetCurSel();
  } else {
    box.SetCurSel(index);
  }
}

// SelectString with -1 searches the whole list. When nothing matches, only a box with an edit part
// shows the value as text.
void DDX_CBString(CDataExchange* dx, int id, std::string& value) {
  CComboBox& box = Typed<CComboBox>(dx, id, "a combo box");
  if (dx->m_bSaveAndValidate) {
    value = box.GetWindowText();
    return;
  }
  if (box.SelectString(-1, value) == CB_ERR && box.HasEditPart()) box.SetWindowText(value);
}

void DDX_LBIndex(CDataExchange* dx, int id, int& index) {
  CListBox& box = Typed<CListBox>(dx, id, "a list box");
  if (dx->m_bSaveAndValidate) {
    index = box.GetCurSel();
  } else {
    box.SetCurSel(index);
  }
}

// Saving with no selection gives an empty string. Loading selects whatever FindString, searching
// from the start, returns for the value.
void DDX_LBString(CDataExchange* dx, int id, std::string& value) {
  CListBox& box = Typed<CListBox>(dx, id, "a list box");
  if (dx->m_bSaveAndValidate) {
    int sel = box.GetCurSel();
    value = sel >= 0 ? box.GetText(sel) : std::string();
    return;
  }
  box.SetCurSel(box.FindString(-1, value));
}

// Loading limits the last prepared control, if it is a CEdit, to maxChars. Saving compares the
// string's size with maxChars.
void DDV_MaxChars(CDataExchange* dx, const std::string& value, int maxChars) {
  if (!dx->m_bSaveAndValidate) {
    if (auto* edit = dynamic_cast<CEdit*>(dx->m_pDlgWnd->GetDlgItem(dx->m_idLastControl)))
      edit->SetLimitText(static_cast<UINT>(maxChars));
    return;
  }
  if (static_cast<int>(value.size()) > maxChars) {
    Tell("Enter at most " + std::to_string(maxChars) + " characters.");
    dx->Fail();
  }
}

// Both range checks do nothing while loading. When saving, the bounds are inclusive, so 0 with a
// range of 1 to 99 is reported and fails.
void DDV_MinMaxInt(CDataExchange* dx, int value, int minValue, int maxValue) {
  if (!dx->m_bSaveAndValidate || (value >= minValue && value <= maxValue)) return;
  Tell("Enter a whole number from " + std::to_string(minValue) + " to " + std::to_string(maxValue) + ".");
  dx->Fail();
}

void DDV_MinMaxUInt(CDataExchange* dx, UINT value, UINT minValue, UINT maxValue) {
  if (!dx->m_bSaveAndValidate || (value >= minValue && value <= maxValue)) return;
  Tell("Enter a whole number from " + std::to_string(minValue) + " to " + std::to_string(maxValue) + ".");
  dx->Fail();
}
