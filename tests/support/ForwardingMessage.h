// A message that hands every call to another message. A test derives from it and overrides
// only the calls whose answers it changes (a store that refuses a value, a table that cannot
// be read, a message that is not one of the store's own objects).
#pragma once

#include <utility>

#include "platform/com/comobject.h"
#include "platform/com/comptr.h"
#include "platform/mapi/mapicom.h"
#include "platform/mapi/mapidefs.h"

namespace arvolin::testing {

// Each IMessage method shown passes its arguments unchanged to inner_ and returns inner_'s result.
// A derived test overrides one of them, and may still call inner_ for the real answer before
// changing it.
class ForwardingMessage : public ComObject<IMessage> {
 public:
  explicit ForwardingMessage(IMessage* inner) : inner_(inner) {}
  // This constructor moves the ComPtr into inner_.
  explicit ForwardingMessage(ComPtr<IMessage> inner) : inner_(std::move(inner)) {}

  HRESULT GetLastError(HRESULT h, ULONG f, LPMAPIERROR* e) override { return inner_->GetLastError(h, f, e); }
  HRESULT SaveChanges(ULONG f) override { return inner_->SaveChanges(f); }
  HRESULT GetProps(LPSPropTagArray t, ULONG f, ULONG* c, LPSPropValue* v) override {
    return inner_->GetProps(t, f, c, v);
  }
  HRESULT GetPropList(ULONG f, LPSPropTagArray* t) override { return inner_->GetPropList(f, t); }
  // Opened properties, and the tables and attachments below, come straight from inner_, so calls
  // on them bypass this object and its overrides.
  HRESULT OpenProperty(ULONG t, LPCIID i, ULONG o, ULONG f, LPUNKNOWN* u) override {
    return inner_->OpenProperty(t, i, o, f, u);
  }
  // A derived class can refuse a value by overriding SetProps and returning an error before inner_
  // sees it.
  HRESULT SetProps(ULONG c, LPSPropValue v, LPSPropProblemArray* p) override { return inner_->SetProps(c, v, p); }
  HRESULT DeleteProps(LPSPropTagArray t, LPSPropProblemArray* p) override { return inner_->DeleteProps(t, p); }
  // CopyTo and CopyProps run on inner_, so a derived class's GetProps override does not change
  // what they copy.
  HRESULT CopyTo(ULONG a, LPCIID b, LPSPropTagArray c, ULONG_PTR d, LPMAPIPROGRESS e, LPCIID f, LPVOID g, ULONG h,
                 LPSPropProblemArray* i) override {
    return inner_->CopyTo(a, b, c, d, e, f, g, h, i);
  }
  HRESULT CopyProps(LPSPropTagArray a, ULONG_PTR b, LPMAPIPROGRESS c, LPCIID d, LPVOID e, ULONG f,
                    LPSPropProblemArray* g) override {
    return inner_->CopyProps(a, b, c, d, e, f, g);
  }
  HRESULT GetNamesFromIDs(LPSPropTagArray* a, LPGUID b, ULONG c, ULONG* d, LPMAPINAMEID** e) override {
    return inner_->GetNamesFromIDs(a, b, c, d, e);
  }
  HRESULT GetIDsFromNames(ULONG a, LPMAPINAMEID* b, ULONG c, LPSPropTagArray* d) override {
    return inner_->GetIDsFromNames(a, b, c, d);
  }
  HRESULT GetAttachmentTable(ULONG f, LPMAPITABLE* t) override { return inner_->GetAttachmentTable(f, t); }
  HRESULT OpenAttach(ULONG n, LPCIID i, ULONG f, LPATTACH* a) override { return inner_->OpenAttach(n, i, f, a); }
  HRESULT CreateAttach(LPCIID i, ULONG f, ULONG* n, LPATTACH* a) override { return inner_->CreateAttach(i, f, n, a); }
  HRESULT DeleteAttach(ULONG n, ULONG_PTR u, LPMAPIPROGRESS p, ULONG f) override {
    return inner_->DeleteAttach(n, u, p, f);
  }
  HRESULT GetRecipientTable(ULONG f, LPMAPITABLE* t) override { return inner_->GetRecipientTable(f, t); }
  HRESULT ModifyRecipients(ULONG f, LPADRLIST l) override { return inner_->ModifyRecipients(f, l); }
  // SubmitMessage and SetReadFlag also reach inner_ unless they are overridden.
  HRESULT SubmitMessage(ULONG f) override { return inner_->SubmitMessage(f); }
  HRESULT SetReadFlag(ULONG f) override { return inner_->SetReadFlag(f); }

 protected:
  // Protected, so that derived tests can call the wrapped message directly.
  ComPtr<IMessage> inner_;
};

}  // namespace arvolin::testing
