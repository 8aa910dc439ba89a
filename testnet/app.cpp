/*
 * Runs a whole test network in one process. Start() brings up the TCP coin servers, reads the
 * state file, adds whichever optional services the options ask for, seeds coins, and last opens
 * the control API and starts the saving thread. The coin tables live in Network, which the TCP and
 * HTTPS servers share; Mint() adds coins to them and writes coin files that hold the same numbers.
 * SaveState() and LoadState() carry the tables between runs, with saveMu_ keeping writers apart.
 * Stop() ends the threads and services before it saves one last time.
 */
#include "testnet/app.hpp"
#include "testnet/handlers_exchange.hpp"
#include "testnet/handlers_locker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stop_token>

#include <fmt/format.h>
#include <httplib.h>

#include "testnet/dns.hpp"
#include "testnet/chat.hpp"
#include "testnet/guardians.hpp"
#include "testnet/latestversion.hpp"
#include "testnet/tls.hpp"
#include "testnet/transport.hpp"
#include "utils/utils.hpp"
#include "zelmark/zelmark.hpp"

namespace zm::testnet {

namespace fs = std::filesystem;

namespace {

std::string Hex(const An& a) { return utils::ToHex(a); }

// Gives none unless the text is hex for exactly 16 bytes. LoadState() reports that as an invalid
// number, and skips empty texts before they get here.
std::optional<An> AnFromHex(std::string_view s) {
  auto b = utils::FromHex(s);
  if (!b || b->size() != 16) return std::nullopt;
  An a{};
  std::copy(b->begin(), b->end(), a.begin());
  return a;
}

An RandomAn() {
  Bytes b = utils::GenerateRandomBytes(16);
  An a{};
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}

// True when path lies inside root (both made absolute, without "..", without following links
// that do not exist yet).
bool Inside(const fs::path& root, const fs::path& path) {
  auto r = fs::weakly_canonical(fs::absolute(root));
  auto p = fs::weakly_canonical(fs::absolute(path));
  // The paths are compared name by name, not as text. With root /tmp/a, the path /tmp/a/b matches
  // all of root and is inside, while /tmp/ab differs at its second name and is not. The root
  // itself counts as inside.
  auto [ri, pi] = std::mismatch(r.begin(), r.end(), p.begin(), p.end());
  return ri == r.end();
}

}  // namespace

// "-3:10,0:5" gives (253, 10) and (0, 5), since -3 + 256 = 253. An empty list is valid and adds
// nothing. Pairs read before a malformed item stay in out, so a caller must not use out after
// false.
bool ParseSeedList(std::string_view s, std::vector<std::pair<uint8_t, int>>& out) {
  while (!s.empty()) {
    auto comma = s.find(',');
    std::string_view item = s.substr(0, comma);
    s = comma == std::string_view::npos ? std::string_view{} : s.substr(comma + 1);
    auto colon = item.find(':');
    if (colon == std::string_view::npos) return false;
    int den = 0, count = 0;
    auto a = item.substr(0, colon), b = item.substr(colon + 1);
    if (std::from_chars(a.data(), a.data() + a.size(), den).ec != std::errc{} ||
        std::from_chars(b.data(), b.data() + b.size(), count).ec != std::errc{})
      return false;
    // A denomination may be given as its code (0..6, 248..255) or as its power (-8..-1).
    if (den < 0 && den >= -8) den += 256;
    // The range test has to come before the cast to a byte: 256 would otherwise wrap to 0 and pass
    // as a valid code.
    if (den < 0 || den > 255 || !IsValidDenomination(static_cast<uint8_t>(den)) || count < 1 || count > 1000000) return false;
    out.emplace_back(static_cast<uint8_t>(den), count);
  }
  return true;
}

// net_ is built from opt_.net after opt_ has taken over the argument, which holds only while opt_
// is declared before net_ in the class.
App::App(AppOptions opt) : opt_(std::move(opt)), net_(std::make_unique<Network>(opt_.net)) {}

App::~App() { Stop(); }

// Returns at the first error and leaves what already runs to Stop(), which the destructor also
// calls. The TCP servers come first because the guardians and Addresses() need their real ports,
// which are not known beforehand when portBase is 0.
Result<> App::Start() {
  tcp_ = std::make_unique<TcpServers>(*net_);
  if (auto r = tcp_->Start(opt_.portBase); !r) return r;
  started_ = true;
  if (!opt_.stateFile.empty() && fs::exists(opt_.stateFile))
    if (auto r = LoadState(); !r) return r;

  // These four services are built with the test CA, so it is created once, and its certificate
  // written, before the first of them starts.
  if (opt_.httpsPortBase >= 0 || opt_.guardians > 0 || opt_.chatServers > 0 || opt_.ratePort >= 0) {
    auto ca = TestCA::Create(opt_.tlsNames);
    if (!ca) return Fail(ca.error());
    ca_ = std::move(*ca);
    if (opt_.caFile.empty()) {
      if (auto r = PickCaFile(); !r) return r;
    }
    if (auto r = ca_->WriteCaFile(opt_.caFile); !r) return r;
  }
  if (opt_.httpsPortBase >= 0) {
    https_ = std::make_unique<HttpsServers>(*net_, *ca_);
    if (auto r = https_->Start(opt_.httpsPortBase); !r) return r;
  }
  if (opt_.guardians > 0) {
    guardians_ = std::make_unique<Guardians>(*ca_, opt_.net.coinId, Addresses());
    if (auto r = guardians_->Start(opt_.guardians, opt_.guardianPortBase); !r) return r;
  }
  if (opt_.dnsPort >= 0) {
    dns_ = std::make_unique<DnsServer>();
    if (auto r = dns_->Start(opt_.dnsPort); !r) return r;
  }
  if (opt_.latestVersionPort >= 0) {
    latest_ = std::make_unique<LatestVersionService>();
    if (auto r = latest_->Start(opt_.latestVersionPort); !r) return r;
  }
  if (opt_.chatServers > 0) {
    chat_ = std::make_unique<chat::ChatNet>(
        chat::ChatOptions{opt_.chatServers, opt_.chatPortBase, opt_.chatWsPortBase, opt_.net.delayMs}, *ca_);
    if (auto r = chat_->Start(); !r) return r;
    // Works only because the DNS server was started above; a chat network started before it would
    // find dns_ still null.
    if (dns_) chat_->SetDns(dns_.get());
    // The chat coin tables of the state file (read once the chat servers exist).
    if (loaded_.contains("chat_coins"))
      if (auto r = chat_->LoadCoins(loaded_["chat_coins"]); !r) return r;
    // From here the chat servers own this table, and SaveState() takes it from them instead of
    // from loaded_.
    loaded_.erase("chat_coins");
  }
  if (opt_.ratePort >= 0) {
    rateHost_ = std::make_unique<RateHost>(*ca_);
    if (auto r = rateHost_->Start(opt_.ratePort); !r) return r;
  }
  // Seeding runs before the control API opens and before the saving thread exists, so neither
  // meets a half-seeded network.
  for (const auto& [den, count] : opt_.seeds) {
    auto r = Mint(den, count, opt_.seedDir, false);
    if (!r) return Fail(r.error());
  }
  if (opt_.controlPort >= 0)
    if (auto r = StartControl(); !r) return r;
  if (!opt_.stateFile.empty()) {
    {
      // The current count is the starting point, so loading and seeding do not by themselves cause
      // a periodic write. Stop() saves whether or not the count has moved.
      std::lock_guard g(saveMu_);
      savedChanges_ = net_->Changes();
    }
    saver_ = std::jthread([this](std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      while (!st.stop_requested()) {
        // The condition is always false, so the wait ends only after 250 ms or on a stop request.
        // Passing the stop token is what lets Stop() join the thread without sitting out the
        // interval. The mutex is local and guards no data.
        cv.wait_for(lk, st, std::chrono::milliseconds(250), [] { return false; });
        if (!st.stop_requested()) SaveIfChanged();
      }
    });
  }
  return {};
}

void App::SaveIfChanged() const {
  if (opt_.stateFile.empty()) return;
  std::lock_guard g(saveMu_);
  // The count is read before the tables are written. A change made during the save then leaves the
  // count ahead of savedChanges_, and the next round writes again; reading it afterwards could
  // lose that change.
  const uint64_t now = net_->Changes();
  if (now == savedChanges_) return;
  if (auto r = SaveState(); !r) {
    fmt::print(stderr, "testnet: {}\n", r.error().Message);
    // savedChanges_ keeps its old value, so the next call tries again.
    return;
  }
  savedChanges_ = now;
}

// May be called more than once: joined threads are not joinable again, and started_ and caDir_ are
// cleared, so a second call neither saves nor removes anything. The saving thread goes first, then
// the control server and its thread, then the services.
void App::Stop() {
  if (saver_.joinable()) {
    saver_.request_stop();
    saver_.join();
  }
  if (control_) control_->stop();
  if (controlThread_.joinable()) controlThread_.join();
  control_.reset();
  if (guardians_) guardians_->Stop();
  if (dns_) dns_->Stop();
  if (latest_) latest_->Stop();
  if (chat_) chat_->Stop();
  if (rateHost_) rateHost_->Stop();
  if (https_) https_->Stop();
  if (tcp_) tcp_->Stop();
  // Saving after the servers have stopped catches their last changes. started_ is set only once
  // the TCP servers are up, so an App that never got that far leaves the state file alone.
  if (started_ && !opt_.stateFile.empty()) {
    std::lock_guard g(saveMu_);
    if (auto r = SaveState(); !r) fmt::print(stderr, "testnet: {}\n", r.error().Message);
  }
  started_ = false;
  // caDir_ is set only for a folder that PickCaFile() made itself, so a CA file named by the
  // caller or placed beside the state file is kept.
  if (!caDir_.empty()) {
    std::error_code ec;
    fs::remove_all(caDir_, ec);
    caDir_.clear();
  }
}

Result<> App::PickCaFile() {
  if (!opt_.stateFile.empty()) {
    // The last extension is replaced: net.json gives net.ca.pem.
    opt_.caFile = fs::path(opt_.stateFile).replace_extension(".ca.pem").string();
    return {};
  }
  std::string tmpl = (fs::temp_directory_path() / "zm-testnet-XXXXXX").string();
  // mkdtemp() writes the name it chose over the X characters in tmpl, so tmpl holds the real
  // folder afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(4100, "Failed to create a folder for the CA file in " + tmpl);
  caDir_ = tmpl;
  opt_.caFile = (fs::path(caDir_) / "ca.pem").string();
  return {};
}

const std::vector<int>& App::TcpPorts() const { return tcp_->Ports(); }
std::vector<int> App::HttpsPorts() const { return https_ ? https_->Ports() : std::vector<int>{}; }
int App::RatePort() const { return rateHost_ ? rateHost_->Port() : -1; }
std::vector<int> App::GuardianPorts() const { return guardians_ ? guardians_->Ports() : std::vector<int>{}; }

// Needs tcp_, so it must not be called before Start() has created the servers. The same goes for
// TcpPorts(), ConfigToml() and StatusJson().
std::vector<std::string> App::Addresses() const {
  std::vector<std::string> out;
  for (int p : tcp_->Ports()) out.push_back(fmt::format("127.0.0.1:{}", p));
  return out;
}

namespace {
// Two items a and b give ["a", "b"], and no items give []. The texts are not escaped, so they must
// hold no quote or backslash.
std::string TomlList(const std::vector<std::string>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); i++) s += (i ? ", \"" : "\"") + items[i] + "\"";
  return s + "]";
}
}  // namespace

std::string App::ConfigToml() const {
  std::string s = "[main]\n";
  s += "  private_novkas = " + TomlList(Addresses()) + "\n";
  s += "  use_local_novkas = true\n";
  s += fmt::format("  coin_id = {}\n", opt_.net.coinId);
  s += "  admin_key = \"" + Hex(opt_.net.adminKey) + "\"\n";
  if (guardians_) {
    std::vector<std::string> names;
    for (int p : guardians_->Ports()) names.push_back(fmt::format("127.0.0.1:{}", p));
    s += "  guardians = " + TomlList(names) + "\n";
  }
  return s;
}

// A service that does not run shows as port -1, an empty list or null, so those keys are present
// either way. The keys chat_faults and chat_seeds appear only when their services exist.
nlohmann::ordered_json App::StatusJson() const {
  nlohmann::ordered_json j;
  j["servers"] = net_->Servers();
  j["coin_id"] = opt_.net.coinId;
  j["addresses"] = Addresses();
  j["ports"] = tcp_->Ports();
  j["https_ports"] = HttpsPorts();
  j["guardian_ports"] = GuardianPorts();
  j["guardians"] = guardians_ ? guardians_->Modes() : std::vector<std::string>{};
  j["control_port"] = controlPort_;
  j["rate_port"] = RatePort();
  j["ca_file"] = ca_ ? opt_.caFile : std::string{};
  j["delay_ms"] = opt_.net.delayMs;
  j["dns_port"] = dns_ ? dns_->Port() : -1;
  j["dns"] = dns_ ? dns_->StatusJson() : nlohmann::ordered_json(nullptr);
  j["latest_version_port"] = latest_ ? latest_->Port() : -1;
  j["latest_version"] = latest_ ? latest_->StatusJson() : nlohmann::ordered_json(nullptr);
  auto faults = nlohmann::ordered_json::array();
  for (int i = 0; i < kMaxServers; i++) {
    FaultView f = net_->Faults(i);
    nlohmann::ordered_json e;
    e["server"] = i;
    e["mode"] = ModeName(f.mode);
    e["delay_ms"] = f.delayMs;
    e["status"] = f.forcedStatus;
    auto v = nlohmann::ordered_json::array();
    for (const auto& [k, verdict] : f.verdicts) v.push_back({{"den", k.den}, {"sn", k.sn}, {"verdict", VerdictName(verdict)}});
    e["verdicts"] = v;
    auto cmds = nlohmann::ordered_json::array();
    for (const auto& [id, c] : f.commands) {
      nlohmann::ordered_json x;
      // The command id packs two bytes, shown apart: 258 is 0x0102 and becomes [1, 2].
      x["command"] = {id >> 8, id & 0xFF};
      x["mode"] = ModeName(c.mode);
      x["status"] = c.forcedStatus;
      // null means that the command sets no delay of its own, which differs from a delay of 0.
      x["delay_ms"] = c.delayMs ? nlohmann::ordered_json(*c.delayMs) : nlohmann::ordered_json();
      x["body"] = c.body ? nlohmann::ordered_json(utils::ToHex(*c.body)) : nlohmann::ordered_json();
      x["raw"] = c.raw;
      x["run"] = c.run;
      x["count"] = c.remaining;
      cmds.push_back(x);
    }
    e["commands"] = cmds;
    faults.push_back(e);
  }
  j["faults"] = faults;
  j["chat_servers"] = chat_ ? chat_->Servers() : 0;
  j["chat_ports"] = chat_ ? chat_->TcpPorts() : std::vector<int>{};
  j["chat_ws_ports"] = chat_ ? chat_->WsPorts() : std::vector<int>{};
  if (chat_) j["chat_faults"] = chat_->StatusJson();
  if (chat_ && dns_) j["chat_seeds"] = chat_->SeedsJson();
  return j;
}

// Checks its arguments first, then registers the coins with the servers, then writes the files.
// The folder is tested against the mint root before it is created, so a refused call leaves
// nothing on disk.
Result<std::vector<MintedCoin>> App::Mint(uint8_t den, int count, const std::string& dir, bool oneFile) {
  if (!IsValidDenomination(den)) return Fail(4100, fmt::format("Invalid denomination {}", den));
  if (count < 1 || count > 1000000) return Fail(4100, "The count must be 1 to 1000000");
  if (dir.empty()) return Fail(4100, "A folder for the coin files is required");
  if (!opt_.mintRoot.empty() && !Inside(opt_.mintRoot, dir)) return Fail(4100, "The folder is outside the mint root");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(4100, "Failed to create " + dir + ": " + ec.message());

  // Held to the end, so two calls cannot both find a serial number free and then both use it.
  std::lock_guard g(mintMu_);
  std::set<uint32_t> taken;
  std::vector<zelmark::Zelmark> coins;
  for (int n = 0; n < count; n++) {
    uint32_t sn = 0;
    do {
      // Drawn again while the number is in this batch or known to the network. The test looks at
      // the serial number alone, so a number in use under another denomination is passed over too.
      sn = static_cast<uint32_t>(utils::GenerateRandomNumber(1, 0x1000000));
    } while (taken.contains(sn) || net_->SnInUse(sn));
    taken.insert(sn);
    zelmark::Zelmark c = zelmark::NewFromData(opt_.net.coinId, den, sn, "");
    for (int i = 0; i < kMaxServers; i++) {
      // The same number goes into the coin and into that server's table. The file and the servers
      // agree only because of this; the random numbers NewFromData() drew are replaced.
      An an = RandomAn();
      c.SetAn(i, an);
      net_->PutCoin(i, CoinKey{den, sn}, StoredCoin{an, c.SplitNumber});
    }
    coins.push_back(std::move(c));
  }

  // Every file is written under a temporary name first and given its name once all are
  // written, so a reader never sees a partial file. These are test fixtures: they are not
  // forced to disk (a sync per file would cap seeding near a hundred coins a second).
  std::vector<std::pair<std::string, std::string>> renames;
  std::vector<MintedCoin> out;
  auto writeTmp = [&](const std::string& name, const Bytes& data) -> Result<> {
    std::string path = (fs::path(dir) / name).string();
    std::string tmp = (fs::path(dir) / ("." + name + ".tmp")).string();
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    f.close();
    // Tested after close(), because data still in the buffer may fail only when it is flushed. A
    // failed open or write shows here as well.
    if (!f) return Fail(4100, "Failed to write " + tmp);
    renames.emplace_back(tmp, path);
    return {};
  };
  if (oneFile) {
    auto header = coins[0].GetHeader();
    if (!header) return Fail(header.error());
    Bytes data = *header;
    // The header comes from a single coin, so the number of coins is put in here, high byte first:
    // 300 is 0x012C and is stored as 1, 44. Two bytes hold at most 65535.
    data[6] = static_cast<uint8_t>(coins.size() >> 8);
    data[7] = static_cast<uint8_t>(coins.size());
    if (coins.size() > 0xFFFF) return Fail(4100, "One file holds at most 65535 coins");
    for (const auto& c : coins) {
      auto body = c.GetContentData();
      if (!body) return Fail(body.error());
      data.insert(data.end(), body->begin(), body->end());
    }
    std::string name = fmt::format("testnet.{}.{}.{}coins.bin", den, coins[0].Sn, coins.size());
    if (auto r = writeTmp(name, data); !r) return Fail(r.error());
    for (const auto& c : coins) out.push_back({c.Denomination, c.Sn, (fs::path(dir) / name).string()});
  } else {
    for (const auto& c : coins) {
      auto data = c.GetData();
      if (!data) return Fail(data.error());
      std::string name = c.GetExportName("testnet");
      if (auto r = writeTmp(name, *data); !r) return Fail(r.error());
      out.push_back({c.Denomination, c.Sn, (fs::path(dir) / name).string()});
    }
  }
  for (const auto& [tmp, path] : renames) {
    fs::rename(tmp, path, ec);
    if (ec) return Fail(4100, "Failed to rename " + tmp + ": " + ec.message());
  }
  return out;
}

// Takes no lock itself: Stop() and SaveIfChanged() hold saveMu_ around the call, and a new caller
// needs to do the same.
Result<> App::SaveState() const {
  nlohmann::ordered_json j;
  auto arr = nlohmann::ordered_json::array();
  for (const auto& [k, per] : net_->AllCoins()) {
    nlohmann::ordered_json c;
    c["den"] = k.den;
    c["sn"] = k.sn;
    std::vector<std::string> ans;
    uint8_t shard = 3;
    for (const auto& s : per) {
      // An empty text keeps the place of a server that does not know the coin, so positions in the
      // list stay server indexes. LoadState() skips such entries.
      ans.push_back(s ? Hex(s->an) : "");
      if (s) shard = s->shard;
    }
    c["shard"] = shard;
    c["ans"] = ans;
    arr.push_back(c);
  }
  j["coins"] = arr;
  j["lockers"] = LockersJson(*net_);
  if (chat_) j["chat_coins"] = chat_->CoinsJson();
  // The tables of services this run did not start stay as they were read.
  for (const auto& [key, value] : loaded_.items())
    if (!j.contains(key)) j[key] = value;
  // Text that is not valid UTF-8 is replaced in the output; the default handler would throw.
  return WriteFileAtomic(opt_.stateFile, j.dump(1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<> App::LoadState() {
  std::ifstream f(opt_.stateFile);
  std::stringstream ss;
  ss << f.rdbuf();
  // With exceptions turned off, broken JSON comes back as a discarded value, which the next test
  // turns into an error.
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("coins") || !j["coins"].is_array())
    return Fail(4100, "The state file " + opt_.stateFile + " is not valid");
  for (const auto& c : j["coins"]) {
    if (!c.is_object() || !c.contains("den") || !c.contains("sn") || !c.contains("ans") || !c["den"].is_number_unsigned() ||
        !c["sn"].is_number_unsigned() || !c["ans"].is_array() || c["ans"].size() != kMaxServers)
      return Fail(4100, "The state file " + opt_.stateFile + " holds an invalid coin");
    CoinKey k{static_cast<uint8_t>(c["den"].get<unsigned>()), c["sn"].get<uint32_t>()};
    uint8_t shard = c.contains("shard") && c["shard"].is_number_unsigned() ? static_cast<uint8_t>(c["shard"].get<unsigned>()) : 3;
    for (int i = 0; i < kMaxServers; i++) {
      if (!c["ans"][i].is_string()) return Fail(4100, "The state file " + opt_.stateFile + " holds an invalid number");
      std::string s = c["ans"][i].get<std::string>();
      if (s.empty()) continue;
      auto an = AnFromHex(s);
      if (!an) return Fail(4100, "The state file " + opt_.stateFile + " holds an invalid number");
      net_->PutCoin(i, k, StoredCoin{*an, shard});
    }
  }
  if (j.contains("lockers") && !LoadLockersJson(*net_, j["lockers"]))
    return Fail(4100, "The state file " + opt_.stateFile + " holds an invalid locker");
  // Coins and lockers now live in net_. Dropping them here leaves only the tables of other
  // services in loaded_, among them chat_coins, which Start() hands to the chat servers.
  j.erase("coins");
  j.erase("lockers");
  loaded_ = std::move(j);
  return {};
}

}  // namespace zm::testnet
