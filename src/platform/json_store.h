// A JSON document in the sandbox root that several processes read and change: each change runs under
// an exclusive lock on a lock file beside it and replaces the document whole. The small tables of the
// layer (firewall rules, services) live in such documents; their "failing" array names operations
// that tests make fail.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform {

class JsonStore {
 public:
  explicit JsonStore(std::string file_name) : file_name_(std::move(file_name)) {}

  // Runs `change` on the document (an empty object when there is none or it is broken) under the
  // lock; the document is written back when `change` returns true. False when the lock or the write
  // fails, or `change` returned false.
  bool Update(const std::function<bool(nlohmann::json&)>& change) const;
  // The document as it is now.
  nlohmann::json Read() const;
  // Whether the document's "failing" array names the operation.
  static bool Fails(const nlohmann::json& doc, std::string_view operation);

 private:
  std::filesystem::path Path() const;
  std::string file_name_;
};

}  // namespace platform
