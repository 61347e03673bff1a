/*
 * Splits an archive item path on either separator and accepts it only when each element passes
 * IsSafePathElement.
 */
#include "archive/item_path.h"

#include "platform/paths.h"

namespace bit7z {

std::optional<std::vector<std::wstring>> SafeItemElements(std::wstring_view item_path) {
  std::vector<std::wstring> elements;
  std::size_t start = 0;
  while (start <= item_path.size()) {
    std::size_t end = item_path.find_first_of(L"/\\", start);
    if (end == std::wstring_view::npos) end = item_path.size();
    const std::wstring_view element = item_path.substr(start, end - start);
    // Example: "a/b/" yields a and b, its last empty element dropped; "a//b" sends its empty
    // middle element to the check.
    const bool trailing = end == item_path.size() && !elements.empty() && element.empty();
    if (!trailing) {
      if (!platform::IsSafePathElement(element)) return std::nullopt;
      elements.emplace_back(element);
    }
    start = end + 1;
  }
  return elements;
}

}  // namespace bit7z
