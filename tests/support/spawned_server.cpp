/*
 * Spawns a server with its standard streams on /dev/null and the write end of a pipe as descriptor
 * 3, then reads one line from it. The read ends at a line feed, at the end of the pipe or after 20
 * s without a byte. Started() is true only when a whole non-empty line came. The destructor ends
 * any spawned process with SIGTERM and reaps it.
 */
#include "spawned_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

SpawnedServer::SpawnedServer(std::vector<std::string> args) {
  int fds[2];
  // Close-on-exec keeps the read end out of the server. On failure pid_ stays -1 and line_ stays
  // empty.
  if (args.empty() || pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The write end goes to the server as fd 3, without close-on-exec.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, the server's exit ends the pipe, so the read returns 0
  // rather than waiting.
  close(fds[1]);
  if (rc != 0) {
    pid_ = -1;
    close(fds[0]);
    return;
  }
  std::string line;
  pollfd p{fds[0], POLLIN, 0};
  while (poll(&p, 1, 20000) > 0) {
    char c;
    if (read(fds[0], &c, 1) != 1) {
      line.clear();  // ended before a whole line
      break;
    }
    if (c == '\n') {
      line_ = line;
      break;
    }
    line.push_back(c);
  }
  close(fds[0]);
}

SpawnedServer::~SpawnedServer() {
  // A started server is ended whether or not it gave its line.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }
}

}  // namespace testsupport
