#include "addin/AddinErrors.h"

#include "platform/com/comerror.h"
#include "platform/ui/window.h"

#include <exception>

void ShowCaughtError(CWnd* owner) {
  try {
    throw;
  } catch (const _com_error& e) {
    AfxMessageBox(e.ErrorMessage());
  } catch (const std::exception& e) {
    if (owner)
      owner->MessageBox(e.what(), "", MB_OK);
    else
      MessageBoxA(nullptr, e.what(), "", MB_OK);
  } catch (...) {
    // The reporter of errors has nobody left to tell.
  }
}
