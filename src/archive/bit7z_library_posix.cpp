/*
 * Loads the codec library at run time, binds the six exported functions the archive layer calls
 * into an Api table, and checks through GetModuleProp that the library speaks the plain IUnknown
 * interface type before any object is made. The abi helpers then work through that table: Variant
 * clears what the library filled, BstrText reads its length-prefixed strings, and
 * CreateFormatObject scans the library's handlers for the 7z one and creates it by class id.
 */
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "archive/bit7z.h"
#include "archive/library_api.h"
#include "platform/library.h"
#include "platform/text.h"

namespace bit7z {
namespace {

// Looks up one export by name as type Fn; a missing export throws instead of leaving a null
// pointer in the table.
template <typename Fn>
Fn Export(void* handle, const char* name) {
  const Fn fn = platform::LibraryFunction<Fn>(handle, name);
  if (!fn) throw BitException(BitError::kMissingExport, fmt::format("codec library does not export {}", name));
  return fn;
}

// A property counts only when the call succeeds and the variant holds a 32-bit unsigned value; a
// success with another type still throws, with 0x00000000 in its text.
std::uint32_t ModuleProp(const abi::Api& api, abi::PROPID id) {
  abi::Variant value(api);
  const abi::HRESULT result = api.get_module_prop(id, value.get());
  if (result != abi::kOk || (*value).vt != abi::kVtUi4) {
    throw BitException(BitError::kInterfaceMismatch, abi::HresultText("codec library does not describe its interface", result));
  }
  return (*value).uint32_value;
}

}  // namespace

Bit7zLibrary::Bit7zLibrary(std::wstring_view library_path) : api_(std::make_unique<abi::Api>()) {
  library_ = platform::LoadCheckedLibrary(library_path);
  if (!library_.handle) {
    throw BitException(BitError::kLibraryNotLoaded, fmt::format("cannot load codec library {}: {}",
                                                                platform::NarrowUtf8(library_path), library_.error));
  }
  void* const handle = library_.handle;
  try {
    api_->create_object = Export<abi::CreateObjectFn>(handle, "CreateObject");
    api_->get_module_prop = Export<abi::GetModulePropFn>(handle, "GetModuleProp");
    api_->get_number_of_formats = Export<abi::GetNumberOfFormatsFn>(handle, "GetNumberOfFormats");
    api_->get_handler_property = Export<abi::GetHandlerProperty2Fn>(handle, "GetHandlerProperty2");
    api_->sys_alloc_string = Export<abi::SysAllocStringFn>(handle, "SysAllocString");
    api_->variant_clear = Export<abi::VariantClearFn>(handle, "VariantClear");
    // variant_clear is already bound here, which ModuleProp needs because its Variant clears
    // through it when it goes out of scope.
    const std::uint32_t interface_type = ModuleProp(*api_, abi::kModuleInterfaceType);
    if (interface_type != abi::kInterfaceTypePlainUnknown) {
      throw BitException(BitError::kInterfaceMismatch,
                         fmt::format("codec library uses interface type {}, this program speaks type {}",
                                     interface_type, abi::kInterfaceTypePlainUnknown));
    }
    api_->version = ModuleProp(*api_, abi::kModuleVersion);
  } catch (...) {
    platform::UnloadLibrary(library_);
    throw;
  }
}

Bit7zLibrary::~Bit7zLibrary() {
  // Every handler and stream made through the library is released before its call returns.
  platform::UnloadLibrary(library_);
}

std::uint32_t Bit7zLibrary::version() const { return api_->version; }

namespace abi {

std::wstring BstrText(BSTR text) {
  if (!text) return {};
  std::uint32_t bytes = 0;
  // The 32-bit prefix just before the text counts bytes; with a 4-byte wchar_t a prefix of 12
  // gives 3 characters, embedded NULs kept.
  std::memcpy(&bytes, reinterpret_cast<const char*>(text) - sizeof(bytes), sizeof(bytes));
  return std::wstring(text, bytes / sizeof(wchar_t));
}

std::string HresultText(std::string_view what, HRESULT result) {
  // For example kFail gives "<what> (0x80004005)"; the unsigned cast keeps the hex free of a minus
  // sign.
  return fmt::format("{} (0x{:08X})", what, static_cast<std::uint32_t>(result));
}

void CreateFormatObject(const Api& api, BitFormat format, const Guid& iid, void** object) {
  const std::wstring wanted = format == BitFormat::SevenZip ? L"7z" : L"";
  std::uint32_t count = 0;
  if (api.get_number_of_formats(&count) != kOk) count = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    Variant name(api);
    if (api.get_handler_property(i, kHandlerName, name.get()) != kOk || (*name).vt != kVtBstr ||
        BstrText((*name).bstr) != wanted) {
      continue;
    }
    // Once the named handler is found, a missing or short class id ends the search, so it also
    // ends in the no-handler exception.
    Variant class_id(api);
    if (api.get_handler_property(i, kHandlerClassId, class_id.get()) != kOk || (*class_id).vt != kVtBstr ||
        BstrText((*class_id).bstr).size() * sizeof(wchar_t) < sizeof(Guid)) {
      break;
    }
    Guid id{};
    std::memcpy(&id, (*class_id).bstr, sizeof(id));
    const HRESULT result = api.create_object(&id, &iid, object);
    if (result != kOk || !*object) {
      throw BitException(BitError::kFormatUnavailable, HresultText("codec library cannot make a 7z handler", result));
    }
    return;
  }
  throw BitException(BitError::kFormatUnavailable, "codec library has no 7z handler");
}

}  // namespace abi
}  // namespace bit7z
