/*
 * Emulates a WMI client. WmiConnectServer yields a WmiServices for a namespace under root.
 * ExecQuery takes the class from the WQL, then reads rows from the sandbox's wmi.json when it
 * names that namespace and class, and from the host otherwise. The answer file is read again on
 * every call, so an edit applies to the next connect or query, and its "failing" list makes those
 * steps fail. Names match without regard to case because both sides are folded to lower case.
 */
#include "platform/wmi.h"

#include <algorithm>
#include <cwctype>

#include "platform/cpuid.h"
#include "platform/proc_fs.h"
#include "platform/json_bounded.h"
#include "platform/safe_files.h"
#include "platform/sandbox.h"
#include "platform/text.h"

namespace platform {
namespace {

std::wstring Folded(std::wstring_view text) {
  std::wstring out(text);
  for (auto& c : out) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return out;
}

bool SameName(std::string_view utf8, std::wstring_view wide) { return Folded(WidenUtf8(utf8)) == Folded(wide); }

nlohmann::json AnswerFile() {
  // Never through a link: only the administrator's own file holds the machine's answers.
  const auto text = ReadHostFile(SandboxRoot() / "wmi.json");
  // A missing, unparsable or non-object file acts as an empty one: nothing fails and every class
  // falls back to the host rows.
  if (!text) return nlohmann::json::object();
  auto doc = ParseJsonBounded(*text);
  return doc && doc->is_object() ? std::move(*doc) : nlohmann::json::object();
}

bool Failing(const nlohmann::json& answers, std::string_view step) {
  const auto it = answers.find("failing");
  // The step must be a string element of a "failing" array; a "failing" of any other shape fails
  // nothing.
  return it != answers.end() && it->is_array() && std::find(it->begin(), it->end(), step) != it->end();
}

// The member of `object` whose key equals `name` without regard to case.
const nlohmann::json* Member(const nlohmann::json& object, std::wstring_view name) {
  if (!object.is_object()) return nullptr;
  for (const auto& [key, value] : object.items()) {
    // Keys are UTF-8 and are widened before folding; when several keys fold alike, the first in
    // the object's iteration order wins.
    if (SameName(key, name)) return &value;
  }
  return nullptr;
}

std::string Trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  // All-whitespace text becomes empty; otherwise, e.g. "  ABC\n" gives "ABC".
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

nlohmann::json HostRows(std::wstring_view name_space, std::wstring_view class_name) {
  nlohmann::json rows = nlohmann::json::array();
  // Host rows exist only for root\cimv2, in any case; every other namespace answers with no rows.
  if (Folded(name_space) != L"root\\cimv2") return rows;
  if (Folded(class_name) == L"win32_processor") {
    rows.push_back({{"Name", Trimmed(CpuBrandString(HostCpuid()))}});
  } else if (Folded(class_name) == L"win32_baseboard") {
    // No row at all when board_name cannot be read.
    if (const auto board = ReadSysFile("class/dmi/id/board_name")) rows.push_back({{"Product", Trimmed(*board)}});
  }
  return rows;
}

// The class of "SELECT * FROM <class>" (keywords in any case); none for another query.
std::optional<std::wstring> QueriedClass(std::wstring_view wql) {
  const std::wstring folded = Folded(wql);
  constexpr std::wstring_view kPrefix = L"select * from ";
  if (!folded.starts_with(kPrefix)) return std::nullopt;
  // The name is cut from the unfolded query, so its case is kept; e.g. "Select * From
  // Win32_Processor \n" gives "Win32_Processor".
  std::wstring name(wql.substr(kPrefix.size()));
  while (!name.empty() && std::iswspace(static_cast<wint_t>(name.back()))) name.pop_back();
  // A blank inside the name rejects the query, and so does an extra space after FROM, since the
  // name would then start with one; "select * from a where b" is invalid.
  if (name.empty() || name.find_first_of(L" \t") != std::wstring::npos) return std::nullopt;
  return name;
}

}  // namespace

std::optional<nlohmann::json> WmiObject::Get(std::wstring_view property) const {
  // Returns a copy of the stored value.
  if (const auto* value = Member(properties_, property)) return *value;
  return std::nullopt;
}

HRESULT WmiConnectServer(std::wstring_view name_space, std::optional<WmiServices>& services) {
  services.reset();
  if (!IsComInitialized()) return CO_E_NOTINITIALIZED;
  if (Failing(AnswerFile(), "connect")) return WBEM_E_FAILED;
  if (!Folded(name_space).starts_with(L"root\\")) return WBEM_E_INVALID_NAMESPACE;
  services.emplace(std::wstring(name_space));
  return S_OK;
}

HRESULT WmiServices::ExecQuery(std::wstring_view wql, std::vector<WmiObject>& objects) const {
  objects.clear();
  if (!IsComInitialized()) return CO_E_NOTINITIALIZED;
  const auto answers = AnswerFile();
  if (Failing(answers, "query")) return WBEM_E_FAILED;
  const auto class_name = QueriedClass(wql);
  if (!class_name) return WBEM_E_INVALID_QUERY;
  const nlohmann::json* rows = nullptr;
  // A namespace and class found in the file replace the host rows entirely, even when their value
  // is empty or not an array.
  if (const auto* classes = Member(answers, namespace_)) rows = Member(*classes, *class_name);
  // `host` lives in this scope so that `rows` can point to it for the loop below.
  const nlohmann::json host = rows ? nlohmann::json() : HostRows(namespace_, *class_name);
  if (!rows) rows = &host;
  if (rows->is_array()) {
    for (const auto& row : *rows) {
      // Rows that are not JSON objects are skipped silently.
      if (row.is_object()) objects.emplace_back(row);
    }
  }
  return S_OK;
}

}  // namespace platform
