// The system calls a piece of code makes: it runs in a forked child whose calling thread is under a
// seccomp filter that lets through only write, exit, the return from a signal handler and the
// memory allocator's calls (mmap, munmap, mremap, mprotect, madvise, brk: a sanitizer's allocator
// makes them at its own pace). Every other call is caught before the kernel runs it (it fails with
// ENOSYS) and its number recorded.
#pragma once

#include <functional>
#include <optional>
#include <vector>

namespace testsupport {

// `prepare` runs in the child first, unwatched (open what the code needs, warm it up); then `body`
// runs watched. The numbers of the calls `body` tried, in order and at most 64 (the child ends at
// the 64th), or none when the child could not be run or was not on x86-64.
std::optional<std::vector<long>> SystemCallsOf(const std::function<void()>& prepare, const std::function<void()>& body);

}  // namespace testsupport
