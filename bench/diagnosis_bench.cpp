// Packing of a diagnosis work folder through the archive layer (the diagnosis bundle's compressor,
// default settings, one flat item per file) against `7z a` with the same codec library and against
// `zip -r`: a generated folder of 500 text logs. Reports time_vs_7z (goal: at most 1.1) and
// time_vs_zip, each the median of our runs over the median of the other's, after one warm-up run of
// each, the contenders interleaved. At the end `7z x` of our archive must give every log back.
// Run: build/bench/diagnosis_bench. Sizes: KESTRUN_DIAGNOSIS_BENCH_MB (the folder, 200 by default),
// KESTRUN_DIAGNOSIS_BENCH_RUNS (5, at least 5), KESTRUN_DIAGNOSIS_BENCH_DIR (where data and archives
// go; the system's temp folder).
#include <chrono>
#include <cstdint>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "archive/bit7z.h"
#include "bench_support.h"
#include "interleaved_rounds.h"
#include "platform/paths.h"
#include "run_quiet.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kCodecLibrary = "/usr/lib/p7zip/7z.so";
constexpr int kLogFiles = 500;

fs::path WorkDir() {
  const char* dir = std::getenv("KESTRUN_DIAGNOSIS_BENCH_DIR");
  return dir && *dir ? fs::path(dir) : fs::temp_directory_path() / "kestrun-diagnosis-bench";
}

// 500 logs of different sizes that add up to the folder's size.
std::vector<fs::path> MakeWorkFolder(const fs::path& folder) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  const std::uint64_t total = static_cast<std::uint64_t>(testsupport::EnvNumber("KESTRUN_DIAGNOSIS_BENCH_MB", 200)) << 20;
  std::vector<fs::path> files;
  for (int i = 0; i < kLogFiles; ++i) {
    // Sizes from 0.5 to 1.5 times the mean, in a repeating ramp.
    const std::uint64_t size = total / kLogFiles / 2 + total / kLogFiles * static_cast<std::uint64_t>(i % 100) / 99;
    files.push_back(folder / ("[temp-install]" + std::to_string(i) + ".log"));
    std::ofstream(files.back(), std::ios::binary) << testsupport::CompressibleBytes(size, static_cast<std::uint32_t>(i));
  }
  return files;
}

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_PackWorkFolder(benchmark::State& state) {
  const fs::path folder = WorkDir() / "KestrunDiagnosis";
  const std::vector<fs::path> files = MakeWorkFolder(folder);
  const fs::path ours_archive = WorkDir() / "ours.7z";
  const fs::path theirs_archive = WorkDir() / "7z.7z";
  const fs::path zip_archive = WorkDir() / "zip.zip";
  std::vector<bit7z::BitInputItem> items;
  for (const auto& file : files) items.push_back({platform::WindowsPathOf(file), {}});
  bool failed = false;

  // Each run loads the library, as `7z a` does in its own process.
  const testsupport::Contender ours = [&] {
    fs::remove(ours_archive);
    const auto start = Clock::now();
    try {
      const bit7z::Bit7zLibrary library(platform::WindowsPathOf(kCodecLibrary));
      bit7z::BitCompressor(library, bit7z::BitFormat::SevenZip).compress(items, platform::WindowsPathOf(ours_archive));
    } catch (const bit7z::BitException&) {
      failed = true;
    }
    return Seconds(start);
  };
  const testsupport::Contender sevenzip = [&] {
    fs::remove(theirs_archive);
    const auto start = Clock::now();
    failed |= testsupport::RunQuiet({"7z", "a", "-bd", "-y", theirs_archive.string(), "."}, folder) != 0;
    return Seconds(start);
  };
  const testsupport::Contender zip = [&] {
    fs::remove(zip_archive);
    const auto start = Clock::now();
    failed |= testsupport::RunQuiet({"zip", "-r", "-q", zip_archive.string(), "."}, folder) != 0;
    return Seconds(start);
  };

  const int rounds = static_cast<int>(std::max<std::int64_t>(5, testsupport::EnvNumber("KESTRUN_DIAGNOSIS_BENCH_RUNS", 5)));
  for (auto _ : state) {
    const auto medians = testsupport::InterleavedMedians({ours, sevenzip, zip}, rounds);
    state.SetIterationTime(medians[0]);
    state.counters["ours_s"] = medians[0];
    state.counters["7z_s"] = medians[1];
    state.counters["zip_s"] = medians[2];
    state.counters["time_vs_7z"] = medians[0] / medians[1];
    state.counters["time_vs_zip"] = medians[0] / medians[2];
  }
  // Our last archive gives every log back, flat, byte for byte.
  const fs::path check = WorkDir() / "check";
  fs::remove_all(check);
  bool whole = testsupport::RunQuiet({"7z", "x", "-bd", "-y", "-o" + check.string(), ours_archive.string()}) == 0;
  std::uintmax_t packed = 0;
  for (const auto& file : files) {
    std::ifstream original(file, std::ios::binary), unpacked(check / file.filename(), std::ios::binary);
    whole = whole && unpacked && std::equal(std::istreambuf_iterator<char>(original), std::istreambuf_iterator<char>(),
                                            std::istreambuf_iterator<char>(unpacked), std::istreambuf_iterator<char>());
    packed += fs::file_size(file);
  }
  if (failed || !whole) state.SkipWithError("a contender failed or our archive does not give the logs back");
  state.counters["input_mib"] = static_cast<double>(packed) / (1 << 20);
  fs::remove_all(check);
  fs::remove_all(folder);
  for (const auto& archive : {ours_archive, theirs_archive, zip_archive}) fs::remove(archive);
}

BENCHMARK(BM_PackWorkFolder)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  fs::create_directories(WorkDir());
  return testsupport::SandboxBenchmarkMain(argc, argv);
}
