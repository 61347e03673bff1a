// The machine's management instrumentation, as a WMI client sees it: connect to a namespace, run a
// "SELECT * FROM <class>" query, read the rows' properties. The answers come from "wmi.json" in the
// sandbox root when it names the namespace and class:
//
//   {"ROOT\\SecurityCenter2": {"AntiVirusProduct": [{"displayName": "..."}]},
//    "failing": ["connect", "query"]}
//
// else from the host: Win32_Processor's Name is the processor's brand string, Win32_BaseBoard's
// Product is <sys>/class/dmi/id/board_name; every other class (the security center's included) has
// no rows here. Namespace, class and property names compare without regard to case. COM must be
// initialized on the calling thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/com.h"

namespace platform {

inline constexpr HRESULT WBEM_E_FAILED = static_cast<HRESULT>(0x80041001u);
inline constexpr HRESULT WBEM_E_INVALID_NAMESPACE = static_cast<HRESULT>(0x8004100Eu);
inline constexpr HRESULT WBEM_E_INVALID_QUERY = static_cast<HRESULT>(0x80041017u);

// One object of a query's result: property name -> value (a JSON string is a VT_BSTR).
class WmiObject {
 public:
  explicit WmiObject(nlohmann::json properties) : properties_(std::move(properties)) {}
  // The property's value; none when the object has no such property.
  std::optional<nlohmann::json> Get(std::wstring_view property) const;

 private:
  nlohmann::json properties_;
};

class WmiServices {
 public:
  explicit WmiServices(std::wstring name_space) : namespace_(std::move(name_space)) {}
  // ExecQuery in "WQL"; the objects in the order of the answer.
  HRESULT ExecQuery(std::wstring_view wql, std::vector<WmiObject>& objects) const;

 private:
  std::wstring namespace_;
};

// ConnectServer of a locator: the namespace's services.
HRESULT WmiConnectServer(std::wstring_view name_space, std::optional<WmiServices>& services);

}  // namespace platform
