/*
 * Ignores SIGPIPE for the whole process through sigaction, without keeping the previous
 * disposition.
 */
#include "platform/broken_pipes.h"

#include <signal.h>

namespace platform {

void IgnoreBrokenPipes() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace platform
