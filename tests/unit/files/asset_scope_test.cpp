// The files a preview allows the web view to load: exactly the ones asked for.

#include <gtest/gtest.h>

#include "files/asset_scope.hpp"
#include "headless_app.hpp"
#include "temp_dir.hpp"

namespace lodera::files {
namespace {

// Drives the scope of one headless application: a path has to pass allow_file before is_allowed
// says yes to it, and that yes extends neither to a sibling nor to the parent folder.
TEST(AssetScope, AllowsOneAbsoluteFileAtATime) {
  testing::TempDir dir;
  testing::HeadlessApp app(dir.path());
  AssetScope& scope = asset_scope(app);
  EXPECT_EQ(&scope, &asset_scope(app)) << "one scope per application";

  EXPECT_TRUE(scope.allow_file("/home/u/.local/share/com.lodera.desktop/apercu/x.pdf").has_value());
  EXPECT_TRUE(scope.is_allowed("/home/u/.local/share/com.lodera.desktop/apercu/x.pdf"));
  EXPECT_FALSE(scope.is_allowed("/home/u/.local/share/com.lodera.desktop/apercu/y.pdf"));
  EXPECT_FALSE(scope.is_allowed("/home/u/.local/share/com.lodera.desktop/apercu"));

  // A relative path, a "." or ".." part or a slash at the end is refused, and the refusal leaves
  // nothing behind.
  for (const char* refused : {"x.pdf", "apercu/x.pdf", "/home/u/../etc/passwd", "/home/u/./x.pdf", "/home/u/"}) {
    EXPECT_FALSE(scope.allow_file(refused).has_value()) << refused;
    EXPECT_FALSE(scope.is_allowed(refused)) << refused;
  }
}

} // namespace
} // namespace lodera::files
