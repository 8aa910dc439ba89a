// The chat-server directory from outside: the TXT records of a seed name ("index ip:port
// wsport", the last valid one for an index winning) and the cache file ".chat.cache" (one
// "address wsport" line per server). A seed that succeeds has an address for every server and the
// hash of its list; a cache that reads becomes the primary list as its lines give it.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "chatnovka/seeds.hpp"
#include "config/config.hpp"
#include "fuzz_common.hpp"

using namespace zm;
namespace cn = chatnovka;

namespace {

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t p; (p = s.find(sep, start)) != std::string_view::npos; start = p + 1) out.emplace_back(s.substr(start, p - start));
  out.emplace_back(s.substr(start));
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  config::ROOT_PATH.store(fuzz::ScratchFolder("seeds").string());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  fuzz::Input in(d, n);
  const uint8_t which = in.Byte();
  const auto text = in.RestText();

  if (which & 1) {
    // TXT records, one per zero byte.
    cn::Seed s;
    s.Name = "fuzz.seed";
    auto r = s.ParseRecords(Split(text, '\0'));
    if (r) {
      for (const auto& a : s.PrimaryNovkas) ZM_FUZZ_CHECK(!a.empty() && a.find(' ') == std::string::npos);
      ZM_FUZZ_CHECK(s.Hash == cn::SeedHash(s.PrimaryNovkas, s.WSPorts));
      for (int p : s.WSPorts) (void)p;
    } else {
      ZM_FUZZ_CHECK(r.error().Code == 4166);
    }
    return 0;
  }

  // The cache file, fresh.
  cn::InitNOVKAList();
  std::ofstream(cn::CachePath(), std::ios::binary | std::ios::trunc).write(text.data(), static_cast<long>(text.size()));
  auto r = cn::CheckCache();
  const auto lists = cn::Snapshot();
  if (r) {
    auto lines = Split(text, '\n');
    for (size_t i = 0; i < cn::TOTAL_NOVKAS && i < lines.size(); i++) {
      if (i + 1 == lines.size() && lines[i].empty()) break;
      ZM_FUZZ_CHECK(lines[i].starts_with(lists.Primary[i] + " "));
    }
    // Written back, the cache reads to the same lists.
    cn::SaveCache(lists.Primary, lists.WSPorts);
    cn::InitNOVKAList();
    ZM_FUZZ_CHECK(cn::CheckCache());
    const auto back = cn::Snapshot();
    ZM_FUZZ_CHECK(back.Primary == lists.Primary && back.WSPorts == lists.WSPorts);
  } else {
    ZM_FUZZ_CHECK(r.error().Code == 4100);
    for (const auto& a : lists.Primary) ZM_FUZZ_CHECK(a.empty());
  }
  return 0;
}
