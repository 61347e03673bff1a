// The maker's server APIs as the devserver answers them: downloader policy, component list,
// application detail (production and test path) and recall. Replies are built from the files of
// the server's root and a script of faults.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/devserver/devserver.h"

namespace devserver {

struct ApiScript {
  // How the component list answers: "ok", "code_1" ("code" 1), "code_string" ("code" "0"),
  // "null_exp_id", "empty_list", "hostile_name" (a component named to step out of its folder) or
  // "negative_size" (every size -5).
  std::string client_update = "ok";
  int fail_first = 0;        // answer the first k calls of each API path with 500
  bool need_update = false;  // the policy names <root>/installer/KestrunInstaller.exe and its MD5
  std::string installer_md5;  // when set, the policy names this digest instead of the file's
  // Faults of the API paths (after fail_first):
  std::vector<std::string> apis;  // the APIs they hit: "policy", "client_update", "app_detail",
                                  // "recall"; none named: every one
  bool silent = false;       // accept and say nothing
  int trickle_seconds = 0;   // the reply one byte every this many seconds
  int body_mib = 0;          // a body of this many MiB of 'x' with status body_status
  int body_status = 200;
  bool short_body = false;   // the reply announces 1 MiB more than it sends, then closes
  bool cut_body = false;     // the reply announces its length, sends half of it, then closes
  int redirect = 0;          // a POST is redirected with this status to "/redirected" + its path,
                             // which answers as the path does (GET or POST)
  // The static files' faults: "files": {"silent", "trickle_seconds", "body_mib", "short_body",
  // "cut_body" (each response closes after half its bytes), "only_under" (a path prefix)}.
  FileFaults files;
  int upload_status = 200;   // how the diagnosis upload answers (after fail_first), with an empty body
};
// Fields of a JSON object (the names above); others are ignored.
ApiScript ParseApiScript(const nlohmann::json& j);

// Mounts the five paths (and their redirect targets) on `server` and sets its file faults. Components are the files <root>/components/*.7z, served by the
// same server's static files.
void MountApiEndpoints(DevServer& server, const std::filesystem::path& root, const ApiScript& script);

// Mounts the diagnosis upload, POST "/upload/callback_log". With `upload_dir` every upload is kept
// there as <n>.7z (the part "file") and <n>.json ({"query": the raw query, "fields": the other parts,
// "file_name": the file part's name}), numbered from 1 in arrival order.
void MountUploadEndpoint(DevServer& server, const ApiScript& script, const std::filesystem::path& upload_dir);

}  // namespace devserver
