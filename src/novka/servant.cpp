#include "novka/servant.hpp"

#include <algorithm>

#include "novka/commands.hpp"
#include "packet/packet.hpp"

namespace zm::novka {

namespace {
constexpr int kStatusCannotRead = 34;
}  // namespace

Servant NewServant(tasks::ProgressChan progress) {
  Servant s;
  s.Novka = New(progress);
  s.progressChannel = std::move(progress);
  return s;
}

std::string Servant::CommandOf(int idx) const {
  if (idx < 0 || static_cast<size_t>(idx) >= Novka.DetectionAgents.size()) return "Unknown";
  return Novka.DetectionAgents[idx].CurrentContext;
}

void SetCoinsStatus(std::vector<Zelmark>& coins, int idx, int status) {
  for (auto& c : coins) c.SetDetectStatus(idx, status);
}

GenericResponses Servant::ProcessGenericResponsesCommon(const Context& ctx, std::vector<Zelmark>& coins,
                                                        const std::vector<Result>& results, const SuccessFunc& f,
                                                        bool ignoreUntried) const {
  const auto& L = logger::L(ctx);
  GenericResponses g;
  g.Statuses.assign(TOTAL_NOVKAS, zelmark::StatusUntried);
  g.StatusBytes.assign(TOTAL_NOVKAS, 0);
  g.Data.assign(TOTAL_NOVKAS, std::any{});
  for (int i = 0; i < TOTAL_NOVKAS; i++) {
    if (static_cast<size_t>(i) >= results.size()) {
      // No outcome at all for this server: it was not contacted.
      if (!ignoreUntried) SetCoinsStatus(coins, i, zelmark::StatusUntried);
      continue;
    }
    const Result& r = results[i];
    switch (r.ErrCode) {
      case ERR_NONE: {
        if (!r.Data) {
          g.Statuses[i] = zelmark::StatusError;
          SetCoinsStatus(coins, i, zelmark::StatusError);
          break;
        }
        if (r.Data->Header.Status == kStatusCannotRead) {
          // The server could not read the request (it does not hold the encryption coin under
          // that number): it said nothing about the coins, as a silent server says nothing,
          // except that the coin which enciphered it may be fracked there. The exchange itself
          // failed on that server.
          L.Errorf("NOVKA{} ({}) Encryption Error", r.Data->Header.NovkaID, CommandOf(i));
          g.Statuses[i] = zelmark::StatusError;
          g.StatusBytes[i] = kStatusCannotRead;
          for (auto& c : coins) {
            const bool enciphered = r.EncryptedWith && r.EncryptedWith->first == c.Denomination &&
                                    r.EncryptedWith->second == c.Sn;
            c.SetDetectStatus(i, enciphered ? zelmark::StatusError : zelmark::StatusNoReply);
          }
          break;
        }
        auto [status, data] = f(ctx, coins, *r.Data);
        g.Statuses[i] = status;
        g.StatusBytes[i] = r.Data->Header.Status;
        g.Data[i] = std::move(data);
        L.Debugf("NOVKA{} (command {}) ReceivedStatus {} (datalen {}), ResponseParser returned {}", r.Data->Header.NovkaID,
                 CommandOf(i), r.Data->Header.Status, r.Data->Data.size(), status);
        break;
      }
      case ERR_NO_REPLY:
        g.Statuses[i] = zelmark::StatusNoReply;
        SetCoinsStatus(coins, i, zelmark::StatusNoReply);
        break;
      case ERR_NOT_CONTACTED:
        g.Statuses[i] = zelmark::StatusUntried;
        if (!ignoreUntried) SetCoinsStatus(coins, i, zelmark::StatusUntried);
        break;
      default:
        g.Statuses[i] = zelmark::StatusError;
        SetCoinsStatus(coins, i, zelmark::StatusError);
        break;
    }
  }
  L.Debugf("General Request Status {}", GetPownStringFromStatusArray(g.Statuses));
  return g;
}

std::pair<int, std::any> Servant::CommonMixedSuccessFunction(const Context& ctx, std::vector<Zelmark>& coins,
                                                             const packet::Response& r) const {
  const auto& L = logger::L(ctx);
  int i = r.Header.NovkaID;
  std::string name = CommandOf(i);
  int st = r.Header.Status;
  if (i >= TOTAL_NOVKAS) {
    L.Errorf("NOVKA{} ({}) Invalid Status {}", i, name, st);
    return {zelmark::StatusError, {}};
  }
  switch (st) {
    case 241:
    case 250:
      L.Debugf("NOVKA{} ({}) AllPass Status {}", i, name, st);
      SetCoinsStatus(coins, i, zelmark::StatusPass);
      return {zelmark::StatusPass, {}};
    case 242:
      L.Errorf("NOVKA{} ({}) AllFail Status {}", i, name, st);
      SetCoinsStatus(coins, i, zelmark::StatusFail);
      return {zelmark::StatusPass, {}};
    case 243:
      L.Debugf("NOVKA{} ({}) Mix Status {}", i, name, st);
      return {ReadMixedResultsAndUpdateCoins(ctx, i, coins, r.Data), {}};
    case 34:
      L.Errorf("NOVKA{} ({}) Encryption Error", i, name);
      SetCoinsStatus(coins, i, zelmark::StatusError);
      return {zelmark::StatusError, {}};
    default:
      L.Errorf("NOVKA{} ({}) Invalid Status {}", i, name, st);
      SetCoinsStatus(coins, i, zelmark::StatusError);
      return {zelmark::StatusError, {}};
  }
}

std::pair<int, std::any> Servant::EchoSuccessFunction(const Context& ctx, std::vector<Zelmark>&,
                                                      const packet::Response& r) const {
  if (r.Header.Status == 250) return {zelmark::StatusPass, {}};
  logger::L(ctx).Errorf("Novka{} Invalid Status {}", r.Header.NovkaID, r.Header.Status);
  return {zelmark::StatusError, {}};
}

int Servant::ReadMixedResults(const Context& ctx, int r, std::vector<Zelmark>& coins, std::span<const uint8_t> body,
                              bool update) const {
  const auto& L = logger::L(ctx);
  size_t need = (coins.size() + 7) / 8;
  L.Debugf("Need more {} bytes to process. Received {} extra bytes", need, body.size());
  if (body.size() < need) {
    L.Errorf("Too few bytes read for MixedRespose from Novka{}", r);
    if (update) SetCoinsStatus(coins, r, zelmark::StatusError);
    return zelmark::StatusError;
  }
  for (size_t k = 0; k < coins.size(); k++) {
    size_t byteIdx = k / 8;
    int bitIdx = static_cast<int>(k % 8);
    uint8_t val = body[byteIdx];
    int idOk = val & (1 << bitIdx);
    int status = idOk ? zelmark::StatusPass : zelmark::StatusFail;
    L.Debugf("R{} cIdx {} (coin {:x}:{}) byteIdx {} val {} bitidx {} idOk {} ({})", r, k, coins[k].Denomination,
             coins[k].Sn, byteIdx, val, bitIdx, idOk, status);
    if (update) coins[k].SetDetectStatus(r, status);
  }
  return zelmark::StatusPass;
}

bool IsQuorumCollected(std::span<const int> statuses) {
  return std::count(statuses.begin(), statuses.end(), zelmark::StatusPass) >= 13;
}

bool IsFailQuorumCollected(std::span<const int> statuses) {
  return std::count(statuses.begin(), statuses.end(), zelmark::StatusFail) >= 13;
}

std::string GetPownStringFromStatusArray(std::span<const int> statuses) {
  std::string s;
  s.reserve(statuses.size());
  for (int v : statuses) {
    switch (v) {
      case 0: s += 'u'; break;
      case 1: s += 'p'; break;
      case 3: s += 'f'; break;
      case 4: s += 'n'; break;
      default: s += 'e'; break;
    }
  }
  return s;
}

std::vector<std::string> GetProgramErrors(const ProgramError& e) {
  return std::vector<std::string>(TOTAL_NOVKAS, fmt::format("ProgramCode#{}: {}", e.Code, e.Message));
}

std::vector<std::array<uint8_t, 16>> GetHashValue(const Context& ctx, std::span<const Zelmark> coins) {
  const auto& L = logger::L(ctx);
  L.Debug("Getting hash value for coins");
  L.Debug("Calculating XOR value for indiviual coins");
  std::vector<std::array<uint8_t, 16>> sums(TOTAL_NOVKAS);
  for (int j = 0; j < TOTAL_NOVKAS; j++) {
    sums[j].fill(0);
    for (const auto& c : coins)
      for (size_t k = 0; k < 16; k++) sums[j][k] ^= c.Ans[j][k];
    L.Debugf("XOR sum calculated for NOVKA{}", j);
  }
  return sums;
}

ProgramError NewNOVKAErrorCommon(std::span<const int> statuses, std::span<const int> statusBytes, bool ignoreUntried) {
  // Outcome keys in order of frequency; equally frequent keys in the order in which they first
  // occur, by server index.
  std::vector<std::pair<int, int>> counts;  // key, count
  for (size_t i = 0; i < statuses.size(); i++) {
    int key = statuses[i] == zelmark::StatusError ? (i < statusBytes.size() ? statusBytes[i] : 0) : 20000 + statuses[i];
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& kc) { return kc.first == key; });
    if (it == counts.end()) {
      counts.emplace_back(key, 1);
    } else {
      it->second++;
    }
  }
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // A failed command never reports passes as its reason.
  std::erase_if(counts, [](const auto& kc) { return kc.first == 20000 + zelmark::StatusPass; });

  int chosen = 20002;  // only passes: the generic error
  if (!counts.empty()) {
    chosen = counts[0].first;
    if (ignoreUntried && chosen == 20000 && counts.size() > 1) {
      chosen = counts[1].first;
      if (chosen == 180) {
        static constexpr int kProxyReasons[] = {152, 153, 154, 177, 178, 179, 182, 183};
        for (const auto& [key, n] : counts) {
          if (std::find(std::begin(kProxyReasons), std::end(kProxyReasons), key) != std::end(kProxyReasons)) {
            chosen = key;
            break;
          }
        }
      }
    }
  }
  const auto& h = ErrHash();
  auto it = h.find(chosen);
  std::string msg = it != h.end() ? it->second : fmt::format("Error Status {}", chosen);
  return perror::New(4104, msg);
}

}  // namespace zm::novka
