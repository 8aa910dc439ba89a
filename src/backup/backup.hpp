// A backup writes every readable Bank and Fracked coin of one wallet into a single zip archive in a
// folder the user chose; the wallet is not changed and no server is asked.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "logger/logger.hpp"
#include "perror/perror.hpp"
#include "tasks/tasks.hpp"
#include "wallets/wallets.hpp"
#include "worker/worker.hpp"

namespace zm::backup {

struct BackupResult {
  uint64_t TotalCoins = 0;  // value of the coins written, in base units
  std::string FileName;     // full path of the archive
};
void to_json(nlohmann::ordered_json& j, const BackupResult& r);

// The archive's name: "<total>.<wallet>.Backup.<tag or ZM>.<yyyy-mm-dd-hh-mm-ss>.zip" at the
// local time of the wall clock.
std::string ArchiveName(uint64_t total, const std::string& wallet, const std::string& tag);

class Backup {
 public:
  worker::Worker Worker;
  tasks::ProgressChan progressChannel;
  wallets::Wallet Wallet;
  tasks::TaskPtr Task;

  // The wallet must be loaded with its coin lists; the coin files are read here one by one (a
  // coin whose file cannot be read is left out). The tag goes through FixTag. The archive is
  // written entry by entry to a temporary file in the folder, made durable and renamed over an
  // older one of the same name; memory does not grow with the wallet's coins.
  Result<BackupResult> BackupWallet(const Context& ctx, const wallets::Wallet& wallet, const std::string& folder,
                                    const std::string& tag);
};

Backup New(tasks::ProgressChan progress, tasks::TaskPtr task);

}  // namespace zm::backup
