// What outside JSON costs through each kind of reader: time in proportion to the text whatever its
// shape, and memory within the reader's bound on values. Timed in the plain build, where the
// figures are the shipped code's.
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_parse.h"
#include "engine/teemo/download_index.h"
#include "ipc/ipc_packet.h"
#include "net/api/config_tables.h"
#include "net/api/recall.h"
#include "platform/settings.h"
#include "resident_memory.h"
#include "sandbox_env.h"

namespace {

constexpr std::size_t kSmall = 16 * 1024;
constexpr double kMostGrowth = 64;  // the time of sixteen times the text, in times the time of the text

// `unit` repeated, comma-separated, in `open` ... `close`, to about `bytes`.
std::string Repeated(const std::string& open, const std::string& unit, const std::string& close, std::size_t bytes) {
  std::string text = open;
  for (int i = 0; text.size() < bytes; ++i) {
    if (i > 0) text += ',';
    text += unit;
  }
  return text + close;
}

std::string ManyEmptyObjects(std::size_t bytes) { return Repeated("[", "{}", "]", bytes); }

// Members named alike in length, so that sixteen times the text holds sixteen times the members.
std::string ManySmallObjectsInAnObject(std::size_t bytes) {
  std::string text = "{";
  for (int i = 0; text.size() < bytes; ++i) {
    const std::string number = std::to_string(i);
    text += (i > 0 ? ",\"" : "\"") + std::string(8 - number.size(), '0') + number + "\":{\"a\":1}";
  }
  return text + "}";
}

std::string LongString(std::size_t bytes) {
  std::string text = "[\"";
  while (text.size() < bytes) text += "plain text \\u00e9\\n\\\"";
  return text + "\"]";
}

std::string ManyNumbers(std::size_t bytes) { return Repeated("[", "-12345678901234.5678e-12", "]", bytes); }

// Arrays 127 deep, side by side in one more: the deepest the reader takes.
std::string DeepArrays(std::size_t bytes) {
  return Repeated("[", std::string(127, '[') + std::string(127, ']'), "]", bytes);
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The least CPU time of `runs` reads: what the work costs, less what other processes took from it.
double LeastCpuSeconds(const std::function<void()>& read, int runs) {
  double least = 1e9;
  for (int i = 0; i < runs; ++i) {
    const double started = ThreadCpuSeconds();
    read();
    least = std::min(least, ThreadCpuSeconds() - started);
  }
  return least;
}

// What a read gave, kept while the next reads run.
using Kept = std::shared_ptr<const void>;

template <class T>
Kept Keep(T value) {
  return std::make_shared<const T>(std::move(value));
}

struct ReaderKind {
  const char* name;
  std::function<void(const std::string& shape)> prepare;  // done before the timed read
  std::function<Kept(const std::string& shape)> read;
};

std::vector<ReaderKind> ReaderKinds() {
  const std::string settings_file = (testsupport::MakeTempDir("settings") / "settings.json").string();
  return {
      {"the bounded reader", nullptr, [](const std::string& shape) { return Keep(base::ParseJsonBounded(shape)); }},
      {"an IPC message", nullptr,
       [](const std::string& shape) {
         try {
           return Keep(ipc::ParsePacket(R"({"from":1,"to":2,"msg_id":3,"data":)" + shape + "}"));
         } catch (const nlohmann::json::exception&) {
           return Kept();
         }
       }},
      {"a server reply", nullptr,
       [](const std::string& shape) { return Keep(net::ReadRecallReply(R"({"queue":)" + shape + "}")); }},
      {"a cached component list", nullptr,
       [](const std::string& shape) {
         return Keep(net::oem::OemTable::ParseClientUpdateInfo(R"({"components":)" + shape + "}"));
       }},
      {"a download index", nullptr,
       [](const std::string& shape) {
         return Keep(teemo::ParseDownloadIndex(R"({"url":"u","size":1,"validator":"v","segments":)" + shape + "}"));
       }},
      {"the settings file",
       [settings_file](const std::string& shape) {
         std::ofstream(settings_file, std::ios::binary | std::ios::trunc) << R"({"unknown":)" << shape << "}";
         setenv("KESTRUN_SETTINGS", settings_file.c_str(), 1);
       },
       [](const std::string&) {
         platform::ReloadSettingsForTesting();
         return Kept(platform::SettingsDocument());
       }},
  };
}

// Every shape through every kind of reader: sixteen times the text costs at most four times sixteen
// times the time. Quiet, the object members' ordered map (a member's insertion grows with the
// logarithm of their count, and a large map's walk misses the caches more) measured up to 29 times
// for many members in one object, 22 for the other shapes; with the test command's other tests on
// the same cores, 34. A reader whose cost grew with the square of a container's members took 200
// times. The
// time of the small text is that of sixteen such texts read one after another with every result
// kept, divided by sixteen: so both touch as much fresh memory, and a small document that stays in
// the processor's caches does not pass for cheaper per byte.
TEST(JsonCostTest, EveryReaderCostsInProportionToItsTextWhateverItsShape) {
#ifdef KESTRUN_UNDER_SANITIZER
  GTEST_SKIP() << "a sanitizer's allocator makes a large document cost more per byte; the plain pass times this";
#endif
  // The heap keeps what is freed, so that a read after the first pays no page faults: their cost
  // swings tenfold on a loaded machine, and fewer, larger documents would pay for them differently.
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  const struct {
    const char* name;
    std::string (*make)(std::size_t bytes);
  } shapes[] = {
      {"many empty objects", ManyEmptyObjects},
      {"many small objects in an object", ManySmallObjectsInAnObject},
      {"a long string", LongString},
      {"many long numbers", ManyNumbers},
      {"deep arrays side by side", DeepArrays},
  };
  for (const ReaderKind& reader : ReaderKinds()) {
    for (const auto& shape : shapes) {
      SCOPED_TRACE(std::string(reader.name) + ", " + shape.name);
      const std::string small = shape.make(kSmall);
      const std::string large = shape.make(16 * kSmall);
      if (reader.prepare) reader.prepare(small);
      const double small_seconds = LeastCpuSeconds(
          [&] {
            std::vector<Kept> kept;
            for (int i = 0; i < 16; ++i) kept.push_back(reader.read(small));
          },
          5) / 16;
      if (reader.prepare) reader.prepare(large);
      // Read once untimed, as the small text is; then timed again while it looks too slow, but not by
      // far: a busy machine may slow any run.
      const auto read_large = [&] { reader.read(large); };
      read_large();
      double large_seconds = LeastCpuSeconds(read_large, 1);
      for (int tries = 1; tries < 5 && large_seconds > kMostGrowth * small_seconds && large_seconds < 150 * small_seconds;
           ++tries) {
        large_seconds = std::min(large_seconds, LeastCpuSeconds(read_large, 1));
      }
      EXPECT_LE(large_seconds, kMostGrowth * small_seconds) << small_seconds << " s for " << small.size() << " bytes";
    }
  }
}

// A document of more values than the reader takes is refused before it is built further: 16 MB of
// empty arrays 127 deep (eight million arrays, which a document would hold in half a gigabyte) adds
// at most what the bound on values allows.
TEST(JsonCostTest, ADocumentOfTooManyValuesIsRefusedInBoundedMemory) {
  const std::string text = DeepArrays(16 * 1024 * 1024 - 1024);
  std::string why;
  bool parsed = true;
  const long added_kib = testsupport::PeakAddedKiB([&] { parsed = base::ParseJsonBounded(text, {}, &why).has_value(); });
  EXPECT_FALSE(parsed);
  EXPECT_EQ(why, "more than 1048576 values");
  if (testsupport::kResidentSizeIsOurs) {
    EXPECT_LT(added_kib, 128 * 1024);
  }
}

// The costliest document the reader takes, as an IPC message: every value it may hold but the
// message's own five an empty object that is a member of the data, each named apart. Reading the
// message holds its document once, as the bounded reader alone does, and both stay within the bound
// the design states for a document.
TEST(JsonCostTest, TheCostliestIpcMessageHoldsItsDocumentOnceWithinTheBound) {
  const std::size_t members = base::JsonLimits{}.max_values - 5;
  std::string text = R"({"from":1,"to":2,"msg_id":3,"data":{)";
  for (std::size_t i = 0; i < members; ++i) text += (i > 0 ? ",\"" : "\"") + std::to_string(i) + "\":{}";
  text += "}}";
  const auto peak_kib = [](const std::function<void()>& read) {
    malloc_trim(0);
    return testsupport::PeakAddedKiB(read);
  };
  bool read = false;
  const long reader_kib = peak_kib([&] { read = base::ParseJsonBounded(text).has_value(); });
  EXPECT_TRUE(read);
  std::size_t data_members = 0;
  const long message_kib = peak_kib([&] { data_members = ipc::ParsePacket(text).data.size(); });
  EXPECT_EQ(data_members, members);
  if (testsupport::kResidentSizeIsOurs) {
    EXPECT_LT(message_kib, reader_kib + reader_kib / 4);
    EXPECT_LT(reader_kib, 224 * 1024);
    EXPECT_LT(message_kib, 224 * 1024);
  }
}

}  // namespace
