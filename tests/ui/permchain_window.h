#pragma once

// A permission chain for the window tests: an active CA's wiring over a real store with a
// genesis and some commands of every kind, and a wait for the Permission chain tab's read.

#include <memory>

#include "ca_service/app/perm_wiring.h"
#include "ca_service/ui/ca_app.h"
#include "ca_service/ui/permchain_tab.h"
#include "support/chain/chain_pair.h"
#include "support/process.h"
#include "ui_fixture.h"

namespace ca_service::ui::testing {

struct ChainWindow {
  // A chain of `commands` commands after its genesis.
  explicit ChainWindow(int commands) {
    {
      chain::testing::ChainPair pair(dir.path());
      pair.genesis();
      chain::testing::CommandSource source;
      for (int i = 0; i < commands; ++i) pair.commit(source.next(pair.active().head()));
    }
    CAConfig config;
    config.permchain_enabled = true;
    config.permchain_db_path = (dir / "active.db").string();
    config.permchain_root_fp = chain::testing::pair_keys().root.fp;
    wiring = PermWiring::create(config, std::make_unique<chain::SoftwareRecordSigner>(
                                            chain::testing::signer_of(
                                                chain::testing::pair_keys().active)));
  }

  // Starts a read of the tab and waits until it is shown.
  bool read(CAApp& window) const {
    PermChainTab& tab = *window.permchain();
    if (!wait_until([&] { return !tab.reading(); })) return false;
    tab.poll();
    return wait_until([&] { return !tab.reading() && !tab.status().is_null(); });
  }

  ca_service::testing::TempDir dir;
  std::shared_ptr<PermWiring> wiring;
};

}  // namespace ca_service::ui::testing
