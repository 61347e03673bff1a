// Extraction through our archive layer against `7z x` with the same codec library, into the same
// file system: one large compressible file, incompressible data, and many small files. Each
// benchmark reports time_vs_7z, the median of our runs over the median of 7z's (goal: at most 1.05),
// after one warm-up run of each, the two interleaved, each run starting with the file system's dirty
// pages written back.
// Run: build/bench/extract_bench. Sizes: KESTRUN_EXTRACT_BENCH_MB (the large file, 256 by default;
// the incompressible data is half of it), KESTRUN_EXTRACT_BENCH_FILES (20000), KESTRUN_EXTRACT_BENCH_RUNS
// (5, at least 3), KESTRUN_EXTRACT_BENCH_DIR (where data and outputs go; the system's temp folder).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "archive/bit7z.h"
#include "platform/paths.h"
#include "bench_support.h"
#include "run_quiet.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kCodecLibrary = "/usr/lib/p7zip/7z.so";

fs::path WorkDir() {
  const char* dir = std::getenv("KESTRUN_EXTRACT_BENCH_DIR");
  return dir && *dir ? fs::path(dir) : fs::temp_directory_path() / "kestrun-extract-bench";
}

std::string IncompressibleBytes(std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  std::mt19937_64 random(seed);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = random();
    std::copy_n(reinterpret_cast<const char*>(&v), 8, bytes.data() + i);
  }
  return bytes;
}

// Makes the data set's folder and its archive with `7z a` once; the archive's path.
fs::path Prepare(const std::string& name, void (*fill)(const fs::path&)) {
  const fs::path source = WorkDir() / (name + "-source");
  const fs::path archive = WorkDir() / (name + ".7z");
  fs::remove_all(source);
  fs::remove(archive);
  fs::create_directories(source);
  fill(source);
  if (testsupport::RunQuiet({"7z", "a", "-bd", "-y", archive.string(), "."}, source) != 0) return {};
  fs::remove_all(source);
  return archive;
}

void FillLarge(const fs::path& folder) {
  std::ofstream(folder / "large.txt", std::ios::binary) << testsupport::CompressibleBytes(testsupport::EnvNumber("KESTRUN_EXTRACT_BENCH_MB", 256) << 20, 1);
}

void FillIncompressible(const fs::path& folder) {
  std::ofstream(folder / "random.bin", std::ios::binary)
      << IncompressibleBytes(testsupport::EnvNumber("KESTRUN_EXTRACT_BENCH_MB", 256) << 19, 2);
}

void FillSmall(const fs::path& folder) {
  const std::uint64_t files = testsupport::EnvNumber("KESTRUN_EXTRACT_BENCH_FILES", 20000);
  std::mt19937 random(3);
  for (std::uint64_t i = 0; i < files; ++i) {
    const fs::path dir = folder / ("d" + std::to_string(i / 500));
    if (i % 500 == 0) fs::create_directories(dir);
    std::ofstream(dir / ("f" + std::to_string(i) + ".txt"), std::ios::binary)
        << testsupport::CompressibleBytes(200 + random() % 3800, static_cast<std::uint32_t>(i));
  }
}

// Writes back what the previous run left dirty in the page cache, so no run pays for another's
// output being flushed while it works.
void SettleFileSystem() {
  const int fd = ::open(WorkDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void ExtractVs7z(benchmark::State& state, const std::string& name, void (*fill)(const fs::path&)) {
  const fs::path archive = Prepare(name, fill);
  if (archive.empty()) {
    state.SkipWithError("7z a failed");
    return;
  }
  const fs::path ours_out = WorkDir() / (name + "-ours");
  const fs::path theirs_out = WorkDir() / (name + "-7z");
  const std::wstring archive_win = platform::WindowsPathOf(archive);
  const std::wstring ours_win = platform::WindowsPathOf(ours_out);
  const std::wstring library_win = platform::WindowsPathOf(kCodecLibrary);

  // Each run loads the library, as `7z x` does in its own process.
  auto ours = [&] {
    fs::remove_all(ours_out);
    SettleFileSystem();
    const auto start = Clock::now();
    bit7z::Bit7zLibrary library(library_win);
    bit7z::BitExtractor(library, bit7z::BitFormat::SevenZip).extract(archive_win, ours_win);
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  auto theirs = [&] {
    fs::remove_all(theirs_out);
    SettleFileSystem();
    const auto start = Clock::now();
    const bool ok = testsupport::RunQuiet({"7z", "x", "-bd", "-y", "-o" + theirs_out.string(), archive.string()}) == 0;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return ok ? seconds : -1.0;
  };

  const std::uint64_t runs = std::max<std::uint64_t>(3, testsupport::EnvNumber("KESTRUN_EXTRACT_BENCH_RUNS", 5));
  for (auto _ : state) {
    try {
      ours();
      if (theirs() < 0) {
        state.SkipWithError("7z x failed");
        break;
      }
      std::vector<double> ours_times, theirs_times;
      for (std::uint64_t i = 0; i < runs; ++i) {
        // Alternate which goes first, so neither always meets the other's cache state.
        if (i % 2 == 0) {
          ours_times.push_back(ours());
          theirs_times.push_back(theirs());
        } else {
          theirs_times.push_back(theirs());
          ours_times.push_back(ours());
        }
      }
      const double ours_median = Median(ours_times);
      const double theirs_median = Median(theirs_times);
      state.SetIterationTime(ours_median);
      state.counters["ours_s"] = ours_median;
      state.counters["7z_s"] = theirs_median;
      state.counters["time_vs_7z"] = ours_median / theirs_median;
    } catch (const bit7z::BitException& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
  fs::remove_all(ours_out);
  fs::remove_all(theirs_out);
  fs::remove(archive);
}

void BM_ExtractLargeCompressible(benchmark::State& state) { ExtractVs7z(state, "large", FillLarge); }
void BM_ExtractIncompressible(benchmark::State& state) { ExtractVs7z(state, "random", FillIncompressible); }
void BM_ExtractSmallFiles(benchmark::State& state) { ExtractVs7z(state, "small", FillSmall); }

BENCHMARK(BM_ExtractLargeCompressible)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractIncompressible)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractSmallFiles)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  fs::create_directories(WorkDir());
  return testsupport::SandboxBenchmarkMain(argc, argv);
}
