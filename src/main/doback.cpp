#include "main/doback.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <thread>
#include <fmt/format.h>

#include "chat/billing/billing.hpp"
#include "chat/loftravaults/loftravaults.hpp"
#include "chat/storage/storage.hpp"
#include "chatnovka/lists.hpp"
#include "chatnovka/seeds.hpp"
#include "core/core.hpp"
#include "logger/logger.hpp"
#include "cmd/cmd.hpp"
#include "exporter/exporter.hpp"
#include "main/keymanager.hpp"
#include "main/router.hpp"
#include "locations/locations.hpp"
#include "monitor/chat/chatmonitor.hpp"
#include "monitor/monitor.hpp"
#include "novka/guardians.hpp"
#include "novka/serverlist.hpp"
#include "tasks/tasks.hpp"
#include "wallets/wallets.hpp"

namespace zm::mainpkg {

config::Setting<bool> keyManager{false};

void DoBack(const StartInfo& info) {
  const auto& log = logger::L();
  const bool isChat = config::IS_CHAT.load();

  // 1.
  log.Infof("Program started. Version {}", config::VERSION);
  log.Debugf("{}", fmt::join(info.argv, " "));
  log.Debugf("Reading config {}", config::GetConfigPath());

  // 2. The configuration file; on failure the built-in values stay in effect.
  if (auto c = config::ReadApplyConfig(); !c) {
    core::SetError(c.error());
  } else {
    for (const auto& why : c->Refused) {
      log.Errorf("{}", why);
      std::fprintf(stderr, "%s\n", why.c_str());
    }
  }
  log.Debugf("HTTP Mode is {}", config::HTTP_MODE.load());

  // 3. The task registry.
  log.Debug("Initializting Tasks");
  tasks::InitTasks();

  // 4. Wallet storage.
  log.Debug("Initializting Storage");
  if (auto r = wallets::Init(); !r) core::SetError(r.error());
  if (auto r = locations::Init({}); !r) core::SetError(r.error());
  // What an earlier process left half done, settled under the data root's lock before anything
  // runs: unfinished coin writes, then payout files not yet under their final names.
  wallets::SettleTemporaries({}, /*keepNames=*/true);
  exporter::SettleExportFolder({});

  // 5. The coin-server directory (and the chat directory in the chat editions).
  log.Debug("Initializting Guardians or LocalNOVKAs");
  if (config::USE_LOCAL_NOVKAS.load()) {
    log.Debug("We will use Local NOVKA hints file");
    auto local = config::LocalNovkas.load();
    if (!local || local->size() != 25)
      core::SetError(config::PlainError("Invalid number of LocalNOVKA servers in the config file"));
    novka::InitNOVKAList();
    if (isChat) chatnovka::InitNOVKAList();
  } else {
    log.Debug("We will query Guadians to find out NOVKA IP addresses");
    if (auto r = novka::InitGuardians(config::COIN_ID.load()); !r) core::SetError(r.error());
    if (isChat) {
      log.Debug("Initializing Chat Seeds");
      if (auto r = chatnovka::InitSeeds(); !r) core::SetError(r.error());
    }
  }

  // 6. Chat editions: the identity coin, checked on a task of its own after one chat echo pass.
  if (isChat) {
    log.Debug("Checking Chat ID coin");
    std::thread([] {
      monitor::DoMonitorChatTask({});
      if (auto r = chat::loftravaults::CheckIDCoin({}); !r)
        logger::L().Warnf("Failed (non-critical error) to handle ID coin: {}", r.error().Message());
    }).detach();
  }

  // 7. Command-line mode ends on a recorded failure.
  if (config::CmdCli.load()) {
    if (auto f = core::FatalError()) core::ExitError(*f);
  }

  // 8. Key-manager mode: one command, then exit.
  if (keyManager.load()) {
    if (auto f = core::FatalError()) core::ExitError(*f);
    if (info.positional.empty() || info.positional[0].empty()) {
      ProgramError e = perror::New(4121, "Command is required");
      core::SetError(e);
      core::ExitError(e);
    }
    log.Debug("Initializing NOVKA");
    monitor::RunMonitorTask(/*once=*/true);
    std::vector<std::string> args(info.positional.begin() + 1, info.positional.end());
    InstallKeyManagerServices();
    auto out = cmd::HandleCommand(Context{}, info.positional[0], args);
    if (!out) {
      core::SetError(out.error());
      core::ExitError(out.error());
    }
    if (!out->empty()) {
      if (auto p = PrintCommandOutput(*out); !p) {
        core::SetError(p.error());
        core::ExitError(p.error());
      }
    }
    core::Exit(0);
  }

  // 9. The coin-server monitor: one pass now, then every 600 seconds.
  log.Debug("Initializting NOVKA Monitor");
  monitor::RunMonitorTask(/*once=*/false);

  // 10. Chat editions: the conversation folder, the token ledger, the chat-server monitor.
  if (isChat) {
    chat::storage::Init();
    (void)chat::billing::Update({});  // its failure is logged; prompts reload it
    monitor::RunMonitorChatTask();
  }

  // 11. The local HTTP API, for the life of the process.
  log.Debug("Initializting Web Server");
  handleRequests();
}

}  // namespace zm::mainpkg
