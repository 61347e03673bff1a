/*
 * Tests the command line two ways: by spawning the built devserver binary and reading its stdout
 * and exit code, and by calling ParseProgramOptions directly. The help test compares the printed
 * text byte for byte with the README and checks that each name from ProgramFlags appears in it as
 * a whole word, so a flag added to the table must also be written into the README. Each bad-option
 * case must fail with a non-empty reason.
 */
#include "tools/devserver/program_options.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "sandbox_env.h"

extern char** environ;

namespace devserver {
namespace {

struct ProgramRun {
  int exit_code = -1;
  std::string out;
};

// The devserver program with `flag`: its exit code and everything it wrote to stdout.
ProgramRun RunDevserver(std::string flag) {
  ProgramRun run;
  // The child's stdout becomes the pipe's write end; the parent closes its own copy after spawning
  // so read sees end of file once the child exits.
  int out[2];
  if (pipe(out) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string program = KESTRUN_DEVSERVER_BINARY;
  char* argv[] = {program.data(), flag.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  char buffer[4096];
  // Nothing is read when the spawn failed; reading stops at end of file or an error.
  for (ssize_t n; spawned == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0;) run.out.append(buffer, size_t(n));
  close(out[0]);
  int status = 0;
  // exit_code stays -1 when spawning fails or the child ends by a signal instead of exiting.
  if (spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

// Whether `flag` stands in `text` as a word of its own ("--report-port", not "--report-portal").
bool NamesFlag(const std::string& text, std::string_view flag) {
  // Each hit is judged by the character after it: in "--report-portal --report-port", searching
  // for "--report-port" finds a hit followed by 'a', rejected, then one at the text's end,
  // accepted. A following '-' is rejected too.
  for (size_t at = text.find(flag); at != std::string::npos; at = text.find(flag, at + 1)) {
    const size_t after = at + flag.size();
    if (after == text.size() || (!std::isalnum(static_cast<unsigned char>(text[after])) && text[after] != '-'))
      return true;
  }
  return false;
}

TEST(DevserverHelp, PrintsTheReadmeWhichNamesEveryFlagTheParserAccepts) {
  const ProgramRun run = RunDevserver("--help");
  EXPECT_EQ(run.exit_code, 0);
  std::stringstream readme;
  readme << std::ifstream(KESTRUN_DEVSERVER_README, std::ios::binary).rdbuf();
  EXPECT_EQ(run.out, readme.str());
  for (const std::string_view flag : ProgramFlags()) EXPECT_TRUE(NamesFlag(run.out, flag)) << flag;
}

TEST(DevserverHelp, AnUnknownFlagEndsTheProgramWithoutServing) {
  const ProgramRun run = RunDevserver("--no-such-flag");
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.out, "");
}

std::optional<ProgramOptions> Parse(const std::vector<std::string>& args) {
  std::string error;
  auto options = ParseProgramOptions(args, error);
  // Also checks that an error is reported exactly when parsing fails.
  EXPECT_EQ(options.has_value(), error.empty()) << error;
  return options;
}

TEST(DevserverOptions, TakesEachFlagsValue) {
  const auto options = Parse({"--root", "/srv/r", "--https-port", "8443", "--http-port", "8080", "--report-port",
                              "9000", "--rate-mib", "32", "--port-file", "p.json", "--upload-dir", "up"});
  ASSERT_TRUE(options);
  EXPECT_TRUE(options->https.tls);
  EXPECT_FALSE(options->http.tls);
  EXPECT_EQ(options->https.root, "/srv/r");
  EXPECT_EQ(options->http.root, "/srv/r");
  EXPECT_EQ(options->https.port, 8443);
  EXPECT_EQ(options->http.port, 8080);
  EXPECT_EQ(options->report_port, 9000);
  EXPECT_EQ(options->port_file, "p.json");
  EXPECT_EQ(options->upload_dir, "up");
  // 32 MiB/s is 32 << 20 = 33554432 bytes per second.
  EXPECT_EQ(options->api_script.files.shared_bytes_per_second, 32u << 20);
  EXPECT_FALSE(options->help);
}

// The rate is shared by the files whatever the order of --rate-mib and the script that holds the
// files' other faults.
TEST(DevserverOptions, TheRateHoldsWithAScriptGivenAfterIt) {
  const std::string script = (testsupport::SandboxRoot() / "script.json").string();
  std::ofstream(script) << R"({"files": {"cut_body": true}})";
  const auto options = Parse({"--rate-mib", "4", "--api-script", script});
  ASSERT_TRUE(options);
  EXPECT_TRUE(options->api_script.files.cut_mid_body);
  EXPECT_EQ(options->api_script.files.shared_bytes_per_second, 4u << 20);
}

class DevserverBadOptions : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(DevserverBadOptions, AreRefusedWithAReason) {
  std::string error;
  EXPECT_FALSE(ParseProgramOptions(GetParam(), error));
  EXPECT_FALSE(error.empty());
}

// Each case breaks one rule: an unknown name, a flag with no value, ports 0 and 65536 just outside
// 1 to 65535, trailing text in "80x", a rate below 1, one just above 1 << 20, and a script file
// that cannot be read.
INSTANTIATE_TEST_SUITE_P(
    Cases, DevserverBadOptions,
    ::testing::Values(std::vector<std::string>{"--rooot", "x"}, std::vector<std::string>{"--root"},
                      std::vector<std::string>{"--https-port", "0"}, std::vector<std::string>{"--http-port", "65536"},
                      std::vector<std::string>{"--report-port", "80x"}, std::vector<std::string>{"--rate-mib", "-1"},
                      std::vector<std::string>{"--rate-mib", "1048577"},
                      std::vector<std::string>{"--api-script", "/nonexistent/script.json"}));

}  // namespace
}  // namespace devserver
