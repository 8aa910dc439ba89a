// The servers' file store: folders (MkDir, RmDir, LsDir, and LsDirAll for another user's tree)
// and objects (PutObject, GetObject, RmObject, each server keeping its own piece), all in
// command group 13. The object commands carry the administrator key of the configuration.
// Listings are agreed entry by entry: an entry is kept when 13 servers list the same name, size
// and type, each server counting once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "novka/servant.hpp"
#include "packet/packet.hpp"

namespace zm::novka {

struct FolderItem {
  uint32_t Size = 0;  // "size"
  int Type = 0;       // "type"
  std::string Name;   // "name"
  int Count = 0;      // how many servers listed it (not written)
};
void to_json(nlohmann::ordered_json& j, const FolderItem& i);

struct LsFolderResult {
  std::vector<FolderItem> Items;  // "items": an empty list, never absent
};
void to_json(nlohmann::ordered_json& j, const LsFolderResult& r);

class MkDir : public Servant {
 public:
  zm::Result<> Run(const Context& ctx, const std::string& path);
};

class RmDir : public Servant {
 public:
  zm::Result<> Run(const Context& ctx, const std::string& path);
};

class LsDir : public Servant {
 public:
  zm::Result<LsFolderResult> Run(const Context& ctx, const std::string& path);
  zm::Result<LsFolderResult> LsDirAll(const Context& ctx, uint32_t user, const std::string& path);
  // data[i]: server i's reply body, or none.
  static LsFolderResult ProcessListFolderResults(const Context& ctx, const std::vector<std::any>& data);
};

class PutObject : public Servant {
 public:
  // pieces: exactly 25, piece i for server i.
  zm::Result<> Run(const Context& ctx, const std::string& path, const std::vector<packet::Bytes>& pieces);
};

class GetObject : public Servant {
 public:
  // 25 pieces, empty where a server gave none.
  zm::Result<std::vector<packet::Bytes>> Run(const Context& ctx, const std::string& path);
};

class RmObject : public Servant {
 public:
  zm::Result<> Run(const Context& ctx, const std::string& path);
};

MkDir NewMkDir(tasks::ProgressChan progress);
RmDir NewRmDir(tasks::ProgressChan progress);
LsDir NewLsDir(tasks::ProgressChan progress);
PutObject NewPutObject(tasks::ProgressChan progress);
GetObject NewGetObject(tasks::ProgressChan progress);
RmObject NewRmObject(tasks::ProgressChan progress);

// The largest piece PutObject can send for this path in one request.
uint64_t MaxObjectPiece(const std::string& path);

}  // namespace zm::novka
