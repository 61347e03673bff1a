// The wire layer's speed against baselines measured in the same run: the codec against
// nlohmann-json on the same parameter map (goal: at least 2 times faster), packet building in
// events per second, and our gzip loop against one zlib call on the same bytes.
#include "report/upload_packet.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <chrono>
#include <string>

namespace report {
namespace {

// A fixed pair whose wrapped key is 172 characters, the base64 length of a 128-byte RSA result, so
// frame sizes match that length.
const PayloadKeys kKeys{std::string(172, 'k'), "0123456789ABCDEF"};

// A typical event: 40 parameters, about 2 KB; or one whose single long value is 16 KB.
EventParams MakeParams(bool long_value) {
  EventParams params;
  for (int i = 0; i < 40; ++i)
    params["param_" + std::to_string(i)] = "value-" + std::to_string(i * 7919) + std::string(32, 'a' + i % 26);
  params["event_time"] = "1700000000000";
  if (long_value) params["stack"] = std::string(16384, 'q');
  return params;
}

EventRecord MakeRecord(const EventParams& params) {
  EventRecord record;
  record.event_code.Assign("jq_imp");
  record.event_time = 1700000000000;
  for (const auto& [k, v] : params) record.params.Append(k, v);
  return record;
}

nlohmann::json MakeJson(const EventParams& params) {
  nlohmann::json j;
  j["event_code"] = "jq_imp";
  j["event_time"] = 1700000000000;
  j["params"] = params;
  return j;
}

template <class F>
double NanosPerCall(F&& f, int calls) {
  // Times a fixed number of calls outside the benchmark loop, so both sides of each ratio are
  // measured the same way in the same run.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / calls;
}

void Encode(const EventRecord& record) {
  CodecStream out;
  // DoNotOptimize on the result and on the data keeps the compiler from dropping the encode.
  benchmark::DoNotOptimize(writeStruct(out, record));
  benchmark::DoNotOptimize(out.data());
}

void Decode(const CodecStream& encoded) {
  CodecStream in;
  in.SetInput(encoded.data(), encoded.length());
  EventRecord back;
  benchmark::DoNotOptimize(readStruct(in, back, true));
}

void BM_CodecEncode(benchmark::State& state) {
  const auto params = MakeParams(state.range(0) != 0);
  const auto record = MakeRecord(params);
  const auto json = MakeJson(params);
  for (auto _ : state) Encode(record);
  const double ours = NanosPerCall([&] { Encode(record); }, 2000);
  const double theirs = NanosPerCall([&] { benchmark::DoNotOptimize(json.dump()); }, 2000);
  // Above 1 means the codec is faster; e.g. 4000 ns for dump against 1600 ns gives 2.5.
  state.counters["speedup_vs_json_dump"] = theirs / ours;
}
BENCHMARK(BM_CodecEncode)->Arg(0)->Arg(1)->ArgName("long_value");

void BM_CodecDecode(benchmark::State& state) {
  const auto params = MakeParams(state.range(0) != 0);
  CodecStream encoded;
  writeStruct(encoded, MakeRecord(params));
  const std::string text = MakeJson(params).dump();
  for (auto _ : state) Decode(encoded);
  const double ours = NanosPerCall([&] { Decode(encoded); }, 2000);
  const double theirs = NanosPerCall([&] { benchmark::DoNotOptimize(nlohmann::json::parse(text)); }, 2000);
  state.counters["speedup_vs_json_parse"] = theirs / ours;
  // The encoded size of the record, for comparison with the JSON text.
  state.counters["bytes"] = encoded.length();
}
BENCHMARK(BM_CodecDecode)->Arg(0)->Arg(1)->ArgName("long_value");

void BM_BuildUploadPacket(benchmark::State& state) {
  const auto params = MakeParams(false);
  std::string body;
  // The body string is reused across iterations; frame_bytes reports the last one built.
  for (auto _ : state) benchmark::DoNotOptimize(BuildUploadPacket("CORVANEAPPKEY001", "jq_imp", params, kKeys, body));
  state.SetItemsProcessed(state.iterations());
  state.counters["frame_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_BuildUploadPacket);

void BM_Gzip(benchmark::State& state) {
  CodecStream encoded;
  writeStruct(encoded, MakeRecord(MakeParams(state.range(0) != 0)));
  for (auto _ : state) {
    // A new output buffer each iteration, so its growth is part of the measured cost.
    CodecBuffer out;
    benchmark::DoNotOptimize(GzipCompress(encoded.buffer, out));
  }
  const double ours = NanosPerCall(
      [&] {
        CodecBuffer out;
        GzipCompress(encoded.buffer, out);
      },
      500);
  // compressBound makes the target large enough that compress2 never runs out of room.
  std::string target(compressBound(encoded.length()), '\0');
  const double theirs = NanosPerCall(
      [&] {
        // compress2 overwrites length with the bytes written, so it is reset to the capacity on
        // every call.
        uLongf length = target.size();
        benchmark::DoNotOptimize(compress2(reinterpret_cast<Bytef*>(target.data()), &length, encoded.data(),
                                           encoded.length(), Z_DEFAULT_COMPRESSION));
      },
      500);
  // Below 1 means the chunked loop is faster than one compress2 call.
  state.counters["time_vs_one_zlib_call"] = ours / theirs;
  state.SetBytesProcessed(state.iterations() * encoded.length());
}
BENCHMARK(BM_Gzip)->Arg(0)->Arg(1)->ArgName("long_value");

}  // namespace
}  // namespace report

BENCHMARK_MAIN();
