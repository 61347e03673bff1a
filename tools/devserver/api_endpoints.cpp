/*
 * Builds the JSON replies of the devserver's API paths and mounts them on a DevServer, with faults
 * taken from a script. ParseApiScript turns a script object into an ApiScript, and
 * MountApiEndpoints copies that script into every handler, so the handlers never see later changes
 * to the caller's copy. Each API request first passes a per-path call counter that answers the
 * first fail_first calls with 500. The request then builds its reply and, for the APIs the script
 * names, adds silence, trickling, filler, short or cut bodies or a redirect before
 * DevServer::Answer sends it. Component replies read components.json and hash each .7z, and the
 * digests are cached across requests.
 */
#include "tools/devserver/api_endpoints.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/json_parse.h"

namespace devserver {
namespace {

using nlohmann::json;

// What a short body announces beyond what it sends.
constexpr std::uint64_t kMissingBytes = 1 << 20;

// The file is read in 1 MiB blocks, and the digest is returned as uppercase hex: 32 characters for
// MD5. A file that cannot be opened contributes no bytes, so the result is the digest of empty
// input.
std::string Md5HexOfFile(const std::filesystem::path& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr);
  std::ifstream in(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  // read fails on the last partial block, but gcount still holds its length. A 2.5 MiB file is
  // therefore hashed as blocks of 1, 1 and 0.5 MiB.
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    EVP_DigestUpdate(context.get(), block.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02X", digest[i]);
    hex += pair;
  }
  return hex;
}

// The digest of a file is computed once while its size and modification time stay the same: the
// component list is asked for on every run, and a large channel's archives take seconds to read.
std::string CachedMd5Hex(const std::filesystem::path& path) {
  struct Entry {
    std::uintmax_t size;
    std::filesystem::file_time_type modified;
    std::string md5;
  };
  static std::mutex mutex;
  static std::map<std::filesystem::path, Entry> cache;
  std::error_code ec;
  // The error codes are not consulted. A change in either value compared with the cached entry
  // forces a fresh hash.
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  const auto modified = std::filesystem::last_write_time(path, ec);
  {
    std::lock_guard lock(mutex);
    const auto it = cache.find(path);
    // The lock is released before hashing, so one slow file does not hold up other requests. Two
    // concurrent misses may both hash, and the later store wins.
    if (it != cache.end() && it->second.size == size && it->second.modified == modified) return it->second.md5;
  }
  std::string md5 = Md5HexOfFile(path);
  std::lock_guard lock(mutex);
  cache[path] = Entry{size, modified, md5};
  return md5;
}

// What "components.json" beside the archives (the fixture channel's list) says: the list's version
// and each named component's type and version. A component it does not name has type 0 and the
// list's version.
struct ChannelList {
  std::string version = "1.0.0.0";
  // The key is a component's name, which is the archive's file name without ".7z".
  std::map<std::string, std::pair<int, std::string>> components;  // name: type, version
};

ChannelList ReadChannelList(const std::filesystem::path& folder) {
  ChannelList channel;
  std::ifstream in(folder / "components.json", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto list = base::ParseJsonBounded(text);
  if (!list || !list->is_object()) return channel;
  if (list->contains("version") && (*list)["version"].is_string()) channel.version = (*list)["version"];
  if (!list->contains("components") || !(*list)["components"].is_array()) return channel;
  for (const auto& entry : (*list)["components"]) {
    // Entries without a string name and an integer type are skipped, and a repeated name keeps its
    // last entry. The fallback version is the list's own, set above before this loop.
    if (entry.is_object() && entry.contains("name") && entry["name"].is_string() && entry.contains("type") &&
        entry["type"].is_number_integer()) {
      const bool versioned = entry.contains("version") && entry["version"].is_string();
      channel.components[entry["name"].get<std::string>()] = {
          entry["type"].get<int>(), versioned ? entry["version"].get<std::string>() : channel.version};
    }
  }
  return channel;
}

json ComponentList(const ChannelList& channel, const std::filesystem::path& root, const std::string& base_url) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // An iteration error ends the listing, so a missing components folder gives an empty list rather
  // than a throw.
  for (std::filesystem::directory_iterator it(root / "components", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".7z") files.push_back(it->path());
  }
  // Sorting by path fixes the order, so "engine.7z" comes before "store.7z" whatever order the
  // directory returns.
  std::sort(files.begin(), files.end());
  json list = json::array();
  for (const auto& file : files) {
    // A name is looked up by stem: "store.7z" is found under "store".
    const auto named = channel.components.find(file.stem().string());
    const bool known = named != channel.components.end();
    list.push_back({{"name", file.stem().string()},
                    {"type", known ? named->second.first : 0},
                    {"size", std::filesystem::file_size(file, ec)},
                    {"url", base_url + "/components/" + file.filename().string()},
                    {"md5", CachedMd5Hex(file)},
                    {"version", known ? named->second.second : channel.version}});
  }
  return list;
}

json ClientUpdateReply(const ApiScript& script, const std::filesystem::path& root, const std::string& base_url) {
  const ChannelList channel = ReadChannelList(root / "components");
  // The full data object is built first, and the scripted variant then edits it in place.
  json data{{"version", channel.version}, {"exp_id", "exp_1"}, {"components", ComponentList(channel, root, base_url)}};
  json reply{{"code", 0}, {"msg", "SUCCESS"}};
  // Only one variant applies. Any unlisted value, "ok" included, leaves the reply as built.
  if (script.client_update == "code_1") {
    reply["code"] = 1;
    reply["msg"] = "channel not found";
  } else if (script.client_update == "code_string") {
    reply["code"] = "0";
  } else if (script.client_update == "null_exp_id") {
    data["exp_id"] = nullptr;
  } else if (script.client_update == "empty_list") {
    data["components"] = json::array();
  } else if (script.client_update == "negative_size") {
    for (json& component : data["components"]) component["size"] = -5;
  } else if (script.client_update == "hostile_name") {
    // This entry is appended after the real archives, so with two archives it sits at index 2.
    data["components"].push_back({{"name", "..\\..\\Windows"}, {"type", 0}, {"size", 1}, {"url", base_url + "/x.7z"},
                                  {"md5", "00000000000000000000000000000000"}, {"version", "1.0.0.0"}});
  }
  reply["data"] = std::move(data);
  return reply;
}

json PolicyReply(const ApiScript& script, const std::filesystem::path& root, const std::string& base_url) {
  const auto installer = root / "installer" / "KestrunInstaller.exe";
  // An update is announced only when the script asks for one and the installer file exists.
  // Otherwise download_url and md5 are empty and need_update is 0.
  const bool update = script.need_update && std::filesystem::is_regular_file(installer);
  return {{"msg", "SUCCESS"},
          {"code", 0},
          {"data",
           {{"need_update", update ? 1 : 0},
            {"policy_id", 1},
            {"supply_id", 1},
            {"download_url", update ? base_url + "/installer/KestrunInstaller.exe" : ""},
            {"md5", !update ? "" : script.installer_md5.empty() ? CachedMd5Hex(installer) : script.installer_md5}}}};
}

json AppDetailReply(const httplib::Request& req, const std::string& base_url) {
  const auto request = base::ParseJsonBounded(req.body);
  std::string pkg = "com.example.app";
  if (request && request->is_object()) {
    // The requested package name, or the fallback, is used both as the key under "apps" and as
    // pkg_name, so a lookup of apps/<requested name> succeeds.
    if (const auto it = request->find("pkg_name"); it != request->end() && it->is_string()) pkg = it->get<std::string>();
  }
  return {{"code", 0},
          {"msg", "SUCCESS"},
          {"data",
           {{"apps",
             {{pkg,
               {{"pkg_name", pkg},
                {"app_name", "Sample Game"},
                {"icon", base_url + "/img/app_logo.png"},
                {"downloader_icon", base_url + "/img/downloader_logo.png"},
                {"game_type", 1},
                {"developer", "Corvane Samples"},
                {"ext_info", R"({"disk_space_required":1073741824})"}}}}}}}};
}

json RecallReply() {
  const json content = json::array(
      {{{"kw_number", 602718354}, {"kw_group_link", "http://group.chat.corvane.com/join?group_code=602718354"}}});
  // The content is an array serialized to a string and nested at queue/0/items/0/fieldS/content,
  // so a client has to parse it a second time.
  return {{"queue", json::array({{{"items", json::array({{{"fieldS", {{"content", content.dump()}}}}})}}})}};
}

}  // namespace

ApiScript ParseApiScript(const json& j) {
  ApiScript script;
  // A non-object gives the defaults. Each field below is taken only when its JSON type matches, so
  // a wrongly typed field keeps its default.
  if (!j.is_object()) return script;
  if (j.contains("client_update") && j["client_update"].is_string()) script.client_update = j["client_update"];
  if (j.contains("fail_first") && j["fail_first"].is_number_integer()) script.fail_first = j["fail_first"];
  if (j.contains("need_update") && j["need_update"].is_boolean()) script.need_update = j["need_update"];
  const auto number = [&](const json& object, const char* key, int& field) {
    if (object.contains(key) && object[key].is_number_integer()) field = object[key];
  };
  const auto flag = [&](const json& object, const char* key, bool& field) {
    if (object.contains(key) && object[key].is_boolean()) field = object[key];
  };
  if (const auto it = j.find("apis"); it != j.end() && it->is_array()) {
    // Non-string entries in "apis" are skipped. An empty result means the faults apply to every
    // API.
    for (const json& name : *it)
      if (name.is_string()) script.apis.push_back(name);
  }
  flag(j, "silent", script.silent);
  number(j, "trickle_seconds", script.trickle_seconds);
  number(j, "body_mib", script.body_mib);
  number(j, "body_status", script.body_status);
  flag(j, "short_body", script.short_body);
  flag(j, "cut_body", script.cut_body);
  number(j, "redirect", script.redirect);
  number(j, "upload_status", script.upload_status);
  if (const auto it = j.find("files"); it != j.end() && it->is_object()) {
    FileFaults& files = script.files;
    flag(*it, "silent", files.silent);
    int trickle_seconds = 0, body_mib = 0;
    number(*it, "trickle_seconds", trickle_seconds);
    // The file faults hold milliseconds and bytes, so 3 seconds becomes 3000 ms.
    files.trickle_ms = trickle_seconds * 1000;
    number(*it, "body_mib", body_mib);
    // A negative body_mib is clamped to 0. A value of 2 becomes 2 << 20 = 2097152 bytes.
    files.body_bytes = std::uint64_t(std::max(0, body_mib)) << 20;
    bool short_body = false;
    flag(*it, "short_body", short_body);
    // For files, short_body becomes a count of 1 MiB announced but never sent.
    files.missing_bytes = short_body ? kMissingBytes : 0;
    flag(*it, "cut_body", files.cut_mid_body);
    if (it->contains("only_under") && (*it)["only_under"].is_string()) files.only_under = (*it)["only_under"];
  }
  if (j.contains("installer_md5") && j["installer_md5"].is_string()) script.installer_md5 = j["installer_md5"];
  return script;
}

namespace {

// Counts the calls of a path and answers the first fail_first of them with 500; true when it did.
class ScriptedFailures {
 public:
  explicit ScriptedFailures(int fail_first) : fail_first_(fail_first) {}
  // The counter rises on every call, not only failing ones, and the lock covers just the counter.
  // With fail_first 1, call 1 gets 500 and call 2 goes through. With fail_first 0, no call fails.
  bool Fail(const std::string& path, httplib::Response& res) {
    int call = 0;
    {
      std::lock_guard lock(mutex_);
      call = ++calls_[path];
    }
    if (call > fail_first_) return false;
    res.status = 500;
    res.set_content("scripted failure", "text/plain");
    return true;
  }

 private:
  int fail_first_;
  std::mutex mutex_;
  std::map<std::string, int> calls_;
};

}  // namespace

void MountApiEndpoints(DevServer& server, const std::filesystem::path& root, const ApiScript& script) {
  const std::string base_url = server.BaseUrl();
  // One counter is shared by every API path here, keyed by path. The upload endpoint counts
  // separately with its own instance.
  auto failures = std::make_shared<ScriptedFailures>(script.fail_first);
  server.SetFileFaults(script.files);
  DevServer* answering = &server;
  const auto mount = [&](const std::string& api, const std::string& path, std::function<json(const httplib::Request&)> build) {
    // With no APIs named, every path is faulty. "app_detail" matches both application-detail
    // paths.
    const bool faulty = script.apis.empty() || std::find(script.apis.begin(), script.apis.end(), api) != script.apis.end();
    server.Handle("POST", path, [failures, script, faulty, path, build, answering](const httplib::Request& req,
                                                                                   httplib::Response& res) {
      // The failure check comes before the reply is built, so scripted faults apply only to calls
      // after the first fail_first.
      if (failures->Fail(path, res)) return;
      Reply reply = Status(200, build(req).dump());
      reply.headers.emplace_back("Content-Type", "application/json");
      if (faulty) {
        reply.silent = script.silent;
        reply.trickle_ms = script.trickle_seconds * 1000;
        // Filler and its status replace the normal status only when body_mib is positive.
        if (script.body_mib > 0) {
          reply.status = script.body_status;
          reply.filler_bytes = std::uint64_t(script.body_mib) << 20;
        }
        if (script.short_body) reply.missing_bytes = kMissingBytes;
        // For a 200-byte body, cut_after is 100, so the connection closes after half the JSON.
        if (script.cut_body) reply.cut_after = static_cast<std::int64_t>(reply.body.size() / 2);
        // A redirect replaces the whole reply, so any other fault set above is dropped.
        if (script.redirect != 0) reply = Redirect(script.redirect, "/redirected" + path);
      }
      answering->Answer(std::move(reply), res);
    });
    // The redirect's target answers plainly, to a GET (a redirected POST that became one) too.
    const DevServer::Handler plain = [build](const httplib::Request& req, httplib::Response& res) {
      res.set_content(build(req).dump(), "application/json");
    };
    // The redirect targets bypass both the failure counter and the faults, and answer with the
    // same built reply.
    server.Handle("POST", "/redirected" + path, plain);
    server.Handle("GET", "/redirected" + path, plain);
  };
  mount("policy", "/pc_lmr/daruv_get_downloader_policy",
        [script, root, base_url](const httplib::Request&) { return PolicyReply(script, root, base_url); });
  mount("client_update", "/v3/daruv_client_update",
        [script, root, base_url](const httplib::Request&) { return ClientUpdateReply(script, root, base_url); });
  mount("app_detail", "/pc_lmr_client/daruv_get_app_detail",
        [base_url](const httplib::Request& req) { return AppDetailReply(req, base_url); });
  mount("app_detail", "/pc_lmr/daruv_get_app_detail",
        [base_url](const httplib::Request& req) { return AppDetailReply(req, base_url); });
  mount("recall", "/pclmropen/daruv_recall", [](const httplib::Request&) { return RecallReply(); });
}

void MountUploadEndpoint(DevServer& server, const ApiScript& script, const std::filesystem::path& upload_dir) {
  static const std::string kPath = "/upload/callback_log";
  auto failures = std::make_shared<ScriptedFailures>(script.fail_first);
  // This mutex guards both the numbering and the file writes, so concurrent uploads get distinct
  // numbers and never interleave their files.
  auto uploads = std::make_shared<std::pair<std::mutex, int>>();
  server.Handle("POST", kPath, [failures, uploads, upload_dir, status = script.upload_status](
                                   const httplib::Request& req, httplib::Response& res) {
    // Storing comes before the failure check, so uploads that get a scripted failure are still
    // kept and numbered.
    if (!upload_dir.empty()) {
      std::lock_guard lock(uploads->first);
      const std::string n = std::to_string(++uploads->second);
      const auto query = req.target.find('?');
      // The query is the raw text after the first '?', or empty when there is none.
      json record{{"query", query == std::string::npos ? std::string() : req.target.substr(query + 1)},
                  {"fields", json::object()}};
      for (const auto& [name, part] : req.files) {
        if (name == "file") {
          record["file_name"] = part.filename;
          // The part named "file" is written as <n>.7z. Every other part's content goes into
          // fields under its name.
          std::ofstream(upload_dir / (n + ".7z"), std::ios::binary) << part.content;
        } else {
          record["fields"][name] = part.content;
        }
      }
      // The record comes last and whole (renamed into place): once it is there, so is the archive.
      const auto kept = upload_dir / (n + ".json");
      std::ofstream(kept.string() + ".part") << record.dump() << "\n";
      std::error_code ec;
      // The rename puts the complete record in place at once. Rename errors are collected in ec
      // rather than thrown.
      std::filesystem::rename(kept.string() + ".part", kept, ec);
    }
    if (failures->Fail(kPath, res)) return;
    // The status comes from the script, and the body stays empty.
    res.status = status;
  });
}

}  // namespace devserver
