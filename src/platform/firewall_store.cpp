/*
 * Backs the firewall rule collection with the "rules" array of the sandbox's firewall.json,
 * through one shared JsonStore. Readers take a fresh Read of the document for each call; writers
 * go through Update, check their operation's name against the store's failing list, decode the
 * whole array, change it and write the whole array back. A FirewallRuleRef holds only a name, so
 * each getter or setter looks the rule up again and reaches the first rule of that name.
 */
#include "platform/firewall.h"

#include "platform/json_integer.h"
#include "platform/json_store.h"
#include "platform/text.h"

namespace platform {
namespace {

const JsonStore& Store() {
  static const JsonStore store("firewall.json");
  return store;
}

// Decodes each array entry on its own; an entry that throws (no "name", or a field of the wrong
// JSON type) is skipped, so the list may be shorter than the array.
std::vector<FirewallRule> RulesOf(const nlohmann::json& doc) {
  std::vector<FirewallRule> rules;
  if (const auto it = doc.find("rules"); it != doc.end() && it->is_array()) {
    for (const auto& r : *it) {
      try {
        rules.push_back(r.get<FirewallRule>());
      } catch (const nlohmann::json::exception&) {
        // A broken entry is left out.
      }
    }
  }
  return rules;
}

// Runs `change` on the first rule of the name, unless the operation fails.
bool ChangeRule(std::wstring_view name, std::string_view operation, const std::function<void(FirewallRule&)>& change) {
  // Assigning the decoded list back rewrites the whole array, so entries RulesOf skipped are not
  // in what is written.
  return Store().Update([&](nlohmann::json& doc) {
    if (JsonStore::Fails(doc, operation)) return false;
    auto rules = RulesOf(doc);
    for (auto& rule : rules) {
      if (rule.name == name) {
        change(rule);
        doc["rules"] = rules;
        return true;
      }
    }
    // No rule of that name: the lambda returns false and nothing in `doc` has been changed.
    return false;
  });
}

std::optional<FirewallRule> ReadRule(std::wstring_view name, std::string_view operation) {
  const auto doc = Store().Read();
  if (JsonStore::Fails(doc, operation)) return std::nullopt;
  for (auto& rule : RulesOf(doc)) {
    if (rule.name == name) return rule;
  }
  return std::nullopt;
}

}  // namespace

// "application" is written only when present, so from_json can tell an absent path from an empty
// one.
void to_json(nlohmann::json& j, const FirewallRule& r) {
  j = {{"name", NarrowUtf8(r.name)},
       {"action", r.action},
       {"profiles", r.profiles},
       {"direction", r.direction},
       {"enabled", r.enabled}};
  if (r.application) j["application"] = NarrowUtf8(*r.application);
}

void from_json(const nlohmann::json& j, FirewallRule& r) {
  r.name = WidenUtf8(j.at("name").get<std::string>());
  // Reset first, because `r` may be a reused object whose earlier path must not survive a document
  // without "application".
  r.application.reset();
  if (j.contains("application")) r.application = WidenUtf8(j["application"].get<std::string>());
  r.action = ReadJsonInteger(j, "action", kFirewallActionBlock);
  r.profiles = ReadJsonInteger(j, "profiles", kFirewallProfilesAll);
  r.direction = ReadJsonInteger(j, "direction", kFirewallDirectionIn);
  // j.value throws when "enabled" is present but not a boolean; RulesOf catches it and skips the
  // entry.
  r.enabled = j.value("enabled", false);
}

std::optional<std::optional<std::wstring>> FirewallRuleRef::GetApplicationName() const {
  const auto rule = ReadRule(name_, "get_application");
  if (!rule) return std::nullopt;
  return rule->application;
}

bool FirewallRuleRef::SetApplicationName(std::wstring_view path) const {
  return ChangeRule(name_, "set_application", [&](FirewallRule& r) { r.application = std::wstring(path); });
}

std::optional<bool> FirewallRuleRef::GetEnabled() const {
  const auto rule = ReadRule(name_, "get_enabled");
  if (!rule) return std::nullopt;
  return rule->enabled;
}

bool FirewallRuleRef::SetEnabled(bool enabled) const {
  return ChangeRule(name_, "set_enabled", [&](FirewallRule& r) { r.enabled = enabled; });
}

std::optional<FirewallRules> FirewallRules::Open() {
  if (JsonStore::Fails(Store().Read(), "policy")) return std::nullopt;
  return FirewallRules();
}

std::optional<FirewallRuleRef> FirewallRules::Item(std::wstring_view name) const {
  // Only checks that the rule exists now; the returned reference reads the store again on each
  // call, so a later call can find the rule gone.
  if (!ReadRule(name, "item")) return std::nullopt;
  return FirewallRuleRef(std::wstring(name));
}

std::optional<FirewallRule> FirewallRules::NewRule() const {
  if (JsonStore::Fails(Store().Read(), "new_rule")) return std::nullopt;
  return FirewallRule{};
}

bool FirewallRules::Add(const FirewallRule& rule) const {
  return Store().Update([&](nlohmann::json& doc) {
    if (JsonStore::Fails(doc, "add")) return false;
    auto rules = RulesOf(doc);
    // A rule whose name is already taken is appended anyway; Item and FirewallRuleRef then reach
    // only the earlier one.
    rules.push_back(rule);
    doc["rules"] = rules;
    return true;
  });
}

bool FirewallRules::Remove(std::wstring_view name) const {
  return Store().Update([&](nlohmann::json& doc) {
    if (JsonStore::Fails(doc, "remove")) return false;
    auto rules = RulesOf(doc);
    // Drops every rule of the name, not only the first, and still succeeds when none matched.
    std::erase_if(rules, [&](const FirewallRule& r) { return r.name == name; });
    doc["rules"] = rules;
    return true;
  });
}

}  // namespace platform
