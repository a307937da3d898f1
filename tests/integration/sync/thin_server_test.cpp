// The pass against a real Apache behind the test proxy, as a thin or busy server answers
// it: a HEAD refused as a method, a file gone from the vault by the time it is fetched,
// a DELETE or MOVE done only in part (207), and a local file gone by the time it is read.
// Each leaves only its own file; no version is lost.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apache_suite.hpp"
#include "fault_fs.hpp"
#include "fault_proxy.hpp"
#include "hooked_ports.hpp"
#include "sync_fixture.hpp"
#include "webdav/remote_store.hpp"

namespace lodera::sync {
namespace {

using lodera::testing::FaultProxy;
using ::testing::UnorderedElementsAre;
using testing_support::SyncFixture;
using testing_support::Tree;
namespace fs = std::filesystem;

class ThinServer : public testing_support::OnSharedApache {
protected:
  void SetUp() override {
    OnSharedApache::SetUp();
    if (HasFatalFailure()) return;
    proxy = std::make_unique<FaultProxy>(s_dav->port());
    auto proxied = webdav::build_dav_client(proxy->base_url(), s_dav->user(), s_dav->password());
    ASSERT_TRUE(proxied);
    m_proxied = *proxied;
    direct = std::make_shared<webdav::DavRemoteStore>(m_client);
    use_zone(zone());
  }

  // A fresh folder and state for `zone_path` (one per case of a table), on `local`.
  void use_zone(const std::string& zone_path, std::shared_ptr<LocalFs> local = std::make_shared<PosixFs>()) {
    f = std::make_unique<SyncFixture>(direct, zone_path, std::move(local));
    f->context.client = m_proxied;
  }

  // One pass through the proxy (a store of its own, as each run builds one); the
  // fixture's own reads and writes go straight to Apache.
  Result<PassSummary> pass() {
    f->context.remote = std::make_shared<webdav::DavRemoteStore>(m_proxied);
    auto summary = f->pass();
    f->context.remote = direct;
    return summary;
  }
  void settle() {
    for (int i = 0; i < 8; ++i) {
      auto summary = pass();
      ASSERT_TRUE(summary) << "pass " << i << ": " << summary.error().message();
      if (*summary == PassSummary{}) return;
    }
    ADD_FAILURE() << "still something to do after 8 passes";
  }

  std::string remote(const std::string& relative) const { return f->remote_path(relative); }
  // A file another computer wrote long ago (an entity tag Apache no longer keeps weak).
  void vault_seed(const std::string& relative, std::string_view content) {
    s_dav->put_file(remote(relative).substr(1), content);
    timespec times[2] = {{m_seed_time, 0}, {m_seed_time, 0}};
    m_seed_time += 10;
    const fs::path served = s_dav->root() / remote(relative).substr(1);
    ASSERT_EQ(::utimensat(AT_FDCWD, served.c_str(), times, 0), 0) << served;
  }
  bool has_row(const std::string& relative) const {
    return std::ranges::any_of(f->rows(), [&](const auto& row) { return row.path == remote(relative); });
  }
  // Every request of `method` below the zone in use.
  FaultProxy::Match in_zone(std::string method) const {
    return [method, zone = remote("") + "/"](const FaultProxy::Request& r) {
      return r.method == method && r.path.starts_with(zone);
    };
  }

  std::unique_ptr<FaultProxy> proxy;
  std::shared_ptr<webdav::DavRemoteStore> direct;
  std::unique_ptr<SyncFixture> f;

private:
  webdav::DavClient m_proxied;
  std::time_t m_seed_time = 1'600'000'000;
};

// A server that does not serve HEAD (405, or 501 as some proxies answer): the file's own
// listing tells whether the vault still holds the listed version, and the write goes
// with the precondition it allows. An edit there since still leaves the write.
TEST_F(ThinServer, AHeadRefusedAsAMethodAsksTheFilesOwnListing) {
  for (int status : {405, 501}) {
    SCOPED_TRACE(status);
    use_zone(zone() + "-" + std::to_string(status));
    vault_seed("a.txt", "v1");
    vault_seed("b.txt", "b");
    vault_seed("c.txt", "c1");
    settle();
    f->write_local("a.txt", "v2 saved here");
    f->remove_local("b.txt");
    f->write_local("c.txt", "c2 saved here");
    proxy->add({.match = in_zone("HEAD"), .answer = status, .times = 0});
    // Another computer's edit of c.txt lands after the listing, before its write.
    proxy->add({.match = FaultProxy::on("PROPFIND", remote("c.txt")),
                .hook = [&](const FaultProxy::Request&) { vault_seed("c.txt", "c2 from the other computer"); }});
    proxy->clear_requests();
    auto summary = pass();
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(summary->uploaded, 1u);
    EXPECT_EQ(summary->pushed, 1u);
    EXPECT_EQ(summary->left, std::vector<std::string>{remote("c.txt")});
    EXPECT_EQ(f->remote_state(), (Tree{{"a.txt", "v2 saved here"}, {"c.txt", "c2 from the other computer"}}));
    // Refused once, then no more asked in that pass.
    EXPECT_EQ(std::ranges::count_if(proxy->requests(), [](const auto& r) { return r.method == "HEAD"; }), 1);
    EXPECT_EQ(proxy->requests("PROPFIND", remote("a.txt")).size(), 2u); // before the write, and its row
    EXPECT_EQ(proxy->requests("PROPFIND", remote("b.txt")).size(), 1u);
    EXPECT_TRUE(proxy->requests("PUT", remote("c.txt")).empty());
    settle();
    EXPECT_EQ(f->local_state(), f->remote_state());
    EXPECT_EQ(f->local_state().size(), 3u) << "c.txt and its conflict copy";
  }
}

// Another computer moved or deleted a file between the listing and its download: that
// file waits, the rest of the pass goes on, and the next pass sees where it went.
TEST_F(ThinServer, AGetAnsweredGoneLeavesThatFileAlone) {
  vault_seed("a.txt", "a");
  vault_seed("moved.txt", "moved by the other computer");
  vault_seed("gone.txt", "410");
  vault_seed("z.txt", "z");
  proxy->add({.match = FaultProxy::on("GET", remote("moved.txt")), .hook = [&](const FaultProxy::Request&) {
                ASSERT_TRUE(direct->make_folder(remote("sub")));
                ASSERT_TRUE(direct->move(remote("moved.txt"), remote("sub/moved.txt"), webdav::Overwrite::No));
              }});
  proxy->add({.match = FaultProxy::on("GET", remote("gone.txt")), .answer = 410});
  auto summary = pass();
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(proxy->applied(), 2);
  EXPECT_EQ(summary->downloaded, 2u);
  EXPECT_THAT(summary->left, UnorderedElementsAre(remote("moved.txt"), remote("gone.txt")));
  EXPECT_EQ(f->local_state(), (Tree{{"a.txt", "a"}, {"z.txt", "z"}})) << "no part file left";
  EXPECT_FALSE(has_row("moved.txt"));
  EXPECT_FALSE(has_row("gone.txt"));
  settle();
  EXPECT_EQ(f->local_state(), f->remote_state());
  EXPECT_EQ(f->local_state()["sub/moved.txt"], "moved by the other computer");
  EXPECT_EQ(f->local_state()["gone.txt"], "410");
}

// A 207 to a DELETE or a MOVE says some of it was not done: the request failed, the row
// stays and the next pass does it again.
TEST_F(ThinServer, ADeleteOrMoveAnsweredMultiStatusIsAFailure) {
  vault_seed("gone.txt", "g");
  vault_seed("a.txt", "renamed here");
  vault_seed("d/x.txt", "x");
  settle();
  f->remove_local("gone.txt");
  proxy->add({.match = FaultProxy::on("DELETE", remote("gone.txt")), .answer = 207});
  auto summary = pass();
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error(), AppError::http(207));
  EXPECT_TRUE(has_row("gone.txt"));
  EXPECT_EQ(f->remote_state()["gone.txt"], "g");

  // A file's MOVE: sent whole instead, then the old name deleted.
  f->rename_local("a.txt", "b.txt");
  proxy->add({.match = FaultProxy::on("MOVE", remote("a.txt")), .answer = 207});
  summary = pass();
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->moved, 0u);
  EXPECT_EQ(summary->uploaded, 1u);
  EXPECT_EQ(summary->pushed, 1u) << "gone.txt";
  EXPECT_EQ(f->remote_state(), (Tree{{"b.txt", "renamed here"}, {"d", "<dir>"}, {"d/x.txt", "x"}}));

  // The folder set aside to be deleted: what could not go comes back in sight, under
  // its row.
  f->remove_local("d");
  proxy->add({.match =
                  [zone = remote("") + "/.lodera-aside"](const FaultProxy::Request& r) {
                    return r.method == "DELETE" && r.path.starts_with(zone);
                  },
              .answer = 207});
  summary = pass();
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error(), AppError::http(207));
  EXPECT_EQ(proxy->applied(), 3);
  EXPECT_TRUE(has_row("d"));
  EXPECT_EQ(f->remote_state(), (Tree{{"b.txt", "renamed here"}, {"d", "<dir>"}})) << "nothing left hidden";
  settle();
  EXPECT_EQ(f->remote_state(), (Tree{{"b.txt", "renamed here"}}));
  EXPECT_EQ(f->local_state(), f->remote_state());
}

// A local file removed between the scan and its upload (an editor's temporary file), or
// while it is read on a network folder (which then answers ESTALE): that file waits
// alone, with no row; the others go up.
TEST_F(ThinServer, ALocalFileGoneBeforeOrDuringItsUploadWaitsAlone) {
  for (std::string_view moment : {"open_read", "read"}) {
    SCOPED_TRACE(moment);
    auto disk = std::make_shared<PosixFs>();
    // The fault layer keeps the disk it forwards to.
    std::shared_ptr<lodera::testing::FaultFs> faults(new lodera::testing::FaultFs(*disk),
                                                     [disk](lodera::testing::FaultFs* layer) { delete layer; });
    auto victim = std::make_shared<fs::path>();
    auto hooked = std::make_shared<lodera::testing::HookedFs>(
        faults, [faults = faults.get(), victim, moment](const lodera::testing::PortCall& call) {
          if (call.what != moment || fs::path(call.path) != *victim) return;
          fs::remove(*victim);
          if (moment == "read") faults->fail_next(lodera::testing::FsOp::Read, ESTALE);
        });
    use_zone(zone() + "-" + std::string(moment), hooked);
    *victim = f->root() / ".~tmp-edit.txt";
    f->write_local("a.txt", "a");
    f->write_local(".~tmp-edit.txt", std::string(20000, 't'));
    f->write_local("z.txt", "z");
    auto summary = pass();
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(summary->uploaded, 2u);
    EXPECT_EQ(summary->left, std::vector<std::string>{remote(".~tmp-edit.txt")});
    EXPECT_EQ(f->remote_state(), (Tree{{"a.txt", "a"}, {"z.txt", "z"}}));
    settle();
    EXPECT_EQ(f->local_state(), f->remote_state());
    EXPECT_FALSE(has_row(".~tmp-edit.txt"));
  }
}

} // namespace
} // namespace lodera::sync
