// Zone writability from the Allow header, and the written form of a zone.

#include <gtest/gtest.h>

#include "commands/zones.hpp"
#include "composition/app_state.hpp"
#include "headless_app.hpp"
#include "temp_dir.hpp"

namespace lodera::commands {
namespace {

// A missing header counts as writable, while a header that is present must list PUT, so an empty
// one refuses. Items are split at commas, trimmed of spaces and tabs and compared whole without
// regard to case: "GET, \tPUT  ,MOVE" yields PUT, but "GET PUT" is a single item that matches
// nothing.
TEST(AllowHeader, PutAmongTheCommaSeparatedMethods) {
  struct Case {
    std::optional<std::string> allow;
    bool writable;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true},
      {"OPTIONS, GET, PUT", true},
      {"put", true},
      {"GET,Put,DELETE", true},
      {"  PUT\t", true},
      {"GET, \tPUT  ,MOVE", true},
      {"", false},
      {"   ", false},
      {"OPTIONS, GET", false},
      {"PUTX", false},
      {"PUT;x", false},
      {"P UT", false},
      {"GET PUT", false},
      {",,", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allow_permits_put(c.allow), c.writable) << (c.allow ? "\"" + *c.allow + "\"" : "(none)");
  }
}

TEST(ZoneInfoJson, KeysInOrderAndNullWithoutHeader) {
  // The dumped text is compared, so the order of the keys counts too. A missing header becomes
  // null and an empty one stays "", which keeps the two cases apart for the reader.
  EXPECT_EQ(
      to_json(ZoneInfo{"/Famille", "Famille", true, true, false, std::nullopt}).dump(),
      R"({"path":"/Famille","name":"Famille","writable":true,"serverWritable":true,"forced":false,"allow":null})");
  EXPECT_EQ(to_json(ZoneInfo{"/Pro", "Pro", false, false, true, ""}).dump(),
            R"({"path":"/Pro","name":"Pro","writable":false,"serverWritable":false,"forced":true,"allow":""})");
}

TEST(ListZones, WithoutAClientIsNotConnected) {
  testing::TempDir dir;
  testing::HeadlessApp app(dir.path());
  // The nullopt is the absent WebDAV client.
  AppState state(config::Settings{}, std::nullopt, state::StateDb());
  auto zones = list_zones(app, state);
  ASSERT_FALSE(zones.has_value());
  EXPECT_EQ(zones.error(), AppError::not_connected());
}

} // namespace
} // namespace lodera::commands
