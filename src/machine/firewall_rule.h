// The installer's own firewall rule: at start-up a rule of the name allows the installer's path and
// is enabled; at shut-down it is removed. Every failure is silent: a firewall that cannot be reached
// leaves the run without the rule.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/firewall.h"

namespace machine {

inline constexpr std::wstring_view kInstallerFirewallRuleName = L"Kestrun Installer";

// Keeps or repairs the rule of that name so that it allows `application_path` and is enabled;
// a rule that cannot be repaired is replaced by a new one.
void AddFirewallRule(std::wstring_view rule_name, std::wstring_view application_path);
// Removes the rule of that name when there is one.
void RemoveFirewallRule(std::wstring_view rule_name);

std::optional<platform::FirewallRules> GetFirewallRules();
std::optional<platform::FirewallRuleRef> FindFirewallRule(const platform::FirewallRules& rules,
                                                          std::wstring_view rule_name);
// True when the rule now allows `application_path` (compared exactly) and is enabled.
bool UpdateFirewallRuleApplication(const platform::FirewallRuleRef& rule, std::wstring_view application_path);
// A new enabled rule allowing the application in all profiles.
void CreateFirewallRule(const platform::FirewallRules& rules, std::wstring_view rule_name,
                        std::wstring_view application_path);
void RemoveFirewallRuleByName(const platform::FirewallRules& rules, std::wstring_view rule_name);

}  // namespace machine
