/*
 * Exercises the curl-based HTTP calls against local TLS dev servers: posts, redirects, time
 * limits, error statuses, downloads into files, and multipart uploads with their size-based time
 * bound. Each result is compared with the requests the server logged and the events the reporter
 * received. Two helpers read /proc, one to find this process's sockets to a server and one to list
 * what a started child holds open, so one test can check that a transfer's connections do not
 * reach child programs. A second group starts this test program again with proxy variables set, to
 * check that start-up removes them before main.
 */
#include "net/curl_client.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "tests/support/net/net_setup.h"

// The process environment, copied into the child's environment below.
extern char** environ;

namespace net {
namespace {

using testing::NetTest;
using devserver::Reply;
using devserver::Status;

class CurlClientTest : public NetTest {};

TEST_F(CurlClientTest, PostSendsExactlyTheHeadersAndBodyBytes) {
  // One reply is scripted; the loop posts an empty body and then a three-byte body with an
  // embedded zero.
  tls.Script("/api", {Status(200, "{\"ok\":1}")});
  const std::string body("a\0b", 3);
  for (const std::string& sent : {std::string(), body}) {
    const HttpResult r = HttpPostCurl(tls.Url("/api"), sent, 0, 0);
    EXPECT_EQ(r.http_code, 200);
    EXPECT_EQ(r.error_code, 0);
    EXPECT_EQ(r.body, "{\"ok\":1}");
    EXPECT_FALSE(PostFailed(r));
  }
  const auto log = tls.Requests();
  ASSERT_EQ(log.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& h = log[i].headers;
    EXPECT_EQ(log[i].method, "POST");
    // Neither post adds Content-Type or User-Agent; both send the exact length and carry the
    // business id header.
    EXPECT_EQ(h.count("Content-Type"), 0u);
    EXPECT_EQ(h.find("Content-Length")->second, i == 0 ? "0" : "3");
    EXPECT_EQ(h.find("Ual-Access-Businessid")->second, "pc_lmr");
    EXPECT_EQ(h.count("User-Agent"), 0u);
  }
  EXPECT_EQ(log[1].body, body);
}

TEST_F(CurlClientTest, RedirectIsFollowedWithBothHeaderBlocks) {
  tls.Script("/old", {devserver::Redirect(302, "/new")});
  tls.Script("/new", {Status(200, "moved here")});
  const HttpResult r = HttpPostCurl(tls.Url("/old"), "x", 0, 0);
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.body, "moved here");
  // The header text holds the redirect's block before the final one.
  EXPECT_NE(r.header.find("HTTP/1.1 302"), std::string::npos);
  EXPECT_NE(r.header.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_LT(r.header.find("302"), r.header.find("HTTP/1.1 200"));
}

TEST_F(CurlClientTest, TotalTimeOutEndsASlowReply) {
  Reply slow = Status(200, "late");
  slow.delay_ms = 3000;
  tls.Script("/slow", {slow});
  const auto started = std::chrono::steady_clock::now();
  // With limits of 300 the call gives up with a time-out long before the server's 3 s delay ends.
  const HttpResult r = HttpPostCurl(tls.Url("/slow"), "x", 300, 300);
  EXPECT_EQ(r.error_code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_TRUE(DescribeFailedTransfer(r).starts_with("no answer in ")) << DescribeFailedTransfer(r);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  EXPECT_TRUE(PostFailed(r));
}

TEST_F(CurlClientTest, ErrorPageIsABodyWithItsStatus) {
  tls.Script("/missing", {Status(404, "no such thing")});
  // An error status still has its body read, but it counts as a failed post and is reported with
  // result -1 and the body.
  const HttpResult r = HttpPostCurl(tls.Url("/missing"), "x", 0, 0);
  EXPECT_EQ(r.http_code, 404);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(r.body, "no such thing");
  EXPECT_TRUE(PostFailed(r));
  const auto events = reporter->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].params.at("cgi_request_result"), "-1");
  EXPECT_EQ(events[0].params.at("cgi_request_response_body"), "no such thing");
}

TEST_F(CurlClientTest, OnlyHttpAndHttpsAreFetched) {
  // The error is the unsupported protocol, not a failed connection to the closed port, and a
  // redirect to ftp is not followed either.
  const HttpResult r = HttpPostCurl("ftp://127.0.0.1:" + std::to_string(devserver::ClosedPort()) + "/", "x", 0, 0);
  EXPECT_EQ(r.error_code, CURLE_UNSUPPORTED_PROTOCOL);
  tls.Script("/hop", {devserver::Redirect(302, "ftp://127.0.0.1/x")});
  EXPECT_NE(HttpPostCurl(tls.Url("/hop"), "x", 0, 0).error_code, 0);
}

TEST_F(CurlClientTest, DownloadStreamsIntoTheFile) {
  const auto dir = testsupport::MakeTempDir("www");
  const std::string content(300000, 'z');
  std::ofstream(dir / "big.bin", std::ios::binary) << content;
  devserver::DevServer files(devserver::Options{.root = dir, .tls = true});
  const std::wstring target = platform::WindowsPathOf(testsupport::MakeTempDir("dl") / "big.bin");
  // The 300000 bytes go to the file, not to the body, and the single event names the method
  // Download.
  const HttpResult r = HttpDownloadCurl(files.Url("/big.bin"), target);
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(platform::ReadFileBytes(target), content);
  ASSERT_EQ(reporter->Events().size(), 1u);
  EXPECT_EQ(reporter->Events()[0].params.at("cgi_request_method"), "Download");
}

// The sockets of this process's transfers (with the server's peer port) as "socket:[inode]". Read
// from the kernel's tables and the descriptors' names, never through the descriptors themselves,
// which the transfer's thread owns.
std::set<std::string> TransferSockets(std::uint16_t server_port) {
  std::set<std::string> to_server;
  std::ifstream tcp("/proc/self/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the column names
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const auto colon = remote.find(':');
    // strtoul with base 16 reads the remote port; for example, 1F90 gives 8080.
    if (colon != std::string::npos && std::strtoul(remote.c_str() + colon + 1, nullptr, 16) == server_port) {
      to_server.insert("socket:[" + inode + "]");
    }
  }
  std::set<std::string> sockets;
  std::error_code ec;
  // A descriptor that closes between listing and reading makes read_symlink fail, and ec skips it.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string open_on = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && to_server.count(open_on)) sockets.insert(open_on);
  }
  return sockets;
}

// What a program started now holds open: descriptor number to what it is open on.
nlohmann::json ChildDescriptors(bool de_elevated) {
  platform::StartOptions options;
  // The fixture's fds mode prints its descriptors as a JSON object mapping each number to its link
  // target.
  options.command_line = L"\"" + platform::WindowsPathOf(KESTRUN_FIXTURE_PROGRAM) + L"\" fds";
  options.capture_output = true;
  options.null_input = true;
  options.de_elevated = de_elevated;
  auto started = platform::StartProcess(options);
  // A child that cannot be started gives null, which the caller's is_object check rejects.
  if (!started.process) return nullptr;
  std::string out;
  char buffer[4096];
  // Reads to the end of the output before waiting, so the child does not block on a full pipe.
  for (ssize_t n; (n = read(started.process->OutputFd(), buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  started.process->Wait(10000);
  // Parsing without exceptions gives a discarded value on bad output, which also fails is_object.
  return nlohmann::json::parse(out, nullptr, false);
}

// No program started while a TLS transfer runs holds its connection: an elevated child none of the
// transfer's sockets, a de-elevated one (another account) nothing but its standard streams.
TEST_F(CurlClientTest, ProgramsStartedDuringATransferHoldNoneOfItsConnections) {
  // As root a separate sandbox user is set up, so the de-elevated child runs under another
  // account.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_TRUE(testsupport::UseSeparateSandboxUser());
  }
  const auto dir = testsupport::MakeTempDir("www");
  std::ofstream(dir / "held.bin", std::ios::binary) << std::string(4096, 'h');
  auto files = std::make_unique<devserver::DevServer>(devserver::Options{.root = dir, .tls = true});
  devserver::FileFaults held;
  // The server stalls after 100 bytes, keeping the transfer's connection open while the children
  // start.
  held.stall_after = 100;
  files->SetFileFaults(held);
  const std::wstring target = platform::WindowsPathOf(testsupport::MakeTempDir("dl") / "held.bin");
  std::thread transfer([&] { HttpDownloadCurl(files->Url("/held.bin"), target); });
  std::set<std::string> sockets;
  // Polls every 5 ms, for up to 20 s, until the transfer's socket appears.
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       sockets.empty() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sockets = TransferSockets(files->port());
  }
  EXPECT_FALSE(sockets.empty()) << "the transfer never connected";
  const nlohmann::json elevated = ChildDescriptors(false);
  ASSERT_TRUE(elevated.is_object()) << elevated;
  for (const auto& [number, open_on] : elevated.items()) {
    EXPECT_FALSE(sockets.count(open_on.get<std::string>())) << "an elevated child holds " << open_on << " as " << number;
  }
  if (root) {
    const nlohmann::json de_elevated = ChildDescriptors(true);
    ASSERT_TRUE(de_elevated.is_object()) << de_elevated;
    std::vector<std::string> numbers;
    for (const auto& [number, open_on] : de_elevated.items()) numbers.push_back(number);
    // Only standard input, output and error remain open in the de-elevated child.
    EXPECT_EQ(numbers, (std::vector<std::string>{"0", "1", "2"})) << de_elevated;
  }
  files.reset();  // ends the held transfer
  transfer.join();
}

TEST_F(CurlClientTest, DownloadIntoMissingFolderSendsAndReportsNothing) {
  const std::wstring target = platform::WindowsPathOf(testsupport::MakeTempDir("dl") / "no" / "file.bin");
  const HttpResult r = HttpDownloadCurl(tls.Url("/anything"), target);
  EXPECT_EQ(r.http_code, 0);
  // Opening the target fails first with ENOENT, so no request is sent and no event is reported.
  EXPECT_EQ(r.error_code, ENOENT);
  EXPECT_TRUE(tls.Requests().empty());
  EXPECT_TRUE(reporter->Events().empty());
  // The counter did not move: the next event is the first.
  HttpPostCurl(tls.Url("/x"), "", 0, 0);
  EXPECT_EQ(reporter->Events().at(0).params.at("count"), "1");
}

TEST_F(CurlClientTest, UploadSendsThreePartsAndReportsNameAndSize) {
  const auto dir = testsupport::MakeTempDir("up");
  // Eleven bytes with embedded zeros, so the length is given explicitly.
  std::ofstream(dir / "diag.zip", std::ios::binary) << std::string("PK\0\1payload", 11);
  tls.Script("/upload", {Status(500, "server broke")});
  const HttpResult r = HttpUploadMultipart(tls.Url("/upload"), platform::WindowsPathOf(dir / "diag.zip"));
  EXPECT_EQ(r.http_code, 500);
  EXPECT_EQ(r.body, "server broke");
  const auto log = tls.Requests();
  ASSERT_EQ(log.size(), 1u);
  const auto& parts = log[0].parts;
  ASSERT_EQ(parts.size(), 3u);
  // Besides the file part, named data, the two other parts carry header-like text under names that
  // end in a colon.
  EXPECT_EQ(parts.find("cache-control:")->second.content, "no-cache");
  EXPECT_EQ(parts.find("content-type:")->second.content, "multipart/form-data");
  EXPECT_EQ(parts.find("file")->second.filename, "data");
  EXPECT_EQ(parts.find("file")->second.content, std::string("PK\0\1payload", 11));
  const auto events = reporter->Events();
  ASSERT_EQ(events.size(), 1u);
  // The event describes the upload by file name and size, not by its bytes.
  EXPECT_EQ(events[0].params.at("cgi_request_body"), "diag.zip (11 bytes)");

  // A missing file still sends the form, with an empty file part.
  HttpUploadMultipart(tls.Url("/upload"), platform::WindowsPathOf(dir / "gone.zip"));
  const auto empty = tls.Requests().at(1).parts;
  ASSERT_EQ(empty.count("file"), 1u);
  EXPECT_EQ(empty.find("file")->second.content, "");
}

// The upload is bounded as a download of its size is, not by the deadline of a plain request: a
// bundle whose size allows 17 s outlasts a server that answers after 2 s, where a request's 1 s
// deadline would have ended it; an empty part is allowed the bare allowance alone.
TEST_F(CurlClientTest, AnUploadIsBoundedByItsSize) {
  testsupport::UseSettings({{"net",
                             {{"ca_bundle", devserver::BuiltTestCerts().ca()},
                              {"request_deadline_seconds", 1},
                              {"stall_seconds", 1},
                              {"download_stall_seconds", 30},
                              {"download_allowance_seconds", 1},
                              {"download_floor_bytes_per_second", 1024}}}});
  const auto dir = testsupport::MakeTempDir("up");
  // 16 KiB at the floor of 1024 bytes per second allows 16 s, and the 1 s allowance makes 17 s;
  // the server's 2 s delay fits within that.
  std::ofstream(dir / "diag.zip", std::ios::binary) << std::string(16 * 1024, 'z');
  devserver::Reply late = Status(200, "taken");
  late.delay_ms = 2000;
  const struct {
    const char* file;
    long http_code;
    int error_code;
  } cases[] = {{"diag.zip", 200, 0}, {"gone.zip", 0, CURLE_OPERATION_TIMEDOUT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    tls.Script("/upload", {late});
    const HttpResult r = HttpUploadMultipart(tls.Url("/upload"), platform::WindowsPathOf(dir / c.file));
    EXPECT_EQ(r.http_code, c.http_code);
    EXPECT_EQ(r.error_code, c.error_code);
  }
}

}  // namespace
}  // namespace net

namespace net {
namespace {

// Mixed spellings, since start-up must remove each case form.
const char* const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "Https_Proxy", "HTTPS_PROXY"};

// Runs in a child started with proxy variables set: the set-up before main has removed them all.
TEST(CurlSetUp, NoProxyVariableSurvivesStartUp) {
  for (const char* name : kProxyVariables) EXPECT_EQ(getenv(name), nullptr) << name;
}

TEST(CurlSetUp, ProxyVariablesOfEveryCaseAreRemovedBeforeMain) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  // Adds each proxy variable to a copy of the current environment.
  for (const char* name : kProxyVariables) env.push_back(std::string(name) + "=http://127.0.0.1:9");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=CurlSetUp.NoProxyVariableSurvivesStartUp";
  // The child runs only the check above, and its exit status decides this test.
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace net
