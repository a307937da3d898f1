// Vault names a USB stick cannot hold: made on computers whose disks take them, they
// stay in the vault, named in the log at each run, while everything else comes down.

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apache_suite.hpp"
#include "exfat_mount.hpp"
#include "log_capture.hpp"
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

} // namespace
} // namespace lodera::sync
