// What the archive layer holds of a loaded codec library: its exported functions, and small owners
// of the library's strings, variants and objects.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "archive/bit7z.h"
#include "archive/sevenzip_abi.h"

namespace bit7z::abi {

struct Api {
  CreateObjectFn create_object = nullptr;
  GetModulePropFn get_module_prop = nullptr;
  GetNumberOfFormatsFn get_number_of_formats = nullptr;
  GetHandlerProperty2Fn get_handler_property = nullptr;
  SysAllocStringFn sys_alloc_string = nullptr;
  VariantClearFn variant_clear = nullptr;
  std::uint32_t version = 0;
};

// A variant filled by the library and cleared by it.
class Variant {
 public:
  explicit Variant(const Api& api) : api_(api) { value_.vt = kVtEmpty; }
  ~Variant() { api_.variant_clear(&value_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  PropVariant* get() { return &value_; }
  const PropVariant& operator*() const { return value_; }

 private:
  const Api& api_;
  PropVariant value_{};
};

// A library string's text (its length prefix counts bytes, the text may hold NULs).
std::wstring BstrText(BSTR text);

// A reference to a library object; released at the end.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  explicit ComRef(T* object) : object_(object) {}
  ~ComRef() { reset(); }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ComRef(ComRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ComRef& operator=(ComRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  void reset() {
    if (object_) object_->Release();
    object_ = nullptr;
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  void** out() {
    reset();
    return reinterpret_cast<void**>(&object_);
  }

 private:
  T* object_ = nullptr;
};

// A new handler object of the format, asking for interface `iid`; throws BitException.
void CreateFormatObject(const Api& api, BitFormat format, const Guid& iid, void** object);

// "<what> (0x8000...)" text for a failed library call.
std::string HresultText(std::string_view what, HRESULT result);

}  // namespace bit7z::abi
