// The guardian directory and its cache: a directory text fills 25 primaries and 25 mirrors or
// gives an error; a cache file loads only when it holds exactly 51 valid lines.
#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/config.hpp"
#include "fuzz_common.hpp"
#include "novka/guardians.hpp"

using namespace zm;

// Host names from the fuzzer must never become DNS queries: only numeric addresses resolve here.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  using Fn = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  struct addrinfo h{};
  if (hints) h = *hints;
  h.ai_flags |= AI_NUMERICHOST;
  return real(node, service, &h, res);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  config::ROOT_PATH.store(fuzz::ScratchFolder("guard").string());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  fuzz::Input in(d, n);
  const uint8_t mode = in.Byte();
  const auto text = in.RestText();
  if (mode & 1) {
    auto path = novka::CachePath("fuzz");
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<long>(text.size()));
    (void)novka::CheckCache(fuzz::Ctx(), "fuzz");
  } else {
    auto g = novka::NewGuardian("fuzz.guardian");
    auto r = g.SetNovkas(fuzz::Ctx(), text);
    if (r) {
      ZM_FUZZ_CHECK(g.PrimaryNovkas.size() == 25 && g.BackupNovkas.size() == 25);
      ZM_FUZZ_CHECK(!g.Hash.empty());
      ZM_FUZZ_CHECK(g.Hash == novka::DirectoryHash(g.PrimaryNovkas, g.BackupNovkas));
    }
  }
  (void)novka::IsValidAddress(text.substr(0, 80));
  return 0;
}
