// Benchmark rounds that compare contenders fairly: every contender runs once to warm up (caches,
// page cache, connections, code), then in each round every contender runs once, the order turned
// by one place per round, so no contender always meets the machine in the same state. Each
// contender's figure is the median of its rounds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

namespace testsupport {

// A contender runs once and returns its figure (a time, a rate).
using Contender = std::function<double()>;

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The median of each contender over `rounds` rounds (at least 3), after one warm-up run each.
inline std::vector<double> InterleavedMedians(const std::vector<Contender>& contenders, int rounds = 3) {
  rounds = std::max(rounds, 3);
  for (const auto& run : contenders) run();
  std::vector<std::vector<double>> figures(contenders.size());
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < contenders.size(); ++i) {
      const size_t who = (i + static_cast<size_t>(round)) % contenders.size();
      figures[who].push_back(contenders[who]());
    }
  }
  std::vector<double> medians;
  for (auto& f : figures) medians.push_back(Median(std::move(f)));
  return medians;
}

}  // namespace testsupport
