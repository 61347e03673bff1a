// teemo_fetch [--threads N] URL TARGET: downloads URL into TARGET (a Windows path) with the
// segmented downloader, prints progress lines and the result, and exits with the result code.
// Killing it at any moment leaves a partial file and index that the next run resumes from.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/teemo/teemo.h"
#include "platform/broken_pipes.h"

int main(int argc, char** argv) {
  platform::IgnoreBrokenPipes();
  int threads = 1;
  int first = 1;
  if (argc == 5 && std::string(argv[1]) == "--threads") {
    threads = std::atoi(argv[2]);
    first = 3;
  }
  if (argc - first != 2) {
    std::fprintf(stderr, "usage: teemo_fetch [--threads N] URL TARGET\n");
    return 2;
  }
  teemo::Teemo teemo;
  if (!teemo.setThreadCount(threads)) {
    std::fprintf(stderr, "teemo_fetch: thread count must be 1 to 100\n");
    return 2;
  }
  const auto future = teemo.start(
      argv[first], argv[first + 1], [](teemo::Result) {},
      [](std::int64_t total, std::int64_t downloaded) {
        std::printf("progress %lld %lld\n", static_cast<long long>(total), static_cast<long long>(downloaded));
        std::fflush(stdout);
      });
  const teemo::Result result = future.get();
  std::printf("result %d %s\n", static_cast<int>(result), std::string(teemo::ResultName(result)).c_str());
  return static_cast<int>(result);
}
