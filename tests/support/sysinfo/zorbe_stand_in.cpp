// A stand-in for the maker's identifier library, loaded as "zorbe.dll" by the tests. "zorbe.json"
// beside it picks the behaviour:
//   {"id": "<text>", "id_hex": "<bytes in hex, instead of id>", "a1_refuses_parameters": true,
//    "b_failures": <calls of "b" that fail first>}
// Every call appends its arguments as one JSON line to "zorbe-calls.jsonl" beside it.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

// The folder this library was loaded from. A loader may open it through a descriptor
// ("/proc/self/fd/N"), which names the file only while the load runs: found on load.
const std::filesystem::path& Folder() {
  static const std::filesystem::path folder = [] {
    Dl_info info{};
    dladdr(reinterpret_cast<void*>(&Folder), &info);
    std::error_code ec;
    const std::filesystem::path name(info.dli_fname ? info.dli_fname : "");
    const auto target = std::filesystem::read_symlink(name, ec);
    return (ec ? name : target).parent_path();
  }();
  return folder;
}

__attribute__((constructor)) void FindFolderOnLoad() { Folder(); }

std::filesystem::path Beside(const char* name) { return Folder() / name; }

nlohmann::json Behaviour() {
  std::ifstream in(Beside("zorbe.json"));
  auto doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  return doc.is_object() ? doc : nlohmann::json::object();
}

void Record(const nlohmann::json& call) {
  const std::string line = call.dump() + "\n";
  const int fd = open(Beside("zorbe-calls.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (write(fd, line.data(), line.size()) < 0) {
    // Nothing to do: the test sees the call missing.
  }
  close(fd);
}

std::string IdBytes(const nlohmann::json& behaviour) {
  const std::string hex = behaviour.value("id_hex", "");
  if (hex.empty()) return behaviour.value("id", "fixture-identifier");
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

std::atomic<int> g_b_calls{0};

}  // namespace

extern "C" {

#ifndef ZORBE_FIXTURE_NO_A1
__attribute__((visibility("default"))) std::int32_t a1(const char* key, std::int32_t number, const char* second,
                                                       const char* parameters, const char* third, std::uint8_t flag) {
  Record({{"call", "a1"}, {"key", key}, {"number", number}, {"second", second}, {"parameters", parameters},
          {"third", third}, {"flag", flag}});
  return Behaviour().value("a1_refuses_parameters", false) && *parameters ? 1 : 0;
}
#endif

__attribute__((visibility("default"))) std::int32_t b(const char* key, char* buffer, std::int32_t size) {
  const bool zeroed = std::all_of(buffer, buffer + size, [](char c) { return c == 0; });
  Record({{"call", "b"}, {"key", key}, {"size", size}, {"zeroed", zeroed}});
  const nlohmann::json behaviour = Behaviour();
  if (g_b_calls.fetch_add(1) < behaviour.value("b_failures", 0)) return 1;
  const std::string id = IdBytes(behaviour);
  std::memcpy(buffer, id.data(), std::min<size_t>(id.size(), static_cast<size_t>(size)));
  return 0;
}

}  // extern "C"
