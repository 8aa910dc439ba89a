#include "novka/blocks.hpp"

#include <algorithm>

#include "config/config.hpp"

namespace zm::novka {

int DenominationIndex(uint8_t code) {
  for (int k = 0; k < kDenominationCount; k++)
    if (config::AllDenominations[k] == code) return k;
  return -1;
}

std::optional<uint8_t> BodyReader::U8() {
  if (!Has(1)) return std::nullopt;
  return body_[pos_++];
}

std::optional<uint32_t> BodyReader::U32() {
  if (!Has(4)) return std::nullopt;
  const uint8_t* p = body_.data() + pos_;
  pos_ += 4;
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

std::optional<std::span<const uint8_t>> BodyReader::Take(uint64_t n) {
  if (!Has(n)) return std::nullopt;
  auto v = body_.subspan(static_cast<size_t>(pos_), static_cast<size_t>(n));
  pos_ += n;
  return v;
}

void ServerClaims::Add(int denIdx, uint32_t first, uint32_t last) {
  if (denIdx < 0 || denIdx >= kDenominationCount || last < first) return;
  dens_[denIdx].push_back({first, last});
}

void ServerClaims::Normalize() {
  for (auto& v : dens_) {
    if (v.size() < 2) continue;
    std::sort(v.begin(), v.end(), [](const SnInterval& a, const SnInterval& b) { return a.first < b.first; });
    std::vector<SnInterval> merged;
    merged.reserve(v.size());
    for (const auto& iv : v) {
      if (!merged.empty() && uint64_t{iv.first} <= uint64_t{merged.back().last} + 1) {
        merged.back().last = std::max(merged.back().last, iv.last);
      } else {
        merged.push_back(iv);
      }
    }
    v = std::move(merged);
  }
}

bool ServerClaims::Empty() const {
  return std::all_of(dens_.begin(), dens_.end(), [](const auto& v) { return v.empty(); });
}

BlockStop ReadRangeBlocks(const Context& ctx, int server, std::span<const uint8_t> body, ServerClaims& out) {
  const auto& L = logger::L(ctx);
  BodyReader rd(body);
  while (rd.Remaining() > 0) {
    if (!rd.Has(3)) {
      L.Debugf("NOVKA{} returned too little data: {} bytes", server, body.size());
      return BlockStop::ShortTail;
    }
    uint8_t code = *rd.U8();
    uint64_t ranges = *rd.U8();
    uint64_t singles = *rd.U8();
    L.Debugf("NOVKA{} Denomination {:x} #ranges {}, #sns {}", server, code, ranges, singles);
    int idx = DenominationIndex(code);
    if (idx < 0) {
      L.Debugf("NOVKA{} returned an unknown denomination {:x}", server, code);
      return BlockStop::UnknownDenomination;
    }
    uint64_t need = 8 * ranges + 4 * singles;
    if (!rd.Has(need)) {
      L.Debugf("NOVKA{} returned too little data for {} ranges and {} sns: {} bytes left", server, ranges, singles,
               rd.Remaining());
      return BlockStop::TooLong;
    }
    for (uint64_t r = 0; r < ranges; r++) {
      uint32_t first = *rd.U32();
      uint32_t last = *rd.U32();
      L.Debugf("NOVKA{} Processing range {}:{}", server, first, last);
      out.Add(idx, first, last);
    }
    for (uint64_t s = 0; s < singles; s++) {
      uint32_t sn = *rd.U32();
      L.Debugf("NOVKA{} Processing SN {}", server, sn);
      out.Add(idx, sn, sn);
    }
    if (rd.Remaining() == 0) {
      L.Debugf("NOVKA{} We finished reading the response", server);
      break;
    }
  }
  return BlockStop::Finished;
}

BlockStop ReadBitmapBlocks(const Context& ctx, int server, std::span<const uint8_t> body, ServerClaims& out) {
  const auto& L = logger::L(ctx);
  BodyReader rd(body);
  while (rd.Remaining() > 0) {
    if (!rd.Has(5)) {
      L.Debugf("NOVKA{} returned too little data: {} bytes", server, body.size());
      return BlockStop::ShortTail;
    }
    uint8_t code = *rd.U8();
    uint64_t n = *rd.U32();
    L.Debugf("NOVKA{} Denomination {:x} nr {}", server, code, n);
    int idx = DenominationIndex(code);
    if (idx < 0) {
      L.Debugf("NOVKA{} returned an unknown denomination {:x}", server, code);
      return BlockStop::UnknownDenomination;
    }
    auto bitmap = rd.Take(n);
    if (!bitmap) {
      L.Debugf("NOVKA{} returned too little data for a bitmap of {} bytes: {} bytes left", server, n, rd.Remaining());
      return BlockStop::TooLong;
    }
    // Runs of set bits become intervals; bits beyond the 32-bit serial numbers are not read.
    bool inRun = false;
    uint64_t runStart = 0;
    auto open = [&](uint64_t at) {
      if (inRun) return;
      inRun = true;
      runStart = at;
    };
    auto close = [&](uint64_t end) {  // end: one past the run's last bit
      if (!inRun) return;
      out.Add(idx, static_cast<uint32_t>(runStart), static_cast<uint32_t>(std::min<uint64_t>(end - 1, 0xFFFFFFFFull)));
      inRun = false;
    };
    for (uint64_t r = 0; r < bitmap->size() && r * 8 <= 0xFFFFFFFFull; r++) {
      const uint8_t v = (*bitmap)[r];
      if (v == 0x00) {
        close(r * 8);
      } else if (v == 0xFF) {
        open(r * 8);
      } else {
        for (uint64_t k = 0; k < 8; k++) {
          if (v >> k & 1) {
            open(r * 8 + k);
          } else {
            close(r * 8 + k);
          }
        }
      }
    }
    close(std::min<uint64_t>(uint64_t{bitmap->size()} * 8, uint64_t{1} << 32));
    if (rd.Remaining() == 0) {
      L.Debugf("NOVKA{} We finished reading the response", server);
      break;
    }
  }
  return BlockStop::Finished;
}

void SnTally::AddServer(int server, const ServerClaims& claims) {
  if (server < 0 || server >= 32 || (added_ >> server & 1)) return;
  added_ |= uint32_t{1} << server;
  ServerClaims c = claims;
  c.Normalize();
  for (int d = 0; d < kDenominationCount; d++)
    for (const auto& iv : c.Of(d)) claims_[d].emplace_back(iv, server);
}

std::vector<SnSegment> SnTally::Segments(int denIdx) const {
  std::vector<SnSegment> out;
  if (denIdx < 0 || denIdx >= kDenominationCount) return out;
  // Sweep over the end points: +1 where a server's interval starts, -1 one past its end.
  struct Event {
    uint64_t at;
    int delta;
    int server;
  };
  std::vector<Event> ev;
  ev.reserve(claims_[denIdx].size() * 2);
  for (const auto& [iv, server] : claims_[denIdx]) {
    ev.push_back({iv.first, +1, server});
    ev.push_back({uint64_t{iv.last} + 1, -1, server});
  }
  std::sort(ev.begin(), ev.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
  int votes = 0;
  uint32_t mask = 0;
  for (size_t i = 0; i < ev.size();) {
    uint64_t at = ev[i].at;
    for (; i < ev.size() && ev[i].at == at; i++) {
      votes += ev[i].delta;
      if (ev[i].delta > 0)
        mask |= uint32_t{1} << ev[i].server;
      else
        mask &= ~(uint32_t{1} << ev[i].server);
    }
    if (votes > 0 && i < ev.size()) out.push_back({at, ev[i].at - 1, votes, mask});
  }
  return out;
}

std::vector<uint32_t> SnTally::Agreed(const Context& ctx, int denIdx, int minVotes) const {
  const auto& L = logger::L(ctx);
  std::vector<uint32_t> out;
  for (const auto& s : Segments(denIdx)) {
    if (s.votes < minVotes) {
      if (s.first == s.last)
        L.Debugf("SN {} has too few votes {}. Ignored", s.first, s.votes);
      else
        L.Debugf("SNs {} to {} have too few votes {}. Ignored", s.first, s.last, s.votes);
      continue;
    }
    for (uint64_t sn = s.first; sn <= s.last; sn++) {
      if (out.size() >= kMaxListedSns) {
        L.Errorf("More than {} serial numbers were agreed for one denomination. The rest is left out", kMaxListedSns);
        return out;
      }
      out.push_back(static_cast<uint32_t>(sn));
    }
  }
  return out;
}

void SnTally::Expand(const Context& ctx, int denIdx, std::map<uint32_t, int>& votes, std::map<uint32_t, int>& masks) const {
  uint64_t n = 0;
  for (const auto& s : Segments(denIdx)) {
    for (uint64_t sn = s.first; sn <= s.last; sn++) {
      if (n++ >= kMaxListedSns) {
        logger::L(ctx).Errorf("More than {} serial numbers were listed for one denomination. The rest is left out",
                              kMaxListedSns);
        return;
      }
      votes.emplace_hint(votes.end(), static_cast<uint32_t>(sn), s.votes);
      masks.emplace_hint(masks.end(), static_cast<uint32_t>(sn), static_cast<int>(s.mask));
    }
  }
}

}  // namespace zm::novka
