// The installer's window on a real X display (a private Xvfb server) against a bare SDL window with a
// software surface presenting the same pixels, each in a process of its own started by this one:
// time to the first frame, resident memory, and the CPU a progress bar updated 30 times a second
// costs. Warm-up first, then the two interleaved in rounds; medians and their ratios at the end.
#include <benchmark/benchmark.h>

#include <SDL2/SDL.h>
#include <SDL2/SDL_image.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "interleaved_rounds.h"
#include "sandbox_env.h"
#include "ui/toolkit/controls.h"
#include "ui_driver/test_windows.h"
#include "ui/toolkit/ui_context.h"
#include "xvfb_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using ui::toolkit::UiContext;

// A run is accepted only when the value its last update returns equals this count.
constexpr int kUpdates = 60;  // two seconds at 30 a second
// 1000000 / 30 truncates to 33333 µs, so the 60th update is scheduled 1999980 µs after the updates
// start.
constexpr auto kUpdateGap = std::chrono::microseconds(1000000 / 30);

// User plus system CPU time of this process so far; the microsecond fields are summed before
// dividing, so a sum above one second is still counted correctly.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// ru_maxrss is the peak resident size, in kilobytes on Linux, so this is the high-water mark in
// megabytes, not the current size.
double ResidentMb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Runs `update(i)` at 30 a second; prints "<first frame ms> <peak MB> <CPU percent> <check>".
template <class Update>
int Report(Clock::time_point start, Clock::time_point first_frame, Update update) {
  // CPU time and the wall clock are both taken from here, so set-up before the updates is not
  // counted in the CPU share.
  const double cpu_before = CpuSeconds();
  const auto updates_start = Clock::now();
  int check = 0;
  for (int i = 1; i <= kUpdates; ++i) {
    check = update(i);
    // Sleeping until a fixed point after the start, not for a fixed gap, keeps a slow update from
    // pushing later ones back.
    std::this_thread::sleep_until(updates_start + kUpdateGap * i);
  }
  // The CPU share is CPU seconds over this wall time: 0.1 s of CPU over 2.0 s prints 5.
  const double wall = std::chrono::duration<double>(Clock::now() - updates_start).count();
  // The first-frame time counts from the start of main, so it includes the child's SDL or toolkit
  // set-up.
  std::printf("%f %f %f %d\n", std::chrono::duration<double, std::milli>(first_frame - start).count(), ResidentMb(),
              (CpuSeconds() - cpu_before) * 100.0 / wall, check);
  return 0;
}

int RunToolkit(Clock::time_point start, const char* frame_png) {
  // The backend is chosen before the window is created, since the first window starts whatever
  // backend is set.
  ui::toolkit::testing::UseEmbeddedSkinsHeadless();
  UiContext::Get().UseBackendForTesting(ui::toolkit::MakeBackend("sdl"));
  ui::toolkit::testing::RecordingWindow window(L"kestrun_install", L"kestru_install_ui.xml");
  // A failed Create exits with 1, which fails the frame child's system call or leaves the report
  // child printing nothing.
  if (!window.Create(0, L"CorvaneLumora", 0x96C80000, 0)) return 1;
  // The installing page.
  window.FindControl<ui::toolkit::Control>(L"install_start_card")->SetVisible(false);
  window.FindControl<ui::toolkit::Control>(L"installing_card")->SetVisible(true);
  auto* progress = window.FindControl<ui::toolkit::Progress>(L"installing_progress");
  // Pumping until idle lays out and paints the page, so the time taken after it marks the first
  // frame.
  UiContext::Get().PumpUntilIdleForTesting();
  const auto first_frame = Clock::now();
  // In frame mode the painted page is saved as the PNG the bare window later shows, and no updates
  // are made.
  if (frame_png) return window.SaveScreenshotForTesting(frame_png) ? 0 : 1;
  // Each update sets the bar to i and pumps, which repaints the changed area; the bar's own value
  // is the check, so 60 at the end shows that every SetValue landed.
  return Report(start, first_frame, [&](int i) {
    progress->SetValue(i);
    UiContext::Get().PumpUntilIdleForTesting();
    return progress->GetValueForTesting();
  });
}

int RunBare(Clock::time_point start, const char* frame_png) {
  // Turning framebuffer acceleration off keeps the window surface in software memory.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return 1;
  SDL_Surface* frame = IMG_Load(frame_png);
  if (!frame) return 1;
  // The window is sized to the saved frame, so both children present the same number of pixels.
  SDL_Window* window = SDL_CreateWindow("bare", 64, 64, frame->w, frame->h, SDL_WINDOW_BORDERLESS);
  SDL_Surface* surface = window ? SDL_GetWindowSurface(window) : nullptr;
  if (!surface) return 1;
  // Pending events are drained before each present, then the whole frame is copied and pushed to
  // the window, so every update costs a full-window blit.
  const auto present = [&] {
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
    }
    SDL_BlitSurface(frame, nullptr, surface, nullptr);
    SDL_UpdateWindowSurface(window);
  };
  present();
  const auto first_frame = Clock::now();
  int presented = 0;
  return Report(start, first_frame, [&](int) {
    present();
    // The count of presents is the check; it reaches 60 only when every update presented.
    return ++presented;
  });
}

struct Figures {
  double first_frame_ms = 0, resident_mb = 0, cpu_percent = 0;
  int check = 0;
};

// Set in the parent before any child starts: this executable's path, and the PNG the frame child
// writes and the bare child loads.
std::string g_self, g_frame;

Figures RunChild(const char* mode) {
  // The child reads the same PNG path as its second argument; the toolkit child ignores it.
  const std::string command = "\"" + g_self + "\" --child=" + mode + " \"" + g_frame + "\"";
  FILE* out = popen(command.c_str(), "r");
  Figures f;
  // A child that cannot be started, or that prints fewer than four values, gets check -1, which
  // fails the run check below.
  if (!out || std::fscanf(out, "%lf %lf %lf %d", &f.first_frame_ms, &f.resident_mb, &f.cpu_percent, &f.check) != 4) {
    f.check = -1;
  }
  if (out) pclose(out);
  return f;
}

std::vector<Figures> g_toolkit, g_bare;
std::string g_summary;

void BM_ProgressPageVsBareWindow(benchmark::State& state) {
  testsupport::XvfbServer xvfb;
  if (!xvfb.Started()) return state.SkipWithError("Xvfb did not start");
  xvfb.Use();
  g_self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The process id in the name keeps benchmark processes running at the same time from sharing a
  // frame file.
  g_frame = (std::filesystem::temp_directory_path() / ("ui_bench_frame_" + std::to_string(getpid()) + ".png")).string();
  // The page's pixels, for the bare window to present.
  if (std::system(("\"" + g_self + "\" --child=frame \"" + g_frame + "\"").c_str()) != 0) {
    return state.SkipWithError("the page could not be drawn");
  }
  for (auto _ : state) {
    int runs_toolkit = 0, runs_bare = 0;
    // Each runner drops its own first result as warm-up and records the rest, and returns the
    // first-frame time to the interleaving helper.
    testsupport::InterleavedMedians(
        {[&] {
           const Figures f = RunChild("toolkit");
           if (runs_toolkit++ > 0) g_toolkit.push_back(f);  // the first is the warm-up
           return f.first_frame_ms;
         },
         [&] {
           const Figures f = RunChild("bare");
           if (runs_bare++ > 0) g_bare.push_back(f);
           return f.first_frame_ms;
         }},
        5);
  }
  // Removed only after every child has run, since each bare child loads it.
  std::filesystem::remove(g_frame);
  // Real work done: every update reached the progress bar, every frame was presented.
  for (const auto& runs : {g_toolkit, g_bare}) {
    for (const Figures& f : runs) {
      if (f.check != kUpdates) return state.SkipWithError("a run did not make all its updates");
    }
  }
  // The member pointer picks which figure the median is taken over.
  const auto median = [](const std::vector<Figures>& runs, double Figures::*field) {
    std::vector<double> v;
    for (const Figures& f : runs) v.push_back(f.*field);
    return testsupport::Median(v);
  };
  char line[512];
  std::snprintf(line, sizeof line,
                "first frame %.1f ms vs %.1f ms: %.2fx; resident %.1f MB vs %.1f MB: %.2fx; "
                "CPU at 30 updates/s %.1f%% vs %.1f%%: %.2fx (goal at most 1.5x each)",
                median(g_toolkit, &Figures::first_frame_ms), median(g_bare, &Figures::first_frame_ms),
                median(g_toolkit, &Figures::first_frame_ms) / median(g_bare, &Figures::first_frame_ms),
                median(g_toolkit, &Figures::resident_mb), median(g_bare, &Figures::resident_mb),
                median(g_toolkit, &Figures::resident_mb) / median(g_bare, &Figures::resident_mb),
                median(g_toolkit, &Figures::cpu_percent), median(g_bare, &Figures::cpu_percent),
                median(g_toolkit, &Figures::cpu_percent) / median(g_bare, &Figures::cpu_percent));
  g_summary = line;
  // Toolkit over bare, so a value above 1 means the toolkit's page costs more.
  state.counters["first_frame_ratio"] = median(g_toolkit, &Figures::first_frame_ms) / median(g_bare, &Figures::first_frame_ms);
  state.counters["resident_ratio"] = median(g_toolkit, &Figures::resident_mb) / median(g_bare, &Figures::resident_mb);
  state.counters["cpu_ratio"] = median(g_toolkit, &Figures::cpu_percent) / median(g_bare, &Figures::cpu_percent);
}
BENCHMARK(BM_ProgressPageVsBareWindow)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const auto start = Clock::now();
  // A child is recognised by exactly two arguments, the first starting with --child=; bare
  // presents the PNG, frame saves it, and any other mode runs the toolkit report.
  if (argc == 3 && std::strncmp(argv[1], "--child=", 8) == 0) {
    const std::string mode = argv[1] + 8;
    if (mode == "bare") return RunBare(start, argv[2]);
    return RunToolkit(start, mode == "frame" ? argv[2] : nullptr);
  }
  // The parent runs the benchmarks and hands over a callback that prints the summary line.
  return testsupport::SandboxBenchmarkMain(argc, argv, [] { std::printf("%s\n", g_summary.c_str()); });
}
