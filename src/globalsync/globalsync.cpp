#include "globalsync/globalsync.hpp"

#include <bit>
#include <charconv>

#include "config/config.hpp"
#include "novka/serials.hpp"
#include "utils/constants.hpp"
#include "utils/jsontext.hpp"

namespace zm::globalsync {

namespace {

packet::Bytes SessionID() {
  return packet::Bytes(utils::GLOBAL_SYNC_SESSION_ID.begin(), utils::GLOBAL_SYNC_SESSION_ID.end());
}

// A coin record with only what CreateCoins and FreeCoins send: no numbers are drawn.
Zelmark Bare(uint8_t den, uint32_t sn) {
  Zelmark c;
  c.CoinID = config::COIN_ID.load();
  c.Denomination = den;
  c.Sn = sn;
  return c;
}

std::string Binary25(uint32_t v) {
  std::string s(25, '0');
  for (int i = 0; i < 25; i++)
    if (v >> i & 1) s[24 - i] = '1';
  return s;
}

// Sends the stretches' serial numbers in chunks of kChunk, each chunk's coins made as it goes.
template <class Send>
void InChunks(const std::vector<Work>& work, Send send) {
  std::vector<Zelmark> chunk;
  chunk.reserve(kChunk);
  for (const auto& w : work) {
    for (uint64_t sn = w.seg.first; sn <= w.seg.last; sn++) {
      chunk.push_back(Bare(w.den, static_cast<uint32_t>(sn)));
      if (chunk.size() == kChunk) {
        send(chunk);
        chunk.clear();
      }
    }
  }
  if (!chunk.empty()) send(chunk);
}

std::string ChunkError(const ProgramError& e, const std::vector<Zelmark>& chunk) {
  return fmt::format("{} (serial numbers {} to {})", e.Message, chunk.front().Sn, chunk.back().Sn);
}

}  // namespace

const std::array<uint32_t, 36>& DeleteList() {
  static const std::array<uint32_t, 36> list = {
      65536,  65537,  65538,  262140, 327675, 327676, 393210, 393211, 393212, 458745, 458746, 458747,
      524280, 524281, 524282, 589815, 589816, 589817, 655350, 655351, 655352, 720885, 720886, 720887,
      786420, 786421, 786422, 851955, 851956, 851957, 917490, 917491, 917492, 983025, 983026, 983027};
  return list;
}

void to_json(nlohmann::ordered_json& j, const GlobalSyncResponse& r) {
  using oj = nlohmann::ordered_json;
  j = oj::object();
  j["total_created"] = r.TotalCreated;
  j["total_deleted"] = r.TotalDeleted;
  j["failed_novkas"] = r.FailedNOVKAs;
  oj map = oj::array();
  if (!r.EmptyMap) {
    for (const auto& segs : r.Sns) {
      oj m = oj::object();
      // The stretches are ascending and disjoint: the keys are appended in one pass, never looked
      // up (an ordered object's insert searches its keys one by one).
      auto& obj = m.get_ref<oj::object_t&>();
      uint64_t n = 0;
      for (const auto& s : segs) n += s.last - s.first + 1;
      obj.reserve(n);
      for (const auto& s : segs)
        for (uint64_t sn = s.first; sn <= s.last; sn++) obj.emplace_back(std::to_string(sn), oj(s.mask));
      map.push_back(std::move(m));
    }
  }
  j["map"] = std::move(map);
  j["errors"] = r.Errors;
}

std::string ResponseText(const GlobalSyncResponse& r) {
  std::string out;
  uint64_t keys = 0;
  if (!r.EmptyMap)
    for (const auto& segs : r.Sns)
      for (const auto& s : segs) keys += s.last - s.first + 1;
  // A member is its serial number, its mask and three characters: about 20 bytes.
  out.reserve(static_cast<size_t>(keys * 20 + 256));
  utils::JsonWriter w(out);
  w.BeginObject();
  w.Key("total_created").Uint(r.TotalCreated);
  w.Key("total_deleted").Uint(r.TotalDeleted);
  w.Key("failed_novkas").Uint(r.FailedNOVKAs);
  w.Key("map").BeginArray();
  if (!r.EmptyMap) {
    char key[16];
    for (const auto& segs : r.Sns) {
      w.BeginObject();
      // The stretches are ascending and disjoint: each serial number is a key once, in order.
      for (const auto& s : segs)
        for (uint64_t sn = s.first; sn <= s.last; sn++) {
          auto k = std::to_chars(key, key + sizeof key, sn);
          w.Key(std::string_view(key, static_cast<size_t>(k.ptr - key))).Uint(s.mask);
        }
      w.EndObject();
    }
  }
  w.EndArray();
  w.Key("errors").BeginArray();
  for (const auto& e : r.Errors) w.Str(e);
  w.EndArray();
  w.EndObject();
  return out;
}

int Decide(int votes, int m) {
  if (votes == m) return 0;
  return votes < m / 2 - 1 ? -1 : 1;
}

SyncPlan PlanSync(const Context& ctx, const novka::SnTally& tally, int m, GlobalSyncResponse& out) {
  const auto& L = logger::L(ctx);
  SyncPlan plan;
  for (int k = 0; k < novka::kDenominationCount; k++) {
    const uint8_t den = config::AllDenominations[k];
    out.Sns[k] = tally.Segments(k);
    for (const auto& s : out.Sns[k]) {
      const int d = Decide(s.votes, m);
      if (d == 0) continue;
      L.Debugf("den {:x}, SNs {} to {}, votes {}, map({}). It will be {}d", den, s.first, s.last, s.votes,
               Binary25(s.mask), d > 0 ? "create" : "delete");
      (d > 0 ? plan.create : plan.release).push_back(Work{den, s});
    }
  }
  return plan;
}

GlobalSyncer New(tasks::ProgressChan progress) { return GlobalSyncer(std::move(progress)); }

Result<GlobalSyncResponse> GlobalSyncer::GlobalSync(const Context& ctx, bool readOnly, uint8_t denomination) {
  const auto& L = logger::L(ctx);
  if (auto r = CheckNOVKA(ctx); !r) {
    L.Errorf("Novka is not available");
    return Fail(r.error());
  }
  auto get = novka::NewGetAvailableSNs(progressChannel);
  auto all = get.GetAllSNsTally(ctx, denomination);
  if (!all) {
    L.Errorf("Failed to get available sns: {}", all.error().Message);
    return Fail(all.error());
  }
  const int m = 25 - std::popcount(all->FailedNOVKAs);
  if (m < 13) {
    L.Errorf("Too few NOVKA available. Syncing impossible");
    return Fail(4160, "Too few NOVKA available");
  }
  GlobalSyncResponse out;
  out.FailedNOVKAs = all->FailedNOVKAs;
  SyncPlan plan = PlanSync(ctx, all->Tally, m, out);
  if (readOnly) return out;

  const packet::Bytes session = SessionID();
  InChunks(plan.create, [&](std::vector<Zelmark>& chunk) {
    auto cmd = novka::NewCreateCoins(progressChannel);
    auto r = cmd.Run(ctx, session, chunk);
    if (!r) {
      L.Errorf("Failed to create coins {}", r.error().Message);
      out.Errors.push_back(ChunkError(r.error(), chunk));
      return;
    }
    out.TotalCreated += static_cast<uint64_t>(r->CoinsCreated);
  });
  InChunks(plan.release, [&](std::vector<Zelmark>& chunk) {
    auto cmd = novka::NewFreeCoins(progressChannel);
    auto r = cmd.Run(ctx, session, chunk);
    if (!r) {
      L.Errorf("Failed to create coins {}", r.error().Message);
      out.Errors.push_back(ChunkError(r.error(), chunk));
      return;
    }
    out.TotalDeleted += static_cast<uint64_t>(r->CoinsFreed);
  });
  return out;
}

Result<GlobalSyncResponse> GlobalSyncer::GlobalDelete(const Context& ctx) {
  const auto& L = logger::L(ctx);
  if (auto r = CheckNOVKA(ctx); !r) {
    L.Errorf("Novka is not available");
    return Fail(r.error());
  }
  std::vector<Zelmark> coins;
  for (uint32_t sn : DeleteList()) coins.push_back(Bare(248, sn));
  GlobalSyncResponse out;
  out.EmptyMap = true;
  auto cmd = novka::NewFreeCoins(progressChannel);
  auto r = cmd.Run(ctx, SessionID(), coins);
  if (!r) {
    L.Errorf("Failed to create coins {}", r.error().Message);
    out.Errors.push_back(ChunkError(r.error(), coins));
  } else {
    L.Debugf("Deleted {} coins", r->CoinsFreed);
    out.TotalDeleted = static_cast<uint64_t>(r->CoinsFreed);
  }
  return out;
}

}  // namespace zm::globalsync
