// Spawn attributes that start a program with SIGPIPE's default disposition: a process of ours
// ignores SIGPIPE (broken_pipes.h), and an ignored signal survives the exec, so a program we start
// with posix_spawn gets the default back here, as it would from a user's start.
#pragma once

#include <signal.h>
#include <spawn.h>

namespace platform {

class BrokenPipeDefaultAttributes {
 public:
  BrokenPipeDefaultAttributes() {
    posix_spawnattr_init(&attributes_);
    sigset_t broken_pipe;
    sigemptyset(&broken_pipe);
    sigaddset(&broken_pipe, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes_, &broken_pipe);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF);
  }
  ~BrokenPipeDefaultAttributes() { posix_spawnattr_destroy(&attributes_); }
  BrokenPipeDefaultAttributes(const BrokenPipeDefaultAttributes&) = delete;
  BrokenPipeDefaultAttributes& operator=(const BrokenPipeDefaultAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attributes_; }
  // For a caller that sets more (its flags keep POSIX_SPAWN_SETSIGDEF).
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

}  // namespace platform
