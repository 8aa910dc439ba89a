/*
 * Keeps folders, objects and key deposits in memory for each Network and serves them two ways: to
 * protocol commands through Register and to HTTP control routes through ApplyFileStoreRoutes. Both
 * reach the same StoreState through StateOf, and one mutex in it covers the servers' trees and
 * keys, so a route sees a command's effect as soon as the command ends. Paths go through Normal
 * before any lookup, and TreeOf supplies the root, so the tree helpers can rely on a leading slash
 * and an existing "/".
 */
#include "testnet/filestore.hpp"
#include "testnet/control_json.hpp"

#include <httplib.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/utils.hpp"

namespace zm::testnet {

namespace {

using ojson = nlohmann::ordered_json;

namespace fsstatus {
constexpr uint8_t Exists = 201;
constexpr uint8_t NotFound = 202;
constexpr uint8_t NotEmpty = 194;
constexpr uint8_t UnknownKey = 179;
}  // namespace fsstatus

constexpr uint8_t kGroupFs = 13;
constexpr uint8_t kGroupKeys = 4;
constexpr size_t kKeyBlock = 128;

struct Node {
  bool folder = true;
  Bytes data;  // an object's stripe
};

// One user's tree: normalised path ("/", "/a", "/a/b") -> node; "/" always there.
using Tree = std::map<std::string, Node>;

// What one PostKey leaves under a key id: the two leading fields are stored as received, and part
// is the slice of the 128-byte block that offset and length select.
struct Deposit {
  uint8_t den = 0;
  uint32_t sn = 0;
  Bytes part;
};

struct ServerStore {
  std::map<uint32_t, Tree> users;
  std::map<Bytes, Deposit> keys;
};

// Held by shared_ptr: the handlers and routes capture a copy, so the state lives as long as one of
// them does. mu must be held for any access to servers.
struct StoreState {
  std::mutex mu;
  std::array<ServerStore, kMaxServers> servers;
};

// regMu guards only the registry map. The contents of a StoreState are under its own mu, which
// StateOf does not take.
std::mutex regMu;
std::map<const Network*, std::shared_ptr<StoreState>> registry;

// Creates the state on first use, so handlers, routes and a reset may ask in any order and still
// share one object per Network address.
std::shared_ptr<StoreState> StateOf(Network& net) {
  std::lock_guard g(regMu);
  auto& p = registry[&net];
  if (!p) p = std::make_shared<StoreState>();
  return p;
}

HandlerReply Status(uint8_t st) { return HandlerReply{st, {}, 0}; }

// "/a//b/" -> "/a/b"; an empty path is the root.
std::string Normal(std::string_view p) {
  std::string out;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') i++;
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    // After a trailing slash i is at the end, so j equals i and no empty name is added.
    if (j > i) out += "/" + std::string(p.substr(i, j - i));
    i = j;
  }
  return out.empty() ? "/" : out;
}

// Needs a normalised path: "/a/b" gives "/a", while "/a" and "/" both give "/", which is what ends
// the loop in MakeParents.
std::string Parent(const std::string& p) {
  auto k = p.rfind('/');
  return k == 0 ? "/" : p.substr(0, k);
}

Tree& TreeOf(ServerStore& s, uint32_t user) {
  Tree& t = s.users[user];
  // A new user's tree is empty, so the root is added here. It is never erased later, because RmDir
  // refuses "/" and the object removals skip folders.
  if (t.empty()) t["/"] = Node{};
  return t;
}

uint32_t UserOf(const Call& c) { return c.hdr.en == kEnCoin ? c.hdr.sn : 0; }

// The children of folder p, in name order.
std::vector<std::pair<std::string, const Node*>> Children(const Tree& t, const std::string& p) {
  // The pointers lead into t's nodes, so the result may be used only while the store is locked and
  // before the node is erased.
  std::vector<std::pair<std::string, const Node*>> out;
  // The closing slash keeps siblings apart: for "/a" the prefix is "/a/", which matches "/a/b" but
  // not "/ab".
  const std::string prefix = p == "/" ? "/" : p + "/";
  // Keys are sorted, so those sharing the prefix lie next to each other and the scan can stop at
  // the first that differs.
  for (auto it = t.lower_bound(prefix); it != t.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    // Only the root meets this: its own key "/" equals the prefix and is not its own child.
    if (it->first.size() == prefix.size()) continue;
    // A further slash marks a deeper descendant: for "/a", "/a/b/c" is skipped and "/a/b" is kept.
    if (it->first.find('/', prefix.size()) != std::string::npos) continue;
    out.emplace_back(it->first.substr(prefix.size()), &it->second);
  }
  return out;
}

// Makes p's missing parent folders; false when one of them is an object.
bool MakeParents(Tree& t, const std::string& p) {
  // Missing folders are collected first and created only after the walk has met no object, so a
  // refusal leaves the tree unchanged. For "/a/b/c" in an empty tree the list is "/a/b", then
  // "/a".
  std::vector<std::string> missing;
  for (std::string q = Parent(p); q != "/"; q = Parent(q)) {
    auto it = t.find(q);
    if (it != t.end()) {
      if (!it->second.folder) return false;
      // An existing folder already has its own parents, since nodes are added after MakeParents
      // and only empty folders are removed, so the walk can end here.
      break;
    }
    missing.push_back(q);
  }
  for (const auto& q : missing) t[q] = Node{};
  return true;
}

HandlerReply Listing(const Tree& t, const std::string& p) {
  auto it = t.find(p);
  if (it == t.end() || !it->second.folder) return Status(fsstatus::NotFound);
  auto kids = Children(t, p);
  // The count travels in 16 bits, so the list is cut to what the count can say.
  if (kids.size() > 0xFFFF) kids.resize(0xFFFF);
  HandlerReply r{status::Success, {}, 0};
  PutU16(r.body, static_cast<uint16_t>(kids.size()));
  for (const auto& [name, node] : kids) {
    PutU32(r.body, node->folder ? 0 : static_cast<uint32_t>(node->data.size()));
    r.body.push_back(node->folder ? 1 : 2);
    // The length is one byte, so a longer name is cut to its first 255 bytes to keep length and
    // text in step.
    const size_t n = std::min<size_t>(name.size(), 255);
    r.body.push_back(static_cast<uint8_t>(n));
    r.body.insert(r.body.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return r;
}

std::string Text(ByteView v) { return std::string(v.begin(), v.end()); }

bool KeyOk(const Network& net, ByteView key) {
  const An& want = net.Opts().adminKey;
  // The size test must come first: std::equal takes its length from the wanted key and would read
  // past a shorter one.
  return key.size() == 16 && std::equal(want.begin(), want.end(), key.begin());
}

void Register(Network& net, std::shared_ptr<StoreState> st) {
  // Wraps a handler so that it runs with the store locked and gets the calling server's own part.
  // The handlers below therefore must not lock mu again, and c.server must be a valid index.
  auto with = [st](auto f) {
    return [st, f](Call& c) {
      std::lock_guard g(st->mu);
      return f(c, st->servers[c.server]);
    };
  };
  net.Register(kGroupFs, 131, with([](Call& c, ServerStore& s) {
                 const std::string p = Normal(Text(c.payload));
                 Tree& t = TreeOf(s, UserOf(c));
                 // Covers objects as well as folders, and "/" too, since TreeOf has just made sure
                 // of it.
                 if (t.count(p)) return Status(fsstatus::Exists);
                 if (!MakeParents(t, p)) return Status(status::InvalidParameter);
                 t[p] = Node{};
                 return Status(status::Success);
               }));
  net.Register(kGroupFs, 132, with([](Call& c, ServerStore& s) {
                 return Listing(TreeOf(s, UserOf(c)), Normal(Text(c.payload)));
               }));
  net.Register(kGroupFs, 133, with([](Call& c, ServerStore& s) {
                 const std::string p = Normal(Text(c.payload));
                 Tree& t = TreeOf(s, UserOf(c));
                 auto it = t.find(p);
                 if (it == t.end() || !it->second.folder) return Status(fsstatus::NotFound);
                 // The root is refused with NotEmpty even when it has no children.
                 if (p == "/" || !Children(t, p).empty()) return Status(fsstatus::NotEmpty);
                 t.erase(it);
                 return Status(status::Success);
               }));
  net.Register(kGroupFs, 134, with([&net](Call& c, ServerStore& s) {
                 Reader rd(c.payload);
                 // Payload: 16-byte key, 4-byte length, path, a zero byte, then the data. With
                 // path "/a" and 4 data bytes that is 16 + 4 + 3 + 4 = 27 bytes.
                 if (!rd.Has(16 + 4)) return Status(status::InvalidPacketLength);
                 if (!KeyOk(net, rd.Take(16))) return Status(status::AuthenticationFailed);
                 const uint32_t len = rd.U32();
                 ByteView rest = rd.Take(rd.Remaining());
                 auto zero = std::find(rest.begin(), rest.end(), uint8_t{0});
                 if (zero == rest.end()) return Status(status::InvalidPacketLength);
                 const std::string p = Normal(std::string(rest.begin(), zero));
                 ByteView piece(zero + 1, rest.end());
                 // The stated length must match the bytes after the zero exactly; neither a short
                 // nor a long payload is stored.
                 if (piece.size() != len) return Status(status::InvalidPacketLength);
                 Tree& t = TreeOf(s, UserOf(c));
                 if (p == "/") return Status(status::InvalidParameter);
                 if (auto it = t.find(p); it != t.end() && it->second.folder) return Status(status::InvalidParameter);
                 if (!MakeParents(t, p)) return Status(status::InvalidParameter);
                 // An object already at this path is replaced whole; a folder there was refused
                 // above.
                 t[p] = Node{false, Bytes(piece.begin(), piece.end())};
                 return Status(status::Success);
               }));
  // Shared by get and remove, which take the same payload: the key, then the path up to the end
  // with no terminator.
  auto object = [&net](Call& c, ServerStore& s, bool remove) {
    if (c.payload.size() < 16) return Status(status::InvalidPacketLength);
    if (!KeyOk(net, c.payload.first(16))) return Status(status::AuthenticationFailed);
    const std::string p = Normal(Text(c.payload.subspan(16)));
    Tree& t = TreeOf(s, UserOf(c));
    auto it = t.find(p);
    if (it == t.end() || it->second.folder) return Status(fsstatus::NotFound);
    if (remove) {
      t.erase(it);
      return Status(status::Success);
    }
    return HandlerReply{status::Success, it->second.data, 0};
  };
  net.Register(kGroupFs, 135, with([object](Call& c, ServerStore& s) { return object(c, s, false); }));
  net.Register(kGroupFs, 136, with([object](Call& c, ServerStore& s) { return object(c, s, true); }));
  net.Register(kGroupFs, 137, with([](Call& c, ServerStore& s) {
                 if (c.payload.size() < 4) return Status(status::InvalidPacketLength);
                 const uint32_t user = GetU32(c.payload.data());
                 // The user comes from the first 4 payload bytes and not from the header. A user
                 // without a tree gets a fresh one, so listing "/" then succeeds with no entries.
                 return Listing(TreeOf(s, user), Normal(Text(c.payload.subspan(4))));
               }));

  // Key deposit. PostKey: key id, 16 zero bytes, code, serial number, 128-byte block, offset, length.
  net.Register(kGroupKeys, 41, with([](Call& c, ServerStore& s) {
                 // The fixed tail is 16 + 5 + 128 + 2 = 151 bytes and the id is whatever precedes
                 // it, so a 167-byte payload carries a 16-byte id. A payload of 151 bytes or fewer
                 // has no id and is refused.
                 const size_t fixed = 16 + 5 + kKeyBlock + 2;
                 if (c.payload.size() <= fixed) return Status(status::InvalidPacketLength);
                 const size_t k = c.payload.size() - fixed;
                 Reader rd(c.payload);
                 ByteView id = rd.Take(k);
                 rd.Take(16);
                 Deposit d;
                 d.den = rd.U8();
                 d.sn = rd.U32();
                 ByteView block = rd.Take(kKeyBlock);
                 const size_t off = rd.U8(), len = rd.U8();
                 // The slice must end inside the block: offset 120 with length 8 just fits, 121
                 // with 8 does not. Both are size_t, so the sum of two bytes cannot wrap.
                 if (off + len > kKeyBlock) return Status(status::InvalidParameter);
                 d.part.assign(block.begin() + static_cast<std::ptrdiff_t>(off),
                               block.begin() + static_cast<std::ptrdiff_t>(off + len));
                 // A second deposit under the same id on this server replaces the first.
                 s.keys[Bytes(id.begin(), id.end())] = std::move(d);
                 return Status(status::Success);
               }));
  net.Register(kGroupKeys, 42, with([](Call& c, ServerStore& s) {
                 if (c.payload.size() <= 21) return Status(status::InvalidPacketLength);
                 ByteView id = c.payload.first(c.payload.size() - 21);
                 auto it = s.keys.find(Bytes(id.begin(), id.end()));
                 if (it == s.keys.end()) return Status(fsstatus::UnknownKey);
                 HandlerReply r{status::Success, {}, 0};
                 r.body.push_back(it->second.den);
                 PutU32(r.body, it->second.sn);
                 Bytes part = it->second.part;
                 // The body has a fixed 9 bytes: 1 + 4 + 4. This works on a copy, so the stored
                 // part keeps its own length while the answer is cut or zero-filled to 4.
                 part.resize(4, 0);
                 r.body.insert(r.body.end(), part.begin(), part.end());
                 return r;
               }));
}

using control_json::Reply;

// Accepts digits alone, so a result is never negative and callers test only the upper bound.
// Twelve digits at most keep the sum far inside int64_t.
std::optional<int64_t> Int(const std::string& s) {
  if (s.empty() || s.size() > 12) return std::nullopt;
  int64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + (ch - '0');
  }
  return v;
}

}  // namespace

void RegisterFileStoreHandlers(Network& net) { Register(net, StateOf(net)); }

void ResetFileStore(Network& net) {
  auto st = StateOf(net);
  std::lock_guard g(st->mu);
  // Emptied in place: handlers and routes hold this same StoreState, so a new object in the
  // registry would not reach them.
  for (auto& s : st->servers) s = ServerStore{};
}

void ApplyFileStoreRoutes(httplib::Server& srv, Network& net) {
  auto st = StateOf(net);
  srv.Get("/fs", [st](const httplib::Request& rq, httplib::Response& rs) {
    // An absent user means 0, while a present but malformed one gives no value and ends in the 400
    // below.
    auto user = rq.has_param("user") ? Int(rq.get_param_value("user")) : std::optional<int64_t>(0);
    if (!user || *user > 0xFFFFFFFFll) return Reply(rs, 400, ojson{{"error", "\"user\" must be a serial number"}});
    const std::string p = Normal(rq.has_param("path") ? rq.get_param_value("path") : "/");
    std::lock_guard g(st->mu);
    ojson servers = ojson::array();
    for (int i = 0; i < kMaxServers; i++) {
      Tree& t = TreeOf(st->servers[i], static_cast<uint32_t>(*user));
      ojson e{{"server", i}};
      auto it = t.find(p);
      if (it == t.end()) {
        e["kind"] = "none";
      } else if (!it->second.folder) {
        e["kind"] = "object";
        e["size"] = it->second.data.size();
        e["hex"] = utils::ToHex(it->second.data);
      } else {
        e["kind"] = "folder";
        ojson items = ojson::array();
        for (const auto& [name, node] : Children(t, p))
          items.push_back({{"name", name}, {"type", node->folder ? 1 : 2}, {"size", node->folder ? 0 : node->data.size()}});
        e["items"] = items;
      }
      servers.push_back(e);
    }
    Reply(rs, 200, ojson{{"path", p}, {"servers", servers}});
  });
  srv.Delete("/fs", [st](const httplib::Request& rq, httplib::Response& rs) {
    auto server = Int(rq.get_param_value("server"));
    auto user = rq.has_param("user") ? Int(rq.get_param_value("user")) : std::optional<int64_t>(0);
    // A missing parameter reads as empty text, which Int refuses, so "server" is required here
    // although "user" is not.
    if (!server || *server >= kMaxServers) return Reply(rs, 400, ojson{{"error", "\"server\" must be 0 to 24"}});
    if (!user || *user > 0xFFFFFFFFll) return Reply(rs, 400, ojson{{"error", "\"user\" must be a serial number"}});
    const std::string p = Normal(rq.get_param_value("path"));
    std::lock_guard g(st->mu);
    Tree& t = TreeOf(st->servers[*server], static_cast<uint32_t>(*user));
    auto it = t.find(p);
    // A missing path normalises to "/", which is a folder, so it ends here with 404 and nothing is
    // removed.
    if (it == t.end() || it->second.folder) return Reply(rs, 404, ojson{{"error", "No such object on that server"}});
    t.erase(it);
    Reply(rs, 200, ojson{{"server", *server}, {"removed", p}});
  });
  srv.Get(R"(/keys/([0-9a-fA-F]+))", [st](const httplib::Request& rq, httplib::Response& rs) {
    auto id = utils::FromHex(rq.matches[1].str());
    if (!id) return Reply(rs, 400, ojson{{"error", "The key id must be hex"}});
    std::lock_guard g(st->mu);
    ojson servers = ojson::array();
    for (int i = 0; i < kMaxServers; i++) {
      auto it = st->servers[i].keys.find(*id);
      if (it == st->servers[i].keys.end()) {
        // A null holds the place of a server without the key, so the array index stays the server
        // index.
        servers.push_back(nullptr);
        continue;
      }
      servers.push_back({{"den", it->second.den}, {"sn", it->second.sn}, {"part", utils::ToHex(it->second.part)}});
    }
    Reply(rs, 200, ojson{{"servers", servers}});
  });
}

}  // namespace zm::testnet
