#include "platform/standard_error.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

#include "platform/dir_fd.h"

namespace platform {

std::string CatchStandardError(const std::function<void()>& work, std::size_t max_bytes) {
  std::fflush(stderr);
  // Close-on-exec: a program another thread starts meanwhile holds neither.
  const UniqueFd kept(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
  const UniqueFd caught(::memfd_create("caught-stderr", MFD_CLOEXEC));
  if (!kept || !caught || ::dup2(caught.get(), STDERR_FILENO) < 0) {
    work();
    return {};
  }
  {
    // Put back even when `work` throws: what the run writes later goes to its standard error again.
    struct PutBack {
      int kept;
      ~PutBack() {
        std::fflush(stderr);
        ::dup2(kept, STDERR_FILENO);
      }
    } const put_back{kept.get()};
    work();
  }
  std::string text(max_bytes, '\0');
  const ssize_t got = ::pread(caught.get(), text.data(), text.size(), 0);
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return text;
}

}  // namespace platform
