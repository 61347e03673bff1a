// A reference-counted object of ours handed to the codec library. Created with `new` and held by a
// ComRef; deleted when the last reference goes, whoever holds it.
#pragma once

#include <atomic>
#include <initializer_list>
#include <utility>

#include "archive/sevenzip_abi.h"

namespace bit7z::abi {

template <typename Derived, typename... Interfaces>
class ComObject : public Interfaces... {
 public:
  HRESULT QueryInterface(const Guid& iid, void** object) override {
    *object = nullptr;
    if (iid == kIidUnknown) {
      *object = static_cast<IUnknown*>(static_cast<First*>(this));
    } else {
      static_cast<Derived*>(this)->Find(iid, object);
    }
    if (!*object) return kNoInterface;
    AddRef();
    return kOk;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;  // the virtual destructor reaches the derived one
    return left;
  }

 protected:
  virtual ~ComObject() = default;

  // Sets *object to this object as interface T when `iid` names it.
  template <typename T>
  bool Offer(const Guid& iid, const Guid& offered, void** object) {
    if (!(iid == offered)) return false;
    *object = static_cast<T*>(static_cast<Derived*>(this));
    return true;
  }

 private:
  template <typename F, typename...>
  struct FirstOf {
    using type = F;
  };
  using First = typename FirstOf<Interfaces...>::type;
  std::atomic<ULONG> references_{1};
};

}  // namespace bit7z::abi
