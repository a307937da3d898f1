// Answering the web view from the embedded page: every request decodes its file again,
// so the script's decode is what a page load costs. Also the policy merge alone and one
// synchronous command through the dispatcher.

#include <benchmark/benchmark.h>

#include <memory>

#include "appconfig/assets.hpp"
#include "appconfig/context.hpp"
#include "commands/dispatcher.hpp"
#include "composition/app_state.hpp"
#include "config/settings.hpp"
#include "headless_app.hpp"
#include "temp_dir.hpp"

namespace {

using namespace lodera;

// The first key ending in `.js` in the provider's own order, or an empty string when there is
// none.
std::string script_key(const appconfig::AssetProvider& assets) {
  for (const auto& [key, stored] : assets.list_files())
    if (key.ends_with(".js")) return std::string(key);
  return {};
}

void AnswerScript(benchmark::State& state) {
  const appconfig::EmbeddedAssets assets(appconfig::embedded_asset_table());
  // Key and policy are made once, outside the timed loop, so that only the answer itself is
  // measured.
  const std::string key = script_key(assets);
  const std::string policy = appconfig::content_security_policy();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = appconfig::answer_asset_request(assets, key, policy, appconfig::kPageOrigin);
    bytes += r.body.size();
    benchmark::DoNotOptimize(r);
  }
  // The library wants the total over all iterations, which `bytes` has summed: 3 answers of 2000
  // bytes give 6000, and the rate follows from the time.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(AnswerScript);

void AnswerDocument(benchmark::State& state) {
  const appconfig::EmbeddedAssets assets(appconfig::embedded_asset_table());
  const std::string policy = appconfig::content_security_policy();
  for (auto _ : state) {
    auto r = appconfig::answer_asset_request(assets, "lodera://localhost/", policy, appconfig::kPageOrigin);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(AnswerDocument);

void GetSessionThroughTheDispatcher(benchmark::State& state) {
  testing::TempDir dir;
  // Declared after `dir` and so destroyed before it: the application is gone by the time its
  // directory goes.
  testing::HeadlessApp app(dir.path());
  app.manage(std::make_shared<AppState>(config::default_settings(), std::nullopt, state::StateDb()));
  std::string answer;
  for (auto _ : state) {
    // The command is synchronous: the callback has run before this call returns, so `answer` is
    // filled when the next line reads it.
    commands::invoke_handler(app, "get_session", "{}",
                             [&](commands::Outcome, std::string json) { answer = std::move(json); });
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(GetSessionThroughTheDispatcher);

} // namespace

BENCHMARK_MAIN();
