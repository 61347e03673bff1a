/*
 * Tests AddFirewallRule and RemoveFirewallRule against a firewall kept as firewall.json in the
 * sandbox. Each case writes the starting rules, plus an optional "failing" list of requests that
 * should fail, then runs the call and compares the rules left in the file.
 */
#include "machine/firewall_rule.h"

#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox_env.h"

namespace machine {
namespace {

using nlohmann::json;

const std::wstring kPath = L"C:\\Users\\me\\Downloads\\KestrunInstaller.exe";
const std::string kPathUtf8 = "C:\\Users\\me\\Downloads\\KestrunInstaller.exe";

void WriteFirewall(const json& doc) { std::ofstream(testsupport::SandboxRoot() / "firewall.json") << doc.dump(); }

json Rules() {
  std::ifstream in(testsupport::SandboxRoot() / "firewall.json");
  // A missing file reads as no rules.
  return in ? json::parse(in).value("rules", json::array()) : json::array();
}

json Rule(const char* name, std::optional<std::string> app, int action, long profiles, int direction, bool enabled) {
  json r = {{"name", name}, {"action", action}, {"profiles", profiles}, {"direction", direction}, {"enabled", enabled}};
  // When app is none, the application key is left out, which makes a rule without an application.
  if (app) r["application"] = *app;
  return r;
}

// This is the rule as CreateFirewallRule leaves it in the file, so a new rule compares equal to
// kOurs.
const json kOurs = Rule("Kestrun Installer", kPathUtf8, 1, 0x7FFFFFFF, 1, true);
const json kOther = Rule("Other", "C:\\other.exe", 0, 2, 2, true);

TEST(AddFirewallRule, KeepsRepairsOrRecreatesTheRule) {
  struct Case {
    const char* what;
    json before;
    std::vector<json> after;  // the rules after it: a list even of one, which a json would not keep
  };
  // A replaced rule is listed after kOther, because the old rule is removed and the new one is
  // appended. When the new rule object cannot be made, the old rule is still removed, so the list
  // ends empty.
  const Case cases[] = {
      {"no rule: created", {{"rules", {kOther}}}, {kOther, kOurs}},
      {"another path: updated, other settings kept",
       {{"rules", {Rule("Kestrun Installer", "D:\\old\\KestrunInstaller.exe", 0, 4, 2, true)}}},
       {Rule("Kestrun Installer", kPathUtf8, 0, 4, 2, true)}},
      {"path differing only in case is updated",
       {{"rules", {Rule("Kestrun Installer", "c:\\users\\me\\downloads\\kestruninstaller.exe", 1, 1, 1, true)}}},
       {Rule("Kestrun Installer", kPathUtf8, 1, 1, 1, true)}},
      {"disabled: enabled again", {{"rules", {Rule("Kestrun Installer", kPathUtf8, 1, 1, 1, false)}}},
       {Rule("Kestrun Installer", kPathUtf8, 1, 1, 1, true)}},
      {"no application: given ours", {{"rules", {Rule("Kestrun Installer", std::nullopt, 1, 1, 1, true)}}},
       {Rule("Kestrun Installer", kPathUtf8, 1, 1, 1, true)}},
      {"cannot be updated: replaced",
       {{"rules", {Rule("Kestrun Installer", "D:\\old.exe", 0, 4, 2, true), kOther}}, {"failing", {"set_application"}}},
       {kOther, kOurs}},
      {"enabled state unreadable: replaced",
       {{"rules", {Rule("Kestrun Installer", kPathUtf8, 1, 1, 1, true)}}, {"failing", {"get_enabled"}}}, {kOurs}},
      {"policy unavailable: nothing", {{"rules", {kOther}}, {"failing", {"policy"}}}, {kOther}},
      {"no new rule object: nothing", {{"rules", json::array()}, {"failing", {"new_rule"}}}, {}},
  };
  for (const auto& c : cases) {
    WriteFirewall(c.before);
    AddFirewallRule(kInstallerFirewallRuleName, kPath);
    EXPECT_EQ(Rules(), json(c.after)) << c.what;
  }
}

TEST(AddFirewallRule, ANewFolderOnTheNextRunUpdatesTheLeftOverRule) {
  // The first call creates the rule and the second repairs its path, so only one rule remains.
  AddFirewallRule(kInstallerFirewallRuleName, L"C:\\first\\KestrunInstaller.exe");
  AddFirewallRule(kInstallerFirewallRuleName, kPath);
  EXPECT_EQ(Rules(), json::array({kOurs}));
}

TEST(RemoveFirewallRule, RemovesOnlyThatRule) {
  struct Case {
    const char* what;
    json before;
    std::vector<json> after;  // the rules after it: a list even of one, which a json would not keep
  };
  const Case cases[] = {
      {"present", {{"rules", {kOther, kOurs}}}, {kOther}},
      {"absent", {{"rules", {kOther}}}, {kOther}},
      {"lookup fails", {{"rules", {kOurs}}, {"failing", {"item"}}}, {kOurs}},
      {"policy unavailable", {{"rules", {kOurs}}, {"failing", {"policy"}}}, {kOurs}},
  };
  for (const auto& c : cases) {
    WriteFirewall(c.before);
    RemoveFirewallRule(kInstallerFirewallRuleName);
    EXPECT_EQ(Rules(), json(c.after)) << c.what;
  }
}

}  // namespace
}  // namespace machine
