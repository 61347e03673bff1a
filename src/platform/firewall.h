// The firewall of the sandboxed machine, shaped like the firewall policy's rule collection: rules by
// name, each with an application path, action, profiles, direction and enabled state. Kept in
// "firewall.json" in the sandbox root; its "failing" array makes operations fail for tests:
//   "policy", "item", "add", "remove", "new_rule", "get_application", "set_application",
//   "get_enabled", "set_enabled".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform {

inline constexpr int kFirewallActionBlock = 0;
inline constexpr int kFirewallActionAllow = 1;
inline constexpr long kFirewallProfilesAll = 0x7FFFFFFF;
inline constexpr int kFirewallDirectionIn = 1;
inline constexpr int kFirewallDirectionOut = 2;

struct FirewallRule {
  std::wstring name;
  std::optional<std::wstring> application;  // absent: the rule names no application
  int action = kFirewallActionBlock;        // a new rule object's defaults
  long profiles = kFirewallProfilesAll;
  int direction = kFirewallDirectionIn;
  bool enabled = false;
};

void to_json(nlohmann::json& j, const FirewallRule& r);
void from_json(const nlohmann::json& j, FirewallRule& r);

// A rule that exists in the collection, addressed by its name (the first rule of that name).
class FirewallRuleRef {
 public:
  explicit FirewallRuleRef(std::wstring name) : name_(std::move(name)) {}
  const std::wstring& name() const { return name_; }
  // The application path; none when the call fails; an absent path is an empty optional inside.
  std::optional<std::optional<std::wstring>> GetApplicationName() const;
  bool SetApplicationName(std::wstring_view path) const;
  std::optional<bool> GetEnabled() const;
  bool SetEnabled(bool enabled) const;

 private:
  std::wstring name_;
};

// The rule collection of the firewall policy.
class FirewallRules {
 public:
  // None when the policy cannot be reached.
  static std::optional<FirewallRules> Open();
  // The rule of that name; none when there is none or the lookup fails.
  std::optional<FirewallRuleRef> Item(std::wstring_view name) const;
  // A new rule object with the defaults; none when it cannot be created.
  std::optional<FirewallRule> NewRule() const;
  bool Add(const FirewallRule& rule) const;
  // Removes the rules of that name; true also when there was none.
  bool Remove(std::wstring_view name) const;

 private:
  FirewallRules() = default;
};

}  // namespace platform
