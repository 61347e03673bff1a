// libFuzzer target for the profile (INI) files the SDK keeps, which the user's account can change:
// a document is parsed, read by section and key, changed and written again. A value that was set
// reads back as set, from the document and from its written text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "identity/ini_profile.h"

// The wide strings and the line list as the profile code uses them, instantiated in this source
// (built optimised): the linker keeps these copies before the unoptimised ones of the library, whose
// every comparison the coverage would otherwise trace.
template class std::basic_string<wchar_t>;
template class std::vector<std::wstring>;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  identity::IniDocument document = identity::IniDocument::Parse(text);
  document.Get(L"DeviceId", L"Id");
  document.Get(L"", L"");
  document.Set(L"Counters", L"A100", L"42");
  Check(document.Get(L"counters", L"a100") == L"42");
  Check(identity::IniDocument::Parse(document.Serialize()).Get(L"COUNTERS", L"A100") == L"42");
  return 0;
}
