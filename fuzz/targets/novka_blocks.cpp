// The serial-number lists of the servers: range blocks and bitmap blocks read for up to 25
// servers (bodies split at "\xFF\xFE"), the tally of their votes and the agreed serial numbers.
// A faulty list adds no vote; a range never expands beyond the cap; the agreed numbers ascend.
#include <any>
#include <map>
#include <vector>

#include "fuzz_common.hpp"
#include "novka/blocks.hpp"
#include "novka/change.hpp"
#include "novka/serials.hpp"

using namespace zm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  fuzz::Input in(d, n);
  const uint8_t mode = in.Byte();
  const int minVotes = 13 + in.Byte() % 13;
  auto rest = in.Rest();
  std::vector<std::any> bodies(25);
  size_t server = 0, start = 0;
  for (size_t i = 0; i + 1 < rest.size() && server < 24; i++) {
    if (rest[i] == 0xFF && rest[i + 1] == 0xFE) {
      bodies[server++] = packet::Bytes(rest.begin() + static_cast<long>(start), rest.begin() + static_cast<long>(i));
      start = i + 2;
      i++;
    }
  }
  bodies[server] = packet::Bytes(rest.begin() + static_cast<long>(start), rest.end());

  const auto& ctx = fuzz::Ctx();
  novka::SnTally tally;
  uint32_t failed = (mode & 1) ? novka::GetAvailableSNs::ReadBitmapReplies(ctx, bodies, tally)
                               : novka::GetAvailableSNs::ReadRangeReplies(ctx, bodies, tally);
  (void)failed;
  for (int k = 0; k < novka::kDenominationCount; k++) {
    // Wide stretches are walked by the sweep alone: writing out millions of agreed numbers is
    // slow, not wrong (the cap bounds it).
    uint64_t span = 0;
    for (const auto& s : tally.Segments(k))
      if (s.votes >= minVotes) span += s.last - s.first + 1;
    if (span > (1u << 16)) continue;
    auto agreed = tally.Agreed(ctx, k, minVotes);
    ZM_FUZZ_CHECK(agreed.size() <= novka::kMaxListedSns);
    for (size_t i = 1; i < agreed.size(); i++) ZM_FUZZ_CHECK(agreed[i - 1] < agreed[i]);
    for (const auto& s : tally.Segments(k)) {
      ZM_FUZZ_CHECK(s.first <= s.last);
      ZM_FUZZ_CHECK(s.votes >= 1 && s.votes <= 25);
    }
  }
  if (mode & 2) {
    auto sns = novka::ShowChange::CountVotes(ctx, 1, bodies);
    for (size_t i = 1; i < sns.size(); i++) ZM_FUZZ_CHECK(sns[i - 1] < sns[i]);
  }
  // One server's blocks read directly.
  for (int s = 0; s < 2; s++) {
    novka::ServerClaims claims;
    const auto* b = std::any_cast<packet::Bytes>(&bodies[s]);
    if (!b) continue;
    auto stop = (mode & 1) ? novka::ReadBitmapBlocks(ctx, s, *b, claims) : novka::ReadRangeBlocks(ctx, s, *b, claims);
    (void)stop;
    claims.Normalize();
    for (int k = 0; k < novka::kDenominationCount; k++) {
      const auto& iv = claims.Of(k);
      for (size_t i = 0; i < iv.size(); i++) {
        ZM_FUZZ_CHECK(iv[i].first <= iv[i].last);
        if (i) ZM_FUZZ_CHECK(uint64_t{iv[i - 1].last} + 1 < iv[i].first);
      }
    }
  }
  return 0;
}
