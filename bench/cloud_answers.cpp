// What one cloud command costs besides the service's own time: reading its answer, a
// whole round trip with a fresh client (as every command builds one), and reading the
// token from the Secret Service.

#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "auth/credentials.hpp"
#include "cloud/client.hpp"
#include "fake_service.hpp"
#include "keyring_fixture.hpp"
#include "platform/secret_store.hpp"

namespace {

using namespace lodera;

std::string links_answer(int count) {
  std::string body = R"({"links":[)";
  for (int i = 0; i < count; ++i) {
    if (i) body += ",";
    body += fmt::format(R"({{"id":"lien-{}","url":"https://app.example/s/{:08x}","createdAt":{},"expiresAt":null,)"
                        R"("lastAccessAt":1765000000,"accessCount":{},"scope":"external","level":"download",)"
                        R"("requireEmail":false,"hasPassword":true}})",
                        i, i * 2654435761u, 1765000000 + i, i % 17);
  }
  return body + "]}";
}

void ReadLinksAnswer(benchmark::State& state) {
  std::string body = links_answer(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto links = cloud::read_answer<cloud::Links>(body);
    benchmark::DoNotOptimize(links);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(ReadLinksAnswer)->Arg(10)->Arg(1000)->Arg(10000);

void PostActionWithFreshClient(benchmark::State& state) {
  auto service = testing::FakeService::start();
  if (!service) {
    state.SkipWithError(service.error().c_str());
    return;
  }
  std::string url = (*service)->base_url();
  for (auto _ : state) {
    auto client = cloud::build_cloud_client(url, testing::FakeService::kDefaultToken);
    auto storage = cloud::post_action<cloud::Storage>(*client, cloud::action_body("storage"));
    if (!storage) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(storage);
  }
}
BENCHMARK(PostActionWithFreshClient)->Unit(benchmark::kMicrosecond);

void ReadTokenFromSecretService(benchmark::State& state) {
  std::string why;
  if (!testing::shared_keyring(&why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  platform::SecretServiceStore store;
  auto entry = auth::credential_entry(store, "0123456789abcdef");
  if (!entry->write(std::string(40, 't'))) {
    state.SkipWithError("write failed");
    return;
  }
  for (auto _ : state) {
    auto token = auth::read_token(store, "0123456789abcdef");
    benchmark::DoNotOptimize(token);
  }
  (void)entry->remove();
}
BENCHMARK(ReadTokenFromSecretService)->Unit(benchmark::kMicrosecond);

// The strict parse alone, and the record built from a parsed tree: the two halves of
// ReadLinksAnswer. (In a tight loop glibc's heap trimming can make a large read look ten
// times slower than one read really is; with GLIBC_TUNABLES=glibc.malloc.trim_threshold
// raised the figures come back to the sum of the halves.)
void ParseOnly(benchmark::State& state) {
  std::string body = links_answer(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto node = json::parse(body);
    benchmark::DoNotOptimize(node);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(ParseOnly)->Arg(10)->Arg(1000);
void RecordFromParsedTree(benchmark::State& state) {
  std::string body = links_answer(static_cast<int>(state.range(0)));
  auto node = json::parse(body);
  for (auto _ : state) {
    auto links = cloud::read_record<cloud::Links>(*node);
    benchmark::DoNotOptimize(links);
  }
}
BENCHMARK(RecordFromParsedTree)->Arg(10)->Arg(1000);

} // namespace

BENCHMARK_MAIN();
