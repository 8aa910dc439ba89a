#include "main/keymanager.hpp"

#include <cstdio>

#include "cmd/cmd.hpp"
#include "fs/novkafs.hpp"
#include "mint/mint.hpp"

namespace zm::mainpkg {

void InstallKeyManagerServices() {
  cmd::Services s;
  s.Mint = [](const Context& ctx, const std::string& wallet, uint8_t den, int64_t count) -> Result<std::string> {
    auto m = mint::New(nullptr);
    auto r = m.Mint(ctx, wallet, {mint::MintItem{den, count}});
    if (!r) return Fail(r.error());
    return r->ReceiptID;
  };
  s.LsDirAll = [](const Context& ctx, uint32_t user, const std::string& path) -> Result<std::vector<cmd::FolderEntry>> {
    auto r = fs::NOVKAFS().LsDirAll(ctx, user, path);
    if (!r) return Fail(r.error());
    std::vector<cmd::FolderEntry> out;
    for (const auto& i : r->Items) out.push_back(cmd::FolderEntry{i.Size, i.Type, i.Name});
    return out;
  };
  s.GetObject = [](const Context& ctx, const std::string& path) { return fs::NOVKAFS().GetObject(ctx, path); };
  s.PutObject = [](const Context& ctx, const std::string& path, const std::string& local) {
    return fs::NOVKAFS().PutObject(ctx, path, local);
  };
  s.RmObject = [](const Context& ctx, const std::string& path) { return fs::NOVKAFS().RmObject(ctx, path); };
  cmd::SetServices(std::move(s));
}

Result<> PrintCommandOutput(const std::string& out) {
  std::string line = out + "\n";
  return cmd::WriteStdout(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
}

}  // namespace zm::mainpkg
