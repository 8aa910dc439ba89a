#include "chatnovka/servant.hpp"

#include <fmt/format.h>

namespace zm::chatnovka {

namespace {

Bytes BodyOf(const Bytes& reply) {
  if (reply.size() <= kReplyHeaderSize) return {};
  return Bytes(reply.begin() + kReplyHeaderSize, reply.end());
}

}  // namespace

Servant NewServant(tasks::ProgressChan progress) {
  Servant s;
  s.Novka = New(progress);
  s.progressChannel = std::move(progress);
  return s;
}

void SetCoinsStatus(std::vector<Zelmark>* coins, int idx, int status) {
  if (!coins || idx < 0 || idx >= TOTAL_NOVKAS) return;
  for (auto& c : *coins) c.Statuses[static_cast<size_t>(idx)] = status;
}

bool IsQuorumCollected(std::span<const int> codes) {
  int pass = 0;
  for (int c : codes) pass += c == CodePass;
  return pass >= 13;
}

std::string GetPownStringFromStatusArray(std::span<const int> codes) {
  std::string s;
  for (int c : codes) {
    switch (c) {
      case CodeUntried: s += 'u'; break;
      case CodePass: s += 'p'; break;
      case CodeError: s += 'e'; break;
      case CodeFail: s += 'f'; break;
      case CodeNoReply: s += 'n'; break;
      default: s += 'e'; break;
    }
  }
  return s;
}

std::vector<std::string> GetErrorsFromResults(const std::vector<Result>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) {
    if (r.ErrCode != ERR_NONE) {
      out.push_back(fmt::format("NetworkCode#{}: {}", r.ErrCode, r.Message));
    } else {
      out.push_back(fmt::format("NovkaCode#{}", r.Data.size() > 2 ? r.Data[2] : 0));
    }
  }
  return out;
}

std::string Servant::CommandOf(int idx) const {
  if (idx < 0 || static_cast<size_t>(idx) >= Novka.DetectionAgents.size()) return {};
  return Novka.DetectionAgents[static_cast<size_t>(idx)].CurrentContext;
}

GenericResponses Servant::ProcessGenericResponses(const Context& ctx, std::vector<Zelmark>* coins,
                                                  const std::vector<Result>& results, const SuccessFunc& parser) const {
  const auto& L = logger::L(ctx);
  GenericResponses g;
  for (size_t i = 0; i < results.size() && i < static_cast<size_t>(TOTAL_NOVKAS); i++) {
    const auto& r = results[i];
    const int idx = static_cast<int>(i);
    if (r.ErrCode == ERR_TIMEOUT) {
      g.PownArray[i] = CodeNoReply;
      SetCoinsStatus(coins, idx, chatcoin::StatusNoResponse);
      continue;
    }
    if (r.ErrCode == ERR_NOT_CONTACTED) {
      g.PownArray[i] = CodeUntried;
      SetCoinsStatus(coins, idx, chatcoin::StatusUntried);
      continue;
    }
    if (r.ErrCode != ERR_NONE || r.Data.size() < kReplyHeaderSize) {
      g.PownArray[i] = CodeError;
      SetCoinsStatus(coins, idx, chatcoin::StatusError);
      continue;
    }
    int status = r.Data[2];
    auto [code, value] = parser(ctx, idx, status, coins, r.Data);
    g.PownArray[i] = code;
    g.Values[i] = std::move(value);
    L.Debugf("NOVKA{} (command {}) ReceivedStatus {} (datalen {}), ResponseParser returned {}", idx, CommandOf(idx),
             status, r.Data.size(), code);
  }
  L.Debugf("General Request Status {}", GetPownStringFromStatusArray(g.PownArray));
  return g;
}

SuccessFunc Servant::SuccessFunction() const {
  return [this](const Context& ctx, int idx, int status, std::vector<Zelmark>*, const Bytes& reply) {
    const auto& L = logger::L(ctx);
    switch (status) {
      case 241: case 243: case 250: return std::pair<int, Value>{CodePass, BodyOf(reply)};
      case 242:
        L.Errorf("NOVKA{} ({}) AllFail Status {}", idx, CommandOf(idx), status);
        return std::pair<int, Value>{CodeFail, std::nullopt};
      case 251: case 64:
        L.Errorf("NOVKA{} ({}) Fail", idx, CommandOf(idx));
        return std::pair<int, Value>{CodeFail, std::nullopt};
      case 34:
        L.Errorf("NOVKA{} ({}) Encryption Error", idx, CommandOf(idx));
        return std::pair<int, Value>{CodeError, std::nullopt};
      default:
        L.Debugf("Error NOVKA{} ({}) Invalid Status {}", idx, CommandOf(idx), status);
        return std::pair<int, Value>{CodeError, std::nullopt};
    }
  };
}

SuccessFunc Servant::CommonSuccessFunction() const {
  return [this](const Context& ctx, int idx, int status, std::vector<Zelmark>* coins, const Bytes& reply) {
    const auto& L = logger::L(ctx);
    switch (status) {
      case 250:
        L.Debugf("Novka{} Success Status {}", idx, status);
        SetCoinsStatus(coins, idx, chatcoin::StatusPass);
        return std::pair<int, Value>{CodePass, BodyOf(reply)};
      case 251: case 64:
        L.Debugf("Novka{} Fail Status {}", idx, status);
        SetCoinsStatus(coins, idx, chatcoin::StatusFail);
        return std::pair<int, Value>{CodeFail, std::nullopt};
      case 34:
        L.Errorf("NOVKA{} ({}) Encryption Error", idx, CommandOf(idx));
        SetCoinsStatus(coins, idx, chatcoin::StatusError);
        return std::pair<int, Value>{CodeError, std::nullopt};
      default:
        L.Debugf("Novka{} Unknown Status {}", idx, status);
        SetCoinsStatus(coins, idx, chatcoin::StatusError);
        return std::pair<int, Value>{CodeError, std::nullopt};
    }
  };
}

SuccessFunc Servant::CommonMixedSuccessFunction() const {
  return [this](const Context& ctx, int idx, int status, std::vector<Zelmark>* coins, const Bytes& reply) {
    const auto& L = logger::L(ctx);
    switch (status) {
      case 241:
        L.Debugf("NOVKA{} ({}) AllPass Status {}", idx, CommandOf(idx), status);
        SetCoinsStatus(coins, idx, chatcoin::StatusPass);
        return std::pair<int, Value>{CodePass, std::nullopt};
      case 242:
        L.Errorf("NOVKA{} ({}) AllFail Status {}", idx, CommandOf(idx), status);
        SetCoinsStatus(coins, idx, chatcoin::StatusFail);
        return std::pair<int, Value>{CodePass, std::nullopt};
      case 243: {
        L.Debugf("NOVKA{} ({}) Mix Status {}", idx, CommandOf(idx), status);
        int code = ReadMixedResultsAndUpdateCoins(ctx, idx, coins, BodyOf(reply), lastOverWebsocket);
        return std::pair<int, Value>{code, std::nullopt};
      }
      case 34:
        L.Errorf("NOVKA{} ({}) Encryption Error", idx, CommandOf(idx));
        SetCoinsStatus(coins, idx, chatcoin::StatusError);
        return std::pair<int, Value>{CodeError, std::nullopt};
      default:
        L.Errorf("NOVKA{} ({}) Invalid Status {}", idx, CommandOf(idx), status);
        SetCoinsStatus(coins, idx, chatcoin::StatusError);
        return std::pair<int, Value>{CodeError, std::nullopt};
    }
  };
}

SuccessFunc Servant::EchoSuccessFunction() const {
  return [](const Context& ctx, int idx, int status, std::vector<Zelmark>*, const Bytes&) {
    if (status == 250) return std::pair<int, Value>{CodePass, std::nullopt};
    logger::L(ctx).Errorf("Novka{} Invalid Status {}", idx, status);
    return std::pair<int, Value>{CodeError, std::nullopt};
  };
}

int Servant::ReadMixedResultsAndUpdateCoins(const Context& ctx, int idx, std::vector<Zelmark>* coins, Bytes body,
                                            bool overWebsocket) const {
  const auto& L = logger::L(ctx);
  const size_t n = coins ? coins->size() : 0;
  const size_t need = (n + 7) / 8;
  if (body.size() < need && !overWebsocket) {
    auto extra = Novka.ReadBytesFromDA(ctx, idx, need - body.size());
    L.Debugf("Need more {} bytes to process. Received {} extra bytes", need - body.size(), extra.Data.size());
    if (extra.ErrCode == ERR_TIMEOUT) {
      L.Errorf("Timeout while reading extra bytes");
      SetCoinsStatus(coins, idx, chatcoin::StatusNoResponse);
      return CodeNoReply;
    }
    if (extra.ErrCode != ERR_NONE) {
      L.Errorf("Error while reading extra bytes");
      SetCoinsStatus(coins, idx, chatcoin::StatusError);
      return CodeError;
    }
    body.insert(body.end(), extra.Data.begin(), extra.Data.end());
  }
  if (8 * body.size() >= n) {
    for (size_t k = 0; k < n; k++) {
      bool pass = (body[k / 8] >> (k % 8)) & 1;
      (*coins)[k].Statuses[static_cast<size_t>(idx)] = pass ? chatcoin::StatusPass : chatcoin::StatusFail;
    }
    return CodePass;
  }
  L.Errorf("Invalid data from novka {}. Received mix results with length {}, but we sent {} notes", idx, body.size(), n);
  SetCoinsStatus(coins, idx, chatcoin::StatusError);
  return CodeError;
}

}  // namespace zm::chatnovka
