#pragma once
// Seeds of random tests: fixed by default so every run is the same, overridden by
// LODERA_TEST_SEED to explore (a number, or "random" for a fresh one). Put the returned
// text in a SCOPED_TRACE so a failure prints how to replay it.

#include <cstdlib>
#include <random>
#include <string>

namespace lodera::testing {

struct TestSeed {
  unsigned value;
  std::string trace; // "seed N (replay: LODERA_TEST_SEED=N)"
};

inline TestSeed test_seed(unsigned fixed) {
  unsigned value = fixed;
  if (const char* text = std::getenv("LODERA_TEST_SEED"); text && *text) {
    value =
        std::string(text) == "random" ? std::random_device{}() : static_cast<unsigned>(std::strtoul(text, nullptr, 10));
  }
  const std::string number = std::to_string(value);
  return {value, "seed " + number + " (replay: LODERA_TEST_SEED=" + number + ")"};
}

} // namespace lodera::testing
