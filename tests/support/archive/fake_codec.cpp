// A codec library that exports the expected functions but describes another interface layout (a
// virtual destructor in IUnknown); the archive layer must refuse to use it.
#include <cstdint>
#include <cstring>

#include "archive/sevenzip_abi.h"

using namespace bit7z::abi;

extern "C" {
HRESULT CreateObject(const Guid*, const Guid*, void** object) {
  *object = nullptr;
  return kNotImplemented;
}
HRESULT GetModuleProp(PROPID id, PropVariant* value) {
  value->vt = kVtUi4;
  value->uint32_value = id == kModuleInterfaceType ? 1 : 0x10000;
  return kOk;
}
HRESULT GetNumberOfFormats(std::uint32_t* count) {
  *count = 0;
  return kOk;
}
HRESULT GetHandlerProperty2(std::uint32_t, PROPID, PropVariant*) { return kNotImplemented; }
BSTR SysAllocString(const wchar_t*) { return nullptr; }
HRESULT VariantClear(PropVariant* value) {
  value->vt = kVtEmpty;
  return kOk;
}
}
