/*
 * Runs the file store's folder and object commands, each through a fresh command object that
 * reports on the worker's progress channel. Writing checks the local file, cuts it into stripes
 * and sends them in one command. Reading takes the opposite path: stripes of an unusual length are
 * emptied first, and the assembly then rebuilds what is missing from parity, so that order
 * matters. Failures of the commands themselves pass through one helper that logs and recodes them.
 */
#include "fs/novkafs.hpp"

#include <algorithm>
#include <map>

#include "fs/stripes.hpp"
#include "utils/readfile.hpp"

namespace zm::fs {

namespace {

// The code of e is dropped: callers get 4216, and only the message survives, behind the prefix.
ProgramError Store(const Context& ctx, const std::string& prefix, const ProgramError& e) {
  logger::L(ctx).Errorf("{}{}", prefix, e.Message);
  return perror::New(4216, prefix + e.Message);
}

Result<LsFolderResult> Sorted(const Context& ctx, Result<LsFolderResult> r) {
  if (!r) return Fail(Store(ctx, "Failed to list folder: ", r.error()));
  std::stable_sort(r->Items.begin(), r->Items.end(), [](const FolderItem& a, const FolderItem& b) {
    if (a.Type != b.Type) return a.Type < b.Type;
    return a.Name < b.Name;
  });
  return r;
}

}  // namespace

Result<> NOVKAFS::MkDir(const Context& ctx, const std::string& path) const {
  auto c = novka::NewMkDir(progressChannel);
  if (auto r = c.Run(ctx, path); !r) return Fail(Store(ctx, "Failed to create folder: ", r.error()));
  return {};
}

Result<> NOVKAFS::RmDir(const Context& ctx, const std::string& path) const {
  auto c = novka::NewRmDir(progressChannel);
  if (auto r = c.Run(ctx, path); !r) return Fail(Store(ctx, "Failed to remove folder:", r.error()));
  return {};
}

Result<LsFolderResult> NOVKAFS::LsDir(const Context& ctx, const std::string& path) const {
  auto c = novka::NewLsDir(progressChannel);
  return Sorted(ctx, c.Run(ctx, path));
}

Result<LsFolderResult> NOVKAFS::LsDirAll(const Context& ctx, uint32_t user, const std::string& path) const {
  auto c = novka::NewLsDir(progressChannel);
  return Sorted(ctx, c.LsDirAll(ctx, user, path));
}

Result<> NOVKAFS::PutObject(const Context& ctx, const std::string& path, const std::string& localPath) const {
  const auto& L = logger::L(ctx);
  const std::string prefix = "Failed to put object: ";
  // A stripe is a sixteenth of the padded data: the largest file whose stripe fits one request.
  const uint64_t maxStripe = novka::MaxObjectPiece(path);
  // Padding adds at least one byte, hence the minus one. With a stripe limit of 1000, a file of
  // 15999 bytes pads to 16000 and fits, while 16000 bytes would pad to 16016 and need stripes of
  // 1001. A limit of 0 is handled apart because the unsigned subtraction would wrap to a huge
  // size.
  const uint64_t maxFile = maxStripe == 0 ? 0 : maxStripe * 16 - 1;
  auto data = utils::ReadRequestFile(localPath, maxFile);
  if (!data) {
    L.Errorf("Failed to read file: {}", data.error().Message);
    // The size refusal is recognised by its wording alone, so this text must stay in step with the
    // message of ReadRequestFile.
    if (data.error().Message.find("is larger than") != std::string::npos)
      return Fail(perror::New(4216, prefix + "The file is too large for the file store: at most " +
                                        std::to_string(maxFile) + " bytes"));
    return Fail(data.error());
  }
  // The stripes carry no length and trailing zero bytes are taken for padding.
  if (!data->empty() && data->back() == 0)
    return Fail(perror::New(4216, prefix + "The file ends in a zero byte, which the file store cannot keep"));
  auto stripes = SplitMessageBitByBit(*data);
  auto c = novka::NewPutObject(progressChannel);
  if (auto r = c.Run(ctx, path, stripes); !r) return Fail(Store(ctx, prefix, r.error()));
  return {};
}

void DropOddStripes(const Context& ctx, std::vector<std::vector<uint8_t>>& stripes) {
  std::map<size_t, int> lengths;
  for (const auto& s : stripes)
    if (!s.empty()) lengths[s.size()]++;
  // With no stripes or a single length there is nothing to compare. On a tie the shorter length
  // wins, since the map runs upwards and only a higher count replaces the choice.
  if (lengths.size() < 2) return;
  size_t common = 0;
  int most = 0;
  for (const auto& [len, n] : lengths)
    if (n > most) {
      most = n;
      common = len;
    }
  for (size_t i = 0; i < stripes.size(); i++) {
    // Emptied, not erased: the position in the vector is the server's number and the stripe's
    // place in the parity grid.
    if (!stripes[i].empty() && stripes[i].size() != common) {
      logger::L(ctx).Warnf("NOVKA{} sent a stripe of {} bytes, most sent {}: taken as missing", i, stripes[i].size(), common);
      stripes[i].clear();
    }
  }
}

Result<std::vector<uint8_t>> NOVKAFS::GetObject(const Context& ctx, const std::string& path) const {
  auto c = novka::NewGetObject(progressChannel);
  auto pieces = c.Run(ctx, path);
  if (!pieces) return Fail(Store(ctx, "Failed to get object: ", pieces.error()));
  DropOddStripes(ctx, *pieces);
  auto out = AssembleMessage(ctx, *pieces);
  if (!out) {
    logger::L(ctx).Errorf("Failed to assemble message: {}", out.error().Message);
    return Fail(out.error());
  }
  return out;
}

Result<> NOVKAFS::RmObject(const Context& ctx, const std::string& path) const {
  auto c = novka::NewRmObject(progressChannel);
  if (auto r = c.Run(ctx, path); !r) return Fail(Store(ctx, "Failed to remove object: ", r.error()));
  return {};
}

}  // namespace zm::fs
