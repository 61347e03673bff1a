// Start-page redraw on a real X window (a private Xvfb display, software rendering) against a bare
// SDL clear and present of the same window, in the same run: warm-up first, then the two
// interleaved in rounds; the medians of the rounds and their ratio are printed at the end.
#include <benchmark/benchmark.h>

#include <SDL2/SDL.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "ui/toolkit/testing/test_windows.h"
#include "ui/toolkit/ui_context.h"
#include "xvfb_server.h"
#include "bench_support.h"
#include "sandbox_env.h"

namespace {

using Clock = std::chrono::steady_clock;
using ui::toolkit::UiContext;

constexpr int kFramesPerRound = 200;
constexpr int kRounds = 7;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double MicrosPerFrame(F frame) {
  const auto start = Clock::now();
  for (int i = 0; i < kFramesPerRound; ++i) frame();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kFramesPerRound;
}

double g_redraw = 0, g_bare = 0;

void BM_StartPageRedrawVsBarePresent(benchmark::State& state) {
  testsupport::XvfbServer xvfb;
  if (!xvfb.Started()) return state.SkipWithError("Xvfb did not start");
  xvfb.Use();
  ui::toolkit::testing::UseEmbeddedSkinsHeadless();
  auto sdl = ui::toolkit::MakeBackend("sdl");
  if (!sdl) return state.SkipWithError("no SDL video");
  UiContext::Get().UseBackend(std::move(sdl));
  ui::toolkit::testing::RecordingWindow window(L"kestrun_install", L"kestru_install_ui.xml");
  if (!window.Create(0, L"CorvaneLumora", 0x96C80000, 0)) return state.SkipWithError("no window");
  UiContext::Get().PumpUntilIdle();
  SDL_Renderer* renderer = SDL_GetRenderer(SDL_GetWindowFromID(window.BackendId()));
  auto redraw = [&] { window.Paint(); };
  auto bare = [&] {
    SDL_SetRenderDrawColor(renderer, 255, 255, 255, 255);
    SDL_RenderClear(renderer);
    SDL_RenderPresent(renderer);
  };
  for (auto _ : state) {
    MicrosPerFrame(redraw);  // warm-up: textures and glyphs made here
    MicrosPerFrame(bare);
    std::vector<double> redraws, bares;
    for (int r = 0; r < kRounds; ++r) {
      redraws.push_back(MicrosPerFrame(redraw));
      bares.push_back(MicrosPerFrame(bare));
    }
    g_redraw = Median(redraws);
    g_bare = Median(bares);
  }
  state.counters["redraw_us"] = g_redraw;
  state.counters["bare_us"] = g_bare;
  state.counters["ratio"] = g_redraw / g_bare;
}
BENCHMARK(BM_StartPageRedrawVsBarePresent)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return testsupport::SandboxBenchmarkMain(argc, argv, [] {
    std::printf("start page redraw %.1f us, bare clear+present %.1f us: %.2fx (goal at most 4x)\n", g_redraw, g_bare,
                g_bare > 0 ? g_redraw / g_bare : 0.0);
  });
}
