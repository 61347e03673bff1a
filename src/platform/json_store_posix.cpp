#include "platform/json_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "platform/json_bounded.h"
#include "platform/safe_files.h"
#include "platform/sandbox.h"

namespace platform {
namespace {

// Longer than any change of a table takes; a lock held longer is held by a process that hangs.
constexpr auto kLockWait = std::chrono::seconds(10);

// The lock file of the document, held exclusively. The lock file is this process's account's own:
// one that another account made (it could hold it forever) is replaced, and the wait is bounded.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path) {
    const auto at = HostEntry(path);
    if (!at) return;
    for (int attempt = 0; attempt < 2 && fd_ < 0; ++attempt) {
      UniqueFd fd(openat(at->folder.get(), at->name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
      struct stat st {};
      if (!fd || fstat(fd.get(), &st) != 0) return;
      if (st.st_uid != geteuid() || !S_ISREG(st.st_mode)) {
        unlinkat(at->folder.get(), at->name.c_str(), 0);
        continue;
      }
      if (Acquire(fd.get())) fd_ = fd.release();
      return;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  static bool Acquire(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    auto pause = std::chrono::milliseconds(1);
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return true;
  }

  int fd_ = -1;
};

nlohmann::json ReadDocument(const std::filesystem::path& path) {
  const auto text = ReadHostFile(path);
  if (!text) return nlohmann::json::object();
  auto doc = ParseJsonBounded(*text);
  return doc && doc->is_object() ? std::move(*doc) : nlohmann::json::object();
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
