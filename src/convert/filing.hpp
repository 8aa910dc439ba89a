// Filing one graded batch into the wallet folders its grades select, coin by coin where needed:
// a coin that cannot be filed stays in the folder it lies in (with its numbers), is reported,
// and does not keep the rest of its batch from being filed.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "logger/logger.hpp"
#include "wallets/wallets.hpp"
#include "zelmark/zelmark.hpp"

namespace zm::convert {

struct NotFiled {
  uint32_t Sn = 0;
  uint8_t Denomination = 0;
  std::string Folder;  // where the coin's file still lies
  std::string Reason;
};

// Files the coins by grade, removing each coin's previous file (UpdateStatusCommon with remove on
// and keep-limbo off). The coins not filed are appended to notFiled; the error is the first
// failure, or nothing when every coin was filed.
Result<> FileBatch(const Context& ctx, const wallets::Wallet& w, std::span<zelmark::Zelmark> coins,
                   std::vector<NotFiled>& notFiled);

// "denomination:serial (folder): reason" for every coin, for the details of an error or a result.
std::vector<std::string> NotFiledLines(const std::vector<NotFiled>& v);

}  // namespace zm::convert
