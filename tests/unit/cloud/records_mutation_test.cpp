// Damaged answers never crash a reader: seeded byte mutations of valid answers, read by
// every record reader (run under the sanitizers too). A failure prints its seed.

#include <cstdio>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "cloud/records.hpp"
#include "test_seed.hpp"

namespace lodera::cloud {
namespace {

// The results are dropped on purpose: a damaged body may be accepted or refused, and only a crash
// or a sanitizer report counts. Each body goes through all the readers, whichever record it came
// from, so wrong shapes are tried too.
void read_with_every_reader(const std::string& body) {
  (void)read_answer<SpaceInfo>(body);
  (void)read_answer<ProcessingList>(body);
  (void)read_answer<Devices>(body);
  (void)read_answer<Guide>(body);
  (void)read_answer<Guides>(body);
  (void)read_answer<Links>(body);
  (void)read_answer<NewShare>(body);
  (void)read_answer<Storage>(body);
  (void)read_any_value(body);
}

TEST(RecordReaders, MutatedAnswersAreReadOrRefusedWithoutCrashing) {
  const std::vector<std::string> seeds = {
      R"({"id":"org","name":"Famille","kind":"family"})",
      R"({"processing":[{"id":"p","name":"n","bytes":12,"stage":"ocr","since":-4}]})",
      R"({"devices":[["d","PC",1,2,null,true],{"id":"e","current":false,"x":[{}]}]})",
      R"({"guides":[{"slug":"s","title":"T","subtitle":"\u00e9\ud83d\ude00","category":null}]})",
      R"({"links":[{"id":"l","url":"u","accessCount":3,"scope":"internal","level":"copy","requireEmail":true,)"
      R"("hasPassword":false,"createdAt":18446744073709551615}]})",
      R"({"usedBytes":0,"quotaBytes":1e3})",
  };
  // Mostly bytes that mean something to a JSON parser: brackets, quotes, number parts, the letters
  // of the literals. C3 and A9 are drawn separately, so they can form half a character, and FF is
  // never valid in UTF-8.
  const std::string alphabet = "{}[]\",:0123456789.eE-+ntrufalse\\u\xc3\xa9\xff \t\n";
  const auto seed = testing::test_seed(20261217);
  SCOPED_TRACE(seed.trace);
  // Also before the run: a crash under the sanitizers prints no trace.
  std::fprintf(stderr, "%s\n", seed.trace.c_str());
  // One generator serves the whole run, so a given body depends on all the draws before it. Adding
  // a seed or a draw changes the later bodies for the same seed value.
  std::mt19937 random(seed.value);
  for (const auto& original : seeds) {
    // Six originals at 1500 rounds each make 9000 bodies.
    for (int round = 0; round < 1500; ++round) {
      std::string body = original;
      int edits = 1 + static_cast<int>(random() % 4);
      // Erasing can empty the body, and `random() % body.size()` would then divide by zero, hence
      // the second condition.
      for (int e = 0; e < edits && !body.empty(); ++e) {
        std::size_t at = random() % body.size();
        char byte = alphabet[random() % alphabet.size()];
        switch (random() % 3) {
        case 0: body[at] = byte; break;
        case 1: body.insert(body.begin() + static_cast<std::ptrdiff_t>(at), byte); break;
        // Removes one to three bytes. `erase` stops at the end of the string, and `at` is below
        // the size, so a cut near the end stays in range.
        default: body.erase(at, 1 + random() % 3); break;
        }
      }
      read_with_every_reader(body);
    }
  }
}

} // namespace
} // namespace lodera::cloud
