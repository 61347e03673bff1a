// A small long-option parser: "--name=value" or "--name value", typed values (32-bit integer,
// unsigned 64-bit, wide text) and a "given" test. Unknown options and values that do not parse
// stop nothing; such an option simply counts as not given.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

class OptionParser {
 public:
  enum class Type { kInt, kUint64, kText };

  void Add(std::string name, Type type);
  // Parses the arguments, program path first. Returns false when anything was not understood
  // (callers of this program ignore it; the options that parsed are kept).
  bool Parse(const std::vector<std::wstring>& args);

  bool Given(std::string_view name) const;
  // The value of a given option of that type; none when it was not given.
  std::optional<std::int32_t> GetInt(std::string_view name) const;
  std::optional<std::uint64_t> GetUint64(std::string_view name) const;
  std::optional<std::wstring> GetText(std::string_view name) const;
  // The known options whose value did not convert ("--mode=abc: a whole number expected"), in
  // order: they count as not given, and the caller logs them.
  const std::vector<std::string>& refused() const { return refused_; }

 private:
  struct Value {
    Type type = Type::kText;
    std::int32_t int_value = 0;
    std::uint64_t uint64_value = 0;
    std::wstring text;
  };
  static std::optional<Value> Convert(Type type, const std::wstring& text);
  const Value* Find(std::string_view name, Type type) const;

  std::map<std::string, Type, std::less<>> types_;
  std::map<std::string, Value, std::less<>> values_;
  std::vector<std::string> refused_;
};

}  // namespace app
