// Spawn attributes that start a program with SIGPIPE's default disposition, as a user's start
// would: the test process itself ignores SIGPIPE (test_main.cpp), and an ignored signal survives
// the exec. A program of ours must ignore it on its own.
#pragma once

#include <signal.h>
#include <spawn.h>

namespace testsupport {

class DefaultBrokenPipe {
 public:
  DefaultBrokenPipe() {
    posix_spawnattr_init(&attributes_);
    sigset_t broken_pipe;
    sigemptyset(&broken_pipe);
    sigaddset(&broken_pipe, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes_, &broken_pipe);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF);
  }
  ~DefaultBrokenPipe() { posix_spawnattr_destroy(&attributes_); }
  DefaultBrokenPipe(const DefaultBrokenPipe&) = delete;
  DefaultBrokenPipe& operator=(const DefaultBrokenPipe&) = delete;
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

}  // namespace testsupport
