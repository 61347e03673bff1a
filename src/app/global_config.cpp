/*
 * Builds the installer's process-wide configuration. The constructor registers the options listed
 * in kOptions and parses the argument list, and GetGlobalConfig creates one never-destroyed
 * instance during static initialisation. Init then runs in a fixed order: it reads the install
 * JSON (from a continue-install task or the block appended to the program), merges the from-source
 * option into it, converts and stores the result, lets command-line options override fields, scans
 * the pseudo-protocol URL, and finally writes the version and registry values. Fields shared
 * between threads sit behind mutex_ and are read and written as whole copies through the getters
 * and setters. A configuration that fails a check does not stop start-up: it only sets
 * unusable_config_notice.
 */
#include "app/global_config.h"

#include "app/install_state.h"
#include "app/install_settings.h"
#include "app/multi_inst.h"
#include "base/json_parse.h"
#include "base/logger.h"
#include "base/registry.h"
#include "base/text.h"
#include "machine/command_line.h"
#include "platform/paths.h"

namespace app {
namespace {

using nlohmann::json;

// Registration order of the options.
constexpr struct {
  const char* name;
  OptionParser::Type type;
} kOptions[] = {
    {"force-channel", OptionParser::Type::kUint64},
    {"mode", OptionParser::Type::kInt},
    {"pullup-type", OptionParser::Type::kInt},
    {"show-install-tips", OptionParser::Type::kInt},
    {"disable-self-update", OptionParser::Type::kInt},
    {"full-install", OptionParser::Type::kInt},
    {"auto-start-market", OptionParser::Type::kInt},
    {"client-type", OptionParser::Type::kInt},
    {"create-desktop-link", OptionParser::Type::kInt},
    {"create-start-menu-link", OptionParser::Type::kInt},
    {"engine-type", OptionParser::Type::kInt},
    {"install-action", OptionParser::Type::kInt},
    {"install-ui", OptionParser::Type::kInt},
    {"app-install-mode", OptionParser::Type::kInt},
    {"auto-authorize", OptionParser::Type::kInt},
    {"auto-continue-install", OptionParser::Type::kInt},
    {"app-id", OptionParser::Type::kText},
    {"from-source", OptionParser::Type::kText},
    {"from", OptionParser::Type::kInt},
    {"download-directory", OptionParser::Type::kText},
    {"pseudo-protocol", OptionParser::Type::kText},
    {"sdk-product", OptionParser::Type::kText},
    {"window-config", OptionParser::Type::kText},
    {"use-outer-resource", OptionParser::Type::kInt},
    {"parent-installer-window-handle", OptionParser::Type::kUint64},
    {"window-top", OptionParser::Type::kInt},
    {"window-left", OptionParser::Type::kInt},
};

// Merges an object into the base: nested objects merge key by key, anything else replaces. False
// when the source is not an object or meets a base value that is not one; what was merged before
// stays.
bool MergeInto(json& base, const json& source) {
  // A non-object source fails before the base is touched at all.
  if (!source.is_object()) return false;
  // A null base becomes an empty object, so a first merge works: base null merged with {"a":1}
  // gives {"a":1}.
  if (base.is_null()) base = json::object();
  if (!base.is_object()) return false;
  for (const auto& [key, value] : source.items()) {
    // Recurses only when both sides hold a key and the source's value is an object; if the base's
    // value is not an object, the recursive call fails at the check above. For example, base
    // {"a":1} merged with {"a":{"b":2}} returns false, and any earlier keys stay written.
    if (value.is_object() && base.contains(key)) {
      if (!MergeInto(base[key], value)) return false;
    } else {
      // Arrays and scalars replace the base's value whole, and an object for a key the base lacks
      // is copied whole.
      base[key] = value;
    }
  }
  return true;
}

// The strict handler throws a json exception on invalid UTF-8, which is why every caller wraps
// this call in a catch.
std::string Compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::strict); }

// A configuration that fails a check leaves the built-in one: the run's end line says which check
// (the log has the reader's own line).
std::string UnusableConfigNotice(std::string_view check, std::string_view what_to_do = "") {
  // With no hint given, the check "parse install json failed" yields "the install configuration is
  // unusable (parse install json failed)", with no colon after it.
  return "the install configuration is unusable (" + std::string(check) + ")" + (what_to_do.empty() ? "" : ": ") +
         std::string(what_to_do);
}

// Merges the option's object into the configuration key by key; a key whose merged value does not
// convert to its field is logged and left out, so one bad value never costs the sealed
// configuration (a web link's text must not change the channel). True when any key was taken.
bool MergeConvertible(json& base, const json& source) {
  if (base.is_null()) base = json::object();
  bool taken = false;
  for (const auto& [key, value] : source.items()) {
    // The piece holds only this key's current value, so the merge and the conversion test concern
    // one key, and base stays untouched until both pass.
    json piece = json::object();
    if (const auto it = base.find(key); it != base.end()) piece[key] = *it;
    try {
      if (!MergeInto(piece, json{{key, value}})) {
        base::Log("from source value ignored at \"{}\": it does not merge", key);
        continue;
      }
      InstallConfig probe;
      // The probe exists only to see whether the conversion throws; any json exception skips just
      // this key.
      from_json(piece, probe);
    } catch (const json::exception& e) {
      base::Log("from source value ignored at \"{}\": {}", key, e.what());
      continue;
    }
    // Example: for base {"channel_id":5} and source {"channel_id":…,"app_id":"a"}, if converting
    // the channel_id piece throws, channel_id stays 5, app_id is still taken, and the function
    // returns true.
    base[key] = std::move(piece[key]);
    taken = true;
  }
  return taken;
}

}  // namespace

// The default answers are "none" and "no task", and removing or reporting does nothing; subclasses
// replace them.
std::optional<std::string> AppInfoSource::RequestAppInfo(const std::string&) { return std::nullopt; }
std::optional<ContinueInstallTask> ContinueInstallTaskStore::TryGetTask() { return std::nullopt; }
void ContinueInstallTaskStore::RemoveTask(const std::string&, std::int32_t, std::int32_t) {}
void ContinueInstallTaskStore::Report(int, int, const std::string&, std::int32_t, std::int32_t) {}

// Refused options are not errors here: Parse collects them and ParseCmd logs them later.
GlobalConfig::GlobalConfig(const std::vector<std::wstring>& args) {
  for (const auto& option : kOptions) options.Add(option.name, option.type);
  options.Parse(args);  // an unknown option or a bad value stops nothing
}

// Never destroyed: detached threads read the configuration while the process exits.
GlobalConfig& GetGlobalConfig() {
  // A function-local static is initialised once, even when threads race to call this. The object
  // is on the heap and never deleted.
  static GlobalConfig& config = *new GlobalConfig(Machine().ProcessArguments());
  return config;
}

namespace {
// Built during static initialisation, before the entry point, like the rest of the program expects.
[[maybe_unused]] const bool g_config_built = (GetGlobalConfig(), true);
}  // namespace

// InitInstallConfig runs before ParseCmd so command-line options override values from the sealed
// JSON (for example, force-channel replaces channel_id). ApplyPseudoProtocol runs after ParseCmd
// so it scans the URL the pseudo-protocol option may have set. The results of the steps are not
// checked, so Init returns true.
bool GlobalConfig::Init() {
  InitInstallConfig();
  InitDefaultDirectory();
  ParseCmd();
  ApplyPseudoProtocol();

  const std::string module_version = GetOwnModuleVersion();
  base::Log("install version: {} real {}", GetInstallConfig().version.value_or(""), module_version);
  std::string version = module_version;

  const std::wstring override_version =
      base::RegGetString(base::DecidingUserHive(), L"SOFTWARE\\Corvane\\Kestrun", L"override_install_version", L"1.0.0.0");
  if (override_version != L"1.0.0.0") {
    base::Log("override installer version {}", base::WideToUtf8(override_version));
    version = base::WideToUtf8(override_version);
  }
  // Replaces the version read from the JSON, which is logged above, with the module's version or
  // the override.
  UpdateInstallConfig([&](InstallConfig& c) { c.version = std::move(version); });

  if (!IsAppStoreInstalled()) {
    const std::uint64_t channel = GetInstallConfig().channel_id.value_or(0);
    base::Log("set channel id: {}", channel);
    // Without MultiInst::Init there is no root to write below.
    if (const std::wstring root = MultiInst::Instance().GetPath(0); !root.empty()) {
      // Only the low 32 bits are stored: a channel of 0x100000005 is written as 5. A missing
      // channel id is written as 0.
      base::RegSetQword(base::HKEY_LOCAL_MACHINE, root, L"ChannelId", channel & 0xFFFFFFFFULL);
      // Stores install_json as it stands after the from-source merge and the clearing of
      // client_pseudo_protocol.
      base::RegSetString(base::HKEY_LOCAL_MACHINE, root, L"InstallSource", base::Utf8ToWide(install_json));
    }
  }
  return true;
}

bool GlobalConfig::InitInstallConfig() {
  // Without a task whose count is 1 or 2, the function reports action 5 and returns before any
  // parsing, so install_json and the held configuration stay as they were.
  if (options.Given("auto-continue-install")) {
    app_handed_over = true;
    const auto task = continue_task_store->TryGetTask();
    if (!task || (task->count != 1 && task->count != 2)) {
      base::Log("auto continue install but not find task info. abort!!");
      continue_task_store->Report(5, 0, task ? task->installer_param : std::string(), task ? task->count : 0, 0);
      return false;
    }
    install_json = task->installer_param;
    merged_install_json = install_json;
    continue_count = task->count;
    // The task is removed once its text and count have been copied, so a later start does not find
    // it again.
    continue_task_store->RemoveTask(merged_install_json, continue_count, 0);
  } else {
    ReadInstallConfig();
  }
  base::Log("install source: {}", install_json);

  // When the text is empty, base_json stays null, so a from-source object alone can still be
  // merged into it.
  json base_json;  // null
  if (auto parsed = base::ParseJsonBounded(install_json)) {
    base_json = std::move(*parsed);
  } else if (!install_json.empty()) {
    // The raw text as far as a log line reaches.
    base::Log("parse install json failed: not a JSON document within bounds raw: {}", install_json);
    unusable_config_notice = UnusableConfigNotice("parse install json failed");
  }

  bool merged = false;
  if (options.Given("from-source")) {
    // Taken as it stands: the installer that hands over quotes it by the Windows argument rules.
    const std::string from_source = base::WideToUtf8(options.GetText("from-source").value_or(L""));
    base::Log("from source cmd: {}", from_source);
    const json parsed = base::ParseJsonBounded(from_source).value_or(json(json::value_t::discarded));
    // Marked as handed over as soon as the option carries app_id, even if the merge below is
    // refused.
    if (parsed.is_object() && parsed.contains("app_id")) app_handed_over = true;
    // Refused when the option is not a JSON object, or when the sealed JSON is an array or a
    // scalar that no object can merge into.
    if (parsed.is_discarded() || !parsed.is_object() || !(base_json.is_null() || base_json.is_object())) {
      base::Log("merge install json failed. raw: {}", from_source);
    } else {
      merged = MergeConvertible(base_json, parsed);
    }
  }

  // The conversion and Compact both run before anything is stored, so a throw from either leaves
  // the held configuration and install_json unchanged.
  try {
    InstallConfig converted;
    from_json(base_json, converted);
    std::string text = Compact(base_json);
    ApplyInstallConfig(converted);
    install_json = std::move(text);
    merged_install_json = install_json;
  } catch (const json::exception& e) {
    base::Log("json to struct error");
    unusable_config_notice = UnusableConfigNotice(std::string("json to struct error: ") + e.what());
  }
  // The text read above is already logged: the merged one only when the option changed it.
  if (merged) base::Log("install source after merge: {}", install_json);

  // If the conversion failed, this is still the configuration held before, whatever was stored
  // there earlier.
  const InstallConfig held = GetInstallConfig();
  if (held.carousel_image_url) {
    std::lock_guard lock(mutex_);
    // Each URL starts not ready with an empty local path; SetCarouselImageReady later fills
    // entries by index.
    for (const auto& url : *held.carousel_image_url) carousel_images_.push_back(CarouselImage{false, url, {}});
  }

  // The saved and reported configuration keeps "client_pseudo_protocol" with an empty value; the
  // field keeps the URL. Done on the parsed value so that an escaped form or another key holding
  // the same text is never cut.
  const auto& client_pseudo_protocol = held.client_pseudo_protocol;
  if (client_pseudo_protocol && !client_pseudo_protocol->empty() && base_json.is_object()) {
    const auto it = base_json.find("client_pseudo_protocol");
    if (it != base_json.end() && it->is_string() && it->get<std::string>() == *client_pseudo_protocol) {
      *it = "";
      try {
        install_json = Compact(base_json);
        merged_install_json = install_json;
      } catch (const json::exception&) {
        base::Log("json to struct error");
      }
    }
  }

  const auto main_version = GetMainVersion();
  if ((!main_version || *main_version == "1.0.0.0") && IsAppStoreInstalled()) {
    SetMainVersion(base::WideToUtf8(MultiInst::Instance().GetVersion()));
  }
  // Assigned here, before ParseCmd runs, so the bit 4 that app-install-mode ORs in later is not
  // overwritten.
  ctrl_flags = static_cast<std::int32_t>(held.ctrl_code.value_or(0));
  return true;
}

void GlobalConfig::ReadInstallConfig() {
  const AppendedBlockResult block = ReadAppendedBlock(Machine().OwnModulePath());
  if (block.error != AppendedBlockError::kNone) {
    const std::string_view check = AppendedBlockErrorMessage(block.error);
    base::Log("{}", check);
    // No trailer at all: the program as built, which a channel's copy is made from.
    unusable_config_notice = UnusableConfigNotice(check, block.error == AppendedBlockError::kMagic
                                                             ? "this copy is not sealed; make a channel's copy with "
                                                               "seal <installer> <config.json> <output>"
                                                             : "");
    return;
  }
  install_json = block.json_text;
  merged_install_json = install_json;
}

void GlobalConfig::ApplyInstallConfig(const InstallConfig& config) {
  std::lock_guard lock(mutex_);
  install_config_ = config;
}

InstallConfig GlobalConfig::GetInstallConfig() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so callers read its fields without holding the lock.
  return install_config_;
}

void GlobalConfig::ParseCmd() {
  for (const std::string& refused : options.refused()) base::Log("option ignored, {}", refused);
  // The lock is held for the rest of the function, so the writes through c go straight into
  // install_config_.
  std::lock_guard lock(mutex_);
  InstallConfig& c = install_config_;
  if (const auto v = options.GetUint64("force-channel")) {
    base::Log("[ForceChannel][Origin]:{} [Force]: {}", c.channel_id.value_or(0), *v);
    c.channel_id = *v;
  }
  if (const auto v = options.GetInt("pullup-type")) c.pullup_type = *v;
  if (const auto v = options.GetInt("mode")) c.install_mode = *v;
  // Any non-zero value counts as true here; use-outer-resource below is true only for exactly 1,
  // so a value of 2 gives false.
  if (const auto v = options.GetInt("show-install-tips")) show_install_tips = *v != 0;
  if (const auto v = options.GetInt("disable-self-update")) disable_self_update = *v != 0;
  if (const auto v = options.GetInt("full-install")) full_install = *v != 0;
  if (const auto v = options.GetInt("auto-start-market")) c.auto_start_market = *v;
  if (const auto v = options.GetInt("client-type")) c.client_type = *v;
  if (const auto v = options.GetInt("create-desktop-link")) c.create_desktop_link = *v;
  if (const auto v = options.GetInt("create-start-menu-link")) c.create_start_menu_link = *v;
  if (const auto v = options.GetText("app-id")) c.app_id = base::WideToUtf8(*v);
  // The option's presence alone sets bit 4; its value is never read.
  if (options.Given("app-install-mode")) ctrl_flags |= 4;
  if (const auto v = options.GetText("pseudo-protocol")) c.client_pseudo_protocol = base::WideToUtf8(*v);
  if (const auto v = options.GetInt("auto-authorize")) c.auto_authorize = *v;
  if (const auto v = options.GetText("download-directory")) {
    // A folder is taken only as an absolute path on a drive of the machine, and by a run with
    // root's rights only where root alone can change it; else the default one stays.
    if (platform::IsAbsolutePathOnDrive(*v) && MayInstallIn(*v)) {
      download_directory_ = *v;
    } else {
      base::Log("download directory ignored: {}", base::WideToUtf8(*v));
    }
  }
  if (const auto v = options.GetInt("engine-type")) engine_type = *v;
  if (const auto v = options.GetInt("install-action")) install_action = *v;
  if (const auto v = options.GetInt("install-ui")) install_ui = *v;
  if (const auto v = options.GetText("sdk-product")) sdk_product = base::WideToUtf8(*v);
  if (const auto v = options.GetText("window-config")) window_config = base::WideToUtf8(*v);
  if (const auto v = options.GetInt("from")) from = *v;
  if (const auto v = options.GetInt("use-outer-resource")) use_outer_resource = *v == 1;
  if (const auto v = options.GetUint64("parent-installer-window-handle")) parent_installer_window_handle = *v;
  if (const auto v = options.GetInt("window-top")) window_top = *v;
  if (const auto v = options.GetInt("window-left")) window_left = *v;
  base::Log("[PullupType]: {} [InstallMode]: {}", c.pullup_type.value_or(0), c.install_mode.value_or(0));
}

void GlobalConfig::ApplyPseudoProtocol() {
  const auto client_pseudo_protocol = GetInstallConfig().client_pseudo_protocol;
  // With no URL, or an empty one, pseudo_protocol_dir keeps its previous value.
  if (!client_pseudo_protocol || client_pseudo_protocol->empty()) return;
  const auto query = ParseUrlQuery(*client_pseudo_protocol);
  const auto it = query.find("dir");
  // Kept as written: it is only forwarded to the store (the task state's recommend_id), never used
  // as a path here.
  pseudo_protocol_dir = it == query.end() ? std::string() : it->second;
}

std::string GlobalConfig::GetExperimentId() const {
  std::lock_guard lock(mutex_);
  return experiment_id_;
}

void GlobalConfig::SetExperimentId(std::string id) {
  std::lock_guard lock(mutex_);
  experiment_id_ = std::move(id);
}

namespace {
// Returns a copy taken while the lock is held, so the caller never reads the field unlocked.
template <class T>
T CopyUnder(std::mutex& mutex, const T& field) {
  std::lock_guard lock(mutex);
  return field;
}
// Moves the value in under the lock, so readers see either the old value or the new one.
template <class T>
void StoreUnder(std::mutex& mutex, T& field, T value) {
  std::lock_guard lock(mutex);
  field = std::move(value);
}
}  // namespace

std::optional<std::string> GlobalConfig::GetMainVersion() const {
  return CopyUnder(mutex_, install_config_.kestrun_main_version);
}
void GlobalConfig::SetMainVersion(std::optional<std::string> version) {
  StoreUnder(mutex_, install_config_.kestrun_main_version, std::move(version));
}
std::optional<std::string> GlobalConfig::GetDisplayName() const { return CopyUnder(mutex_, install_config_.display_name); }
void GlobalConfig::SetDisplayName(std::optional<std::string> name) {
  StoreUnder(mutex_, install_config_.display_name, std::move(name));
}
std::optional<std::int32_t> GlobalConfig::GetAppType() const { return CopyUnder(mutex_, install_config_.app_type); }
void GlobalConfig::SetAppType(std::optional<std::int32_t> type) { StoreUnder(mutex_, install_config_.app_type, type); }
std::optional<std::int32_t> GlobalConfig::GetCreateDesktopLink() const {
  return CopyUnder(mutex_, install_config_.create_desktop_link);
}
void GlobalConfig::SetCreateDesktopLink(std::optional<std::int32_t> create) {
  StoreUnder(mutex_, install_config_.create_desktop_link, create);
}
std::optional<std::int32_t> GlobalConfig::GetCreateStartMenuLink() const {
  return CopyUnder(mutex_, install_config_.create_start_menu_link);
}
void GlobalConfig::SetCreateStartMenuLink(std::optional<std::int32_t> create) {
  StoreUnder(mutex_, install_config_.create_start_menu_link, create);
}

std::wstring GlobalConfig::GetDownloadDirectory() const { return CopyUnder(mutex_, download_directory_); }
void GlobalConfig::SetDownloadDirectoryForTesting(std::wstring folder) { StoreUnder(mutex_, download_directory_, std::move(folder)); }
std::wstring GlobalConfig::GetInstallDirectory() const { return CopyUnder(mutex_, install_directory_); }
void GlobalConfig::SetInstallDirectoryForTesting(std::wstring folder) { StoreUnder(mutex_, install_directory_, std::move(folder)); }
std::wstring GlobalConfig::GetDataDirectory() const { return CopyUnder(mutex_, data_directory_); }
void GlobalConfig::SetDataDirectoryForTesting(std::wstring folder) { StoreUnder(mutex_, data_directory_, std::move(folder)); }
void GlobalConfig::SetInstallFolders(InstallFolders wanted) {
  // The allowed folders are computed before the lock is taken; the three folders then change in
  // one locked step.
  InstallFolders folders = AllowedInstallFolders(std::move(wanted));
  std::lock_guard lock(mutex_);
  install_directory_ = std::move(folders.install);
  data_directory_ = std::move(folders.data);
  download_directory_ = std::move(folders.download);
}
std::wstring GlobalConfig::GetDefaultDiskRoot() const { return CopyUnder(mutex_, default_disk_root_); }
std::vector<DiskInfo> GlobalConfig::GetDiskInfoList() const { return CopyUnder(mutex_, disk_info_list_); }
std::string GlobalConfig::GetAppInfoReply() const { return CopyUnder(mutex_, app_info_reply_); }
std::vector<CarouselImage> GlobalConfig::GetCarouselImages() const { return CopyUnder(mutex_, carousel_images_); }

bool GlobalConfig::SetCarouselImageReady(std::size_t index, std::wstring local_path) {
  std::lock_guard lock(mutex_);
  // An index past the end returns false and leaves every entry unchanged.
  if (index >= carousel_images_.size()) return false;
  carousel_images_[index].ready = true;
  carousel_images_[index].local_path = std::move(local_path);
  return true;
}

std::string GlobalConfig::GetErrorMessage() const {
  std::lock_guard lock(mutex_);
  return error_message_;
}

std::string GlobalConfig::GetErrorMessage1() const {
  std::lock_guard lock(mutex_);
  return error_message_1_;
}

std::string GlobalConfig::GetErrorMessage2() const {
  std::lock_guard lock(mutex_);
  return error_message_2_;
}

void GlobalConfig::SetErrorMessages(std::string message, std::string message_1, std::string message_2) {
  std::lock_guard lock(mutex_);
  error_message_ = std::move(message);
  error_message_1_ = std::move(message_1);
  error_message_2_ = std::move(message_2);
}

void GlobalConfig::SetFailureCause(std::int32_t code, std::string cause) {
  std::lock_guard lock(mutex_);
  failure_code_ = code;
  failure_cause_ = std::move(cause);
}

std::string GlobalConfig::GetFailureCause(std::int32_t code) const {
  std::lock_guard lock(mutex_);
  // A cause is returned only for the code of the last SetFailureCause call: after (3,"disk"),
  // asking for code 4 gives "".
  return code == failure_code_ ? failure_cause_ : std::string();
}

std::string GlobalConfig::GetCurrentComponent() const {
  std::lock_guard lock(mutex_);
  return current_component_;
}

void GlobalConfig::SetCurrentComponent(std::string component) {
  std::lock_guard lock(mutex_);
  current_component_ = std::move(component);
}

std::map<std::string, std::string> ParseUrlQuery(std::string_view url) {
  // Same meaning as searching "([^?&]+)=([^?&]*)" over the whole text, without a backtracking
  // regular expression: each run between '?' and '&' splits at its last '=', which needs at least
  // one character before it.
  std::map<std::string, std::string> pairs;
  std::size_t start = 0;
  // Using <= visits the empty run after a trailing separator, and start = end + 1 moves past the
  // end to stop. An empty URL yields an empty map.
  while (start <= url.size()) {
    std::size_t end = url.find_first_of("?&", start);
    if (end == std::string_view::npos) end = url.size();
    const std::string_view segment = url.substr(start, end - start);
    const auto eq = segment.rfind('=');
    if (eq != std::string_view::npos && eq > 0) {
      // Example: "a=1&b=x=2?=3" gives a→"1" and "b=x"→"2", while "=3" is skipped because its '='
      // is at 0. For a repeated key, the last value wins.
      pairs.insert_or_assign(std::string(segment.substr(0, eq)), std::string(segment.substr(eq + 1)));
    }
    start = end + 1;
  }
  return pairs;
}

}  // namespace app
