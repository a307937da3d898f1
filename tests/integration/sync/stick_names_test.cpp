// Vault names a USB stick cannot hold: made on computers whose disks take them, they
// stay in the vault, named in the log at each run, while everything else comes down.

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apache_suite.hpp"
#include "exfat_mount.hpp"
#include "fault_fs.hpp"
#include "hooked_ports.hpp"
#include "log_capture.hpp"
#include "memory_remote_store.hpp"
#include "sync_fixture.hpp"
#include "webdav/remote_store.hpp"

namespace lodera::sync {
namespace {

using lodera::testing::ExfatMount;
using testing_support::SyncFixture;
using testing_support::Tree;

class NamesOnAStick : public testing_support::OnSharedApache {
protected:
  void SetUp() override {
    OnSharedApache::SetUp();
    if (HasFatalFailure()) return;
    if (!m_stick.mounted()) GTEST_SKIP() << m_stick.missing();
    auto remote = std::make_shared<webdav::DavRemoteStore>(m_client);
    f = std::make_unique<SyncFixture>(remote, zone(), std::make_shared<PosixFs>(), m_stick.path() / "Documents");
    f->context.client = m_client;
  }

  ExfatMount m_stick;
  std::unique_ptr<SyncFixture> f;
};

TEST_F(NamesOnAStick, ANameTheStickRefusesStaysInTheVaultAndTheRestComesDown) {
  const std::vector<std::string> refused{"Dossier:2026", "a:b.txt", "quoi?.txt", "tout*.txt", "dit \"x\".txt",
                                         "moins<.txt",   "plus>.txt", "barre|.txt"};
  Tree vault{{"ordinaire.txt", "ordinaire"}, {"Dossier 2026/d.txt", "d"}, {"Dossier:2026/c.txt", "c"}};
  for (const auto& name : refused)
    if (name != "Dossier:2026") vault[name] = "refusé : " + name;
  for (const auto& [path, content] : vault) f->write_remote(path, content);
  vault["Dossier 2026"] = "<dir>";
  vault["Dossier:2026"] = "<dir>";
  ASSERT_EQ(f->remote_state(), vault);

  std::vector<std::string> waiting;
  for (const auto& name : refused) waiting.push_back(f->remote_path(name));
  waiting.push_back(f->remote_path("Dossier:2026/c.txt"));
  lodera::testing::LogCapture log;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    log.clear();
    auto summary = f->pass();
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(summary->downloaded, run == 0 ? 2u : 0u);
    EXPECT_EQ(summary->uploaded, 0u);
    EXPECT_EQ(summary->pushed, 0u);
    EXPECT_THAT(summary->left, ::testing::UnorderedElementsAreArray(waiting));
    EXPECT_EQ(f->local_state(),
              (Tree{{"ordinaire.txt", "ordinaire"}, {"Dossier 2026", "<dir>"}, {"Dossier 2026/d.txt", "d"}}));
    EXPECT_EQ(f->remote_state(), vault) << "nothing deleted from the vault";
    // Each refused name once, with why; nothing below a refused folder.
    auto named = log.matching("nom impossible sur ce disque");
    EXPECT_EQ(named.size(), refused.size()) << ::testing::PrintToString(log.lines());
    for (const auto& name : refused)
      EXPECT_EQ(std::ranges::count_if(named,
                                      [&](const std::string& line) {
                                        return line.find(f->remote_path(name) + " : ") != std::string::npos;
                                      }),
                1)
          << name;
  }
}

// What each refusal of a name looks like, on any disk: the folder or file refused waits in
// the vault, the rest comes down, and the next pass (the disk taking the name) brings it.
// Any other failure to make them still stops the pass.
TEST(RefusedNames, EachRefusalOfANameLeavesOnlyThatName) {
  struct Case {
    const char* name;
    lodera::testing::FsOp op;
    int error;
    std::vector<std::string> left; // none: the pass fails
  };
  const std::vector<Case> cases{
      {"folder EINVAL", lodera::testing::FsOp::MakeFolders, EINVAL, {"/Z/dossier", "/Z/dossier/x.txt"}},
      {"folder ENAMETOOLONG", lodera::testing::FsOp::MakeFolders, ENAMETOOLONG, {"/Z/dossier", "/Z/dossier/x.txt"}},
      {"folder ENOENT", lodera::testing::FsOp::MakeFolders, ENOENT, {"/Z/dossier", "/Z/dossier/x.txt"}},
      {"file EILSEQ", lodera::testing::FsOp::Create, EILSEQ, {"/Z/é.txt"}},
      {"file ENOENT", lodera::testing::FsOp::Create, ENOENT, {"/Z/é.txt"}},
      {"file EIO", lodera::testing::FsOp::Create, EIO, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lodera::testing::MemoryRemoteStore vault;
    const bool folder = c.op == lodera::testing::FsOp::MakeFolders;
    vault.put_file(folder ? "/Z/dossier/x.txt" : "/Z/é.txt", "refusé une fois");
    vault.put_file("/Z/ordinaire.txt", "ordinaire");
    PosixFs disk;
    lodera::testing::FaultFs faults(disk);
    // Refused once, when that folder or that file's part file is made.
    const std::string refused = folder ? "/dossier" : "é.txt.lodera-part";
    bool armed = true;
    auto hooked = std::make_shared<lodera::testing::HookedFs>(
        std::shared_ptr<LocalFs>(&faults, [](LocalFs*) {}), [&](const lodera::testing::PortCall& call) {
          if (armed && (call.what == "make_folders" || call.what == "create") && call.path.ends_with(refused)) {
            armed = false;
            faults.fail_next(c.op, c.error);
          }
        });
    SyncFixture f(std::shared_ptr<webdav::RemoteStore>(&vault, [](webdav::RemoteStore*) {}), "/Z", hooked);
    lodera::testing::LogCapture log;
    auto summary = f.pass();
    if (c.left.empty()) {
      ASSERT_FALSE(summary);
      EXPECT_EQ(summary.error().kind(), ErrorKind::Other) << summary.error().message();
    } else {
      ASSERT_TRUE(summary) << summary.error().message();
      EXPECT_EQ(summary->left, c.left);
      EXPECT_EQ(summary->downloaded, 1u);
      EXPECT_EQ(log.matching(" : nom impossible sur ce disque").size(), 1u) << ::testing::PrintToString(log.lines());
    }
    f.settle();
    EXPECT_EQ(f.local_state(), f.remote_state());
  }
}

} // namespace
} // namespace lodera::sync
