/*
 * Keeps the installer's firewall rule in place through the platform firewall objects.
 * AddFirewallRule first tries to repair an existing rule of the name with
 * UpdateFirewallRuleApplication; if that fails, it removes the rule and creates a new one. Any
 * platform request that fails makes the function stop without an error.
 */
#include "machine/firewall_rule.h"

namespace machine {

std::optional<platform::FirewallRules> GetFirewallRules() { return platform::FirewallRules::Open(); }

std::optional<platform::FirewallRuleRef> FindFirewallRule(const platform::FirewallRules& rules,
                                                          std::wstring_view rule_name) {
  return rules.Item(rule_name);
}

bool UpdateFirewallRuleApplication(const platform::FirewallRuleRef& rule, std::wstring_view application_path) {
  const auto application = rule.GetApplicationName();
  // An unreadable application name fails here, and the caller then replaces the rule.
  if (!application) return false;
  // A rule without an application is given ours.
  if (!application->has_value() || **application != application_path) {
    if (!rule.SetApplicationName(application_path)) return false;
  }
  const auto enabled = rule.GetEnabled();
  if (!enabled) return false;
  // An unreadable enabled state also fails; an enabled rule is left as it is.
  return *enabled || rule.SetEnabled(true);
}

void CreateFirewallRule(const platform::FirewallRules& rules, std::wstring_view rule_name,
                        std::wstring_view application_path) {
  auto rule = rules.NewRule();
  if (!rule) return;
  rule->name = std::wstring(rule_name);
  rule->application = std::wstring(application_path);
  rule->action = platform::kFirewallActionAllow;
  rule->profiles = platform::kFirewallProfilesAll;
  rule->enabled = true;
  rules.Add(*rule);
}

void RemoveFirewallRuleByName(const platform::FirewallRules& rules, std::wstring_view rule_name) {
  rules.Remove(rule_name);
}

void AddFirewallRule(std::wstring_view rule_name, std::wstring_view application_path) {
  const auto rules = GetFirewallRules();
  if (!rules) return;
  if (const auto rule = FindFirewallRule(*rules, rule_name)) {
    if (UpdateFirewallRuleApplication(*rule, application_path)) return;
    // A failed repair replaces the rule, and the new rule keeps none of the old one's settings.
    RemoveFirewallRuleByName(*rules, rule_name);
  }
  CreateFirewallRule(*rules, rule_name, application_path);
}

void RemoveFirewallRule(std::wstring_view rule_name) {
  const auto rules = GetFirewallRules();
  if (!rules) return;
  if (FindFirewallRule(*rules, rule_name)) RemoveFirewallRuleByName(*rules, rule_name);
}

}  // namespace machine
