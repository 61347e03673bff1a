// The test driver for another process: in a program that calls ServeDriverSocketFromSettings, when
// the setting "ui.driver_socket" names a path, the UI thread serves the driver's operations there (a
// Unix socket only this account may use, one JSON request per line, one JSON answer per line). Every message loop runs the requests, nested modal
// loops too, so a script can answer a box the way a user would. tools/ui-driver is its client.
//
// Requests: {"op":"windows"}, {"op":"click","class":C,"control":N}, {"op":"click_item","class":C,
// "list":N,"text":T}, {"op":"read","class":C,"control":N}, {"op":"screenshot","class":C,"path":P}.
// Answers carry "ok" and what was asked for.
#pragma once

#include <functional>
#include <string>

namespace ui::toolkit::testing {

// Hooks the driver into the UI loops (call before the first window): the UI thread's first loop
// starts serving when the setting names a socket, and every loop runs the requests that arrived.
// Only a process that runs a UI loop takes the socket.
void ServeDriverSocketFromSettings();
// One request's answer (UI thread), and what it does once the answer is sent: a click may open a
// modal loop that runs until the script answers it, so it happens after the answer.
std::string AnswerDriverRequest(const std::string& line, std::function<void()>& then);

}  // namespace ui::toolkit::testing
