// A base for reference-counted COM-style objects: thread-safe counts, QueryInterface over the
// listed interfaces and their base interfaces, deletion at the last Release.
//
//   class MemoryStream : public ComObject<IStream> { ... };
//   ComPtr<MemoryStream> s = MakeComObject<MemoryStream>(args...);
//
// Every interface named in the list (and each of its bases) needs ComInterfaceTraits: the IID
// it answers (null for a helper class that answers none) and its base.
#pragma once

#include "platform/com/comptr.h"
#include "platform/com/dispatch.h"
#include "platform/com/stream.h"
#include "platform/com/unknown.h"

#include <atomic>
#include <type_traits>
#include <new>
#include <utility>

template <class I>
struct ComInterfaceTraits;  // static constexpr const IID* iid; using Base = ... (void ends the chain)

template <>
struct ComInterfaceTraits<IUnknown> {
  static constexpr const IID* iid = &IID_IUnknown;
  using Base = void;
};
template <>
struct ComInterfaceTraits<IDispatch> {
  static constexpr const IID* iid = &IID_IDispatch;
  using Base = IUnknown;
};
template <>
struct ComInterfaceTraits<ISupportErrorInfo> {
  static constexpr const IID* iid = &IID_ISupportErrorInfo;
  using Base = IUnknown;
};
template <>
struct ComInterfaceTraits<ISequentialStream> {
  static constexpr const IID* iid = &IID_ISequentialStream;
  using Base = IUnknown;
};
template <>
struct ComInterfaceTraits<IStream> {
  static constexpr const IID* iid = &IID_IStream;
  using Base = ISequentialStream;
};

// Declares the traits of an interface from its IID and base, at namespace scope.
#define ARVOLIN_COM_INTERFACE(Itf, Iid, BaseItf)          \
  template <>                                           \
  struct ComInterfaceTraits<Itf> {                      \
    static constexpr const IID* iid = &(Iid);           \
    using Base = BaseItf;                               \
  }

namespace com_detail {
template <class I>
void* FindInChain(I* p, REFIID riid) {
  using T = ComInterfaceTraits<I>;
  if (T::iid && IsEqualGUID(*T::iid, riid)) return static_cast<void*>(p);
  if constexpr (std::is_void_v<typename T::Base>) {
    return nullptr;
  } else {
    return FindInChain<typename T::Base>(static_cast<typename T::Base*>(p), riid);
  }
}
}  // namespace com_detail

template <class First, class... Rest>
class ComObject : public First, public Rest... {
 public:
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    void* found = nullptr;
    if (IsEqualGUID(riid, IID_IUnknown)) {
      found = static_cast<IUnknown*>(static_cast<First*>(this));
    } else {
      found = com_detail::FindInChain<First>(static_cast<First*>(this), riid);
      ((found = found ? found : com_detail::FindInChain<Rest>(static_cast<Rest*>(this), riid)), ...);
      if (!found) found = QueryExtraInterface(riid);
    }
    if (!found) return E_NOINTERFACE;
    AddRef();
    *ppv = found;
    return S_OK;
  }
  ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }
  ULONG RefCount() const { return refs_.load(std::memory_order_relaxed); }

 protected:
  ComObject() = default;
  virtual ~ComObject() = default;
  // Interfaces not in the list (tear-offs, aggregation); the result must not be AddRef'd yet.
  virtual void* QueryExtraInterface(REFIID) { return nullptr; }

 private:
  std::atomic<ULONG> refs_{0};
};

// Creates T and hands out its first reference.
template <class T, class... Args>
ComPtr<T> MakeComObject(Args&&... args) {
  return ComPtr<T>(new T(std::forward<Args>(args)...));
}
