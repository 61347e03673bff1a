#include "platform/json_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/safe_files.h"
#include "platform/sandbox.h"

namespace platform {
namespace {

class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path) : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

nlohmann::json ReadDocument(const std::filesystem::path& path) {
  const auto text = ReadHostFile(path);
  if (!text) return nlohmann::json::object();
  auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  return doc.is_object() ? doc : nlohmann::json::object();
}

}  // namespace

std::filesystem::path JsonStore::Path() const { return SandboxRoot() / file_name_; }

nlohmann::json JsonStore::Read() const {
  FileLock lock(Path().string() + ".lock");
  return ReadDocument(Path());
}

bool JsonStore::Update(const std::function<bool(nlohmann::json&)>& change) const {
  const auto path = Path();
  FileLock lock(path.string() + ".lock");
  if (!lock.held()) return false;
  nlohmann::json doc = ReadDocument(path);
  if (!change(doc)) return false;
  return ReplaceHostFile(path, doc.dump(2), FileOwner::kAdministrator);
}

bool JsonStore::Fails(const nlohmann::json& doc, std::string_view operation) {
  const auto it = doc.find("failing");
  if (it == doc.end() || !it->is_array()) return false;
  for (const auto& name : *it) {
    if (name.is_string() && name.get<std::string>() == operation) return true;
  }
  return false;
}

}  // namespace platform
