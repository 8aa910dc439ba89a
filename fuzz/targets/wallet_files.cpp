// A wallet's transactions.csv and unopened.db as the wallet reads them back from disk: any bytes
// load into entries and codes or give an error, and a loaded log can still take a new entry.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/config.hpp"
#include "fuzz_common.hpp"
#include "wallets/wallets.hpp"

using namespace zm;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  config::ROOT_PATH.store(fuzz::ScratchFolder("wallet").string());
  config::COIN_ID.store(6);
  if (!wallets::Init({})) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  auto w = wallets::Load(fuzz::Ctx(), "Default", false);
  ZM_FUZZ_CHECK(w.has_value());
  const auto tpath = w->GetTransactionFilePath(fuzz::Ctx());
  const auto upath = w->GetUnopenedLockersFilePath(fuzz::Ctx());
  ZM_FUZZ_CHECK(tpath && upath);
  const size_t cut = n ? d[0] % (n + 1) : 0;
  std::ofstream(*tpath, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(d), static_cast<long>(cut));
  std::ofstream(*upath, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(d + cut), static_cast<long>(n - cut));

  auto lt = w->LoadTransactions(fuzz::Ctx());
  if (lt) ZM_FUZZ_CHECK(w->Transactions.has_value());
  auto lu = w->LoadUnopenedLockers(fuzz::Ctx());
  if (lu && w->UnopenedLockers)
    // Every loaded code can be written back by a sync.
    ZM_FUZZ_CHECK(w->SyncUnopenedLockerCodes(fuzz::Ctx(), *w->UnopenedLockers).has_value());
  if (lt && (d[0] & 1)) {
    auto t = transactions::New(5, "fuzz", "Import", "fuzz", std::string(zelmark::DEFAULT_RECEIPT_ID));
    (void)w->DoAppendTransaction(fuzz::Ctx(), t);
    auto again = w->LoadTransactions(fuzz::Ctx());
    ZM_FUZZ_CHECK(again.has_value());
  }
  return 0;
}
