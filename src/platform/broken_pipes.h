// SIGPIPE never ends a process of ours. Every program of ours that writes to sockets or pipes
// calls IgnoreBrokenPipes first thing: a write whose reader has gone (a peer that closed, a
// connection another thread shut) then fails with EPIPE, and the writer reports it as that write's
// error instead of the process dying without an exit code. Programs started through processes.h
// get the default disposition back.
#pragma once

namespace platform {

void IgnoreBrokenPipes();

}  // namespace platform
