// The router run in process on a free loopback port, spoken to over real HTTP.
#include "main/router.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "api/json.hpp"
#include "config/config.hpp"
#include "logger/logger.hpp"
#include "main/connpool.hpp"
#include "tasks/tasks.hpp"

using namespace zm;
using namespace zm::mainpkg;
namespace fs = std::filesystem;

namespace {

const std::string kNotFound =
    "{\"payload\":{\"code\":4153,\"message\":\"Service Not Found. Invalid URL\",\"details\":null},\"status\":\"error\"}\n";
const std::string kEmptySuccess = "{\"payload\":{},\"status\":\"success\"}\n";

class RouterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/zm-router-XXXXXX";
    root_ = mkdtemp(tmpl);
    ASSERT_TRUE(logger::Init(root_, false));
    tasks::InitTasks();
    config::COIN_ID.store(6);
    config::IS_CHAT.store(false);
    ResetAllowedOrigins();
    server_ = new APIServer();
    auto p = server_->Bind("0");
    ASSERT_TRUE(p) << p.error().Message;
    port_ = *p;
    thread_ = new std::thread([] { (void)server_->Serve(); });
    for (int i = 0; i < 5000 && !server_->Running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(server_->Running());
  }
  static void TearDownTestSuite() {
    server_->Stop();
    thread_->join();
    delete thread_;
    delete server_;
    // The log's writer opens its files with its first write, which can come after the last
    // line is logged: every line is written first, so no file appears while the folder goes.
    logger::WaitForLogCleanup();
    fs::remove_all(root_);
  }

  httplib::Client Client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_keep_alive(false);
    return c;
  }
  static std::string MainLog() {
    logger::Flush();
    std::ifstream f(root_ + "/main.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static bool LogHasRequestId(const std::string& prefix) {
    std::string esc;
    for (char c : prefix) {
      if (std::strchr(".^$|()[]{}*+?\\/", c)) esc += '\\';
      esc += c;
    }
    return std::regex_search(MainLog(), std::regex(esc + "-[0-9a-f]{12}"));
  }

  static inline std::string root_;
  static inline APIServer* server_ = nullptr;
  static inline std::thread* thread_ = nullptr;
  static inline int port_ = 0;
};

std::string Fill(const std::string& tmpl) {
  std::string out = tmpl;
  out = std::regex_replace(out, std::regex(R"(\{[a-z]+:\.\+\})"), "a/b/c");
  return std::regex_replace(out, std::regex(R"(\{[a-z]+\})"), "x");
}

httplib::Result Send(httplib::Client& c, const std::string& method, const std::string& path,
                     const httplib::Headers& h = {}) {
  if (method == "GET") return c.Get(path.c_str(), h);
  if (method == "POST") return c.Post(path.c_str(), h, "{}", "application/json");
  if (method == "PUT") return c.Put(path.c_str(), h, "{}", "application/json");
  if (method == "PATCH") return c.Patch(path.c_str(), h, "{}", "application/json");
  if (method == "DELETE") return c.Delete(path.c_str(), h);
  if (method == "OPTIONS") return c.Options(path.c_str(), h);
  return c.Head(path.c_str(), h);
}

}  // namespace

TEST(RouteTableTest, SeventyRoutesAfterTheBarePathWithDistinctNames) {
  const auto& r = Routes();
  ASSERT_EQ(r.size(), 71u);
  EXPECT_EQ(r[0].path, "/");
  EXPECT_EQ(r[0].method, "");
  std::set<std::string> names;
  for (size_t i = 1; i < r.size(); i++) EXPECT_TRUE(names.insert(r[i].name).second) << r[i].name;
  EXPECT_EQ(r[15].name, "import");
  EXPECT_EQ(r[19].name, "gettask");
  EXPECT_EQ(r[63].path, "/robj/{rest:.+}");
  EXPECT_EQ(r[70].name, "delete-coin-template");
}

TEST(RouteTableTest, Matching) {
  struct Case {
    const char* method;
    const char* path;
    const char* name;  // nullptr: no route
    bool pathMatched;
  } cases[] = {
      {"GET", "/api/v1/wallets/w1/leftovers", "leftovers", true},
      {"GET", "/api/v1/wallets/w1", "getwallet", true},
      {"PUT", "/api/v1/wallets/w1", "updatewallet", true},
      {"PATCH", "/api/v1/wallets/w1", nullptr, true},
      {"GET", "/api/v1/wallets/", nullptr, false},
      {"GET", "/api/v1/locker/ABC-DEFG", "peeklocker", true},
      {"POST", "/api/v1/locker/ABC-DEFG", "removelocker", true},
      {"GET", "/robj/a/b/c", "fsobject-get", true},
      {"GET", "/robj/", nullptr, false},
      {"GET", "/api/v1/import", nullptr, true},
      {"DELETE", "/", "", true},
      {"GET", "/api/v1/transactions/w/g", "transactions", true},
      {"GET", "/api/v1/transactions/w", nullptr, true},
      {"GET", "/api/v1/nothing", nullptr, false},
  };
  for (const auto& c : cases) {
    auto m = MatchRoute(c.path, c.method);
    EXPECT_EQ(m.pathMatched || m.route, c.pathMatched) << c.method << " " << c.path;
    if (c.name) {
      ASSERT_TRUE(m.route) << c.path;
      EXPECT_EQ(m.route->name, c.name);
    } else {
      EXPECT_FALSE(m.route) << c.method << " " << c.path;
    }
  }
  auto m = MatchRoute("/robj/a/b/c", "GET");
  EXPECT_EQ(m.vars["rest"], "a/b/c");
  m = MatchRoute("/api/v1/transactions/w/g", "GET");
  EXPECT_EQ(m.vars["name"], "w");
  EXPECT_EQ(m.vars["guid"], "g");
}

TEST(PathTest, CleanPath) {
  EXPECT_EQ(CleanPath("//api/v1/info"), "/api/v1/info");
  EXPECT_EQ(CleanPath("/api/./v1/../v1/info"), "/api/v1/info");
  EXPECT_EQ(CleanPath("/api/v1/wallets/"), "/api/v1/wallets/");
  EXPECT_EQ(CleanPath("/.."), "/");
  EXPECT_EQ(CleanPath("/"), "/");
}

TEST(PathTest, MaskURLHidesCodesAndSecrets) {
  EXPECT_EQ(MaskURL("/api/v1/locker/ABC-DEFG"), "/api/v1/locker/***");
  EXPECT_EQ(MaskURL("/api/v1/info?a=1&password=p&admin_key=k"), "/api/v1/info?a=1&password=***&admin_key=***");
  EXPECT_EQ(MaskURL("/api/v1/locker"), "/api/v1/locker");
}

TEST(PortTest, Rules) {
  struct Case {
    bool chat;
    uint16_t coin;
    const char* cliport;
    const char* want;
  } cases[] = {{true, 6, "", "9898"}, {false, 6, "", "8006"}, {false, 4, "", "8004"},
               {true, 6, "9000", "9000"}, {false, 6, "9000", "9000"}};
  for (const auto& c : cases) {
    config::IS_CHAT.store(c.chat);
    config::COIN_ID.store(c.coin);
    config::CmdCliPort.store(c.cliport);
    EXPECT_EQ(APIPortText(), c.want);
  }
  config::IS_CHAT.store(false);
  config::COIN_ID.store(6);
  config::CmdCliPort.store("");
}

TEST_F(RouterTest, ListenFailuresAre4185) {
  APIServer second;
  auto r = second.Bind(std::to_string(port_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4185);
  EXPECT_NE(r.error().Message.find("address already in use"), std::string::npos) << r.error().Message;
  for (const char* bad : {"abc", "70000", "-1", "80a"}) {
    APIServer s;
    auto b = s.Bind(bad);
    ASSERT_FALSE(b) << bad;
    EXPECT_EQ(b.error().Code, 4185);
    EXPECT_TRUE(b.error().Message.starts_with("Failed to listen: ")) << b.error().Message;
  }
}

TEST_F(RouterTest, BarePathAndNotFound) {
  auto c = Client();
  for (const char* m : {"GET", "DELETE", "POST"}) {
    auto r = Send(c, m, "/");
    ASSERT_TRUE(r) << m;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, kEmptySuccess);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Headers"), "Content-Type");
  }
  EXPECT_TRUE(LogHasRequestId("/"));
  ASSERT_TRUE(c.Get("/?q=1&password=opensesame"));
  EXPECT_TRUE(LogHasRequestId("/?q=1&password=***"));
  EXPECT_EQ(MainLog().find("opensesame"), std::string::npos);
  for (const char* p : {"/api/v1/nothing", "/api/v1/wallets/", "/api/v1/tasks/"}) {
    auto r = c.Get(p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << p;
    EXPECT_EQ(r->body, kNotFound) << p;
  }
}

TEST_F(RouterTest, UnbuiltRoutesAnswer4153UnderTheirOwnRequestId) {
  auto c = Client();
  for (const auto& r : Routes()) {
    if (r.method.empty() || r.handler) continue;  // built handlers are tested with their endpoints
    auto res = Send(c, r.method, Fill(r.path));
    ASSERT_TRUE(res) << r.name;
    EXPECT_EQ(res->status, 200) << r.name;
    EXPECT_EQ(res->body, kNotFound) << r.name;
    EXPECT_TRUE(LogHasRequestId(r.name)) << r.name;
  }
}

TEST_F(RouterTest, MethodNotAllowedRedirectAndHead) {
  auto c = Client();
  auto r = c.Get("/api/v1/import");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->body, "");

  r = c.Get("//api/v1/info?x=1&y=2");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->get_header_value("Location"), "/api/v1/info?x=1&y=2");
  EXPECT_EQ(r->body, "");

  r = c.Head("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  r = c.Head("/api/v1/info");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
}

TEST_F(RouterTest, CrossOrigin) {
  auto c = Client();
  const std::string ours = "http://localhost:" + std::to_string(3088 + 6);
  const std::string ours2 = "http://127.0.0.1:" + std::to_string(3088 + 6);

  auto r = c.Get("/");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
  for (const auto& o : {ours, ours2}) {
    r = c.Get("/", {{"Origin", o}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), o);
    EXPECT_EQ(r->body, kEmptySuccess);
  }

  // A preflight from our origin: both allow headers, no body, no content type.
  r = c.Options("/api/v1/import", {{"Origin", ours}, {"Access-Control-Request-Method", "POST"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  EXPECT_FALSE(r->has_header("Content-Type"));
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), ours);
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Headers"), "Content-Type,Accept");
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Methods"), "GET,HEAD,POST,PUT,DELETE,PATCH");
  // Without the asked method it is no preflight: OPTIONS is not a method of the route.
  r = c.Options("/api/v1/import", {{"Origin", ours}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->body, "");
}

TEST_F(RouterTest, ForeignCallersAreRefused) {
  auto c = Client();
  const std::string uuid = tasks::NewUUIDv4();
  struct Case {
    const char* name;
    httplib::Headers h;
    const char* method;
  } cases[] = {
      {"foreign origin", {{"Origin", "http://evil.example"}}, "GET"},
      {"foreign origin preflight", {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}}, "OPTIONS"},
      {"file origin outside the chat editions", {{"Origin", "null"}}, "GET"},
      {"rebound host", {{"Host", "evil.example"}}, "GET"},
      {"rebound host with our port", {{"Host", "evil.example:" + std::to_string(port_)}}, "GET"},
      {"other port", {{"Host", "127.0.0.1:1"}}, "GET"},
      {"cross-site fetch", {{"Sec-Fetch-Site", "cross-site"}}, "GET"},
      {"same-site fetch without an origin (another localhost port)", {{"Sec-Fetch-Site", "same-site"}}, "GET"},
      {"fetch of an unknown kind", {{"Sec-Fetch-Site", "other"}}, "GET"},
      {"same-site image of a foreign page", {{"Sec-Fetch-Site", "same-site"}, {"Referer", "http://localhost:3095/"}}, "GET"},
      {"referer that only begins like ours", {{"Sec-Fetch-Site", "same-site"}, {"Referer", "http://localhost:3094.evil.example/"}}, "GET"},
      {"referer on a longer port", {{"Sec-Fetch-Site", "same-site"}, {"Referer", "http://localhost:30940/"}}, "GET"},
      {"referer with a user part", {{"Sec-Fetch-Site", "cross-site"}, {"Referer", "http://localhost:3094@evil.example/"}}, "GET"},
      {"referer of another scheme", {{"Sec-Fetch-Site", "cross-site"}, {"Referer", "https://localhost:3094/"}}, "GET"},
      {"referer null", {{"Sec-Fetch-Site", "cross-site"}, {"Referer", "null"}}, "GET"},
      {"foreign origin with our referer", {{"Origin", "http://evil.example"}, {"Referer", "http://localhost:3094/"}}, "GET"},
  };
  for (const auto& cs : cases) {
    auto r = Send(c, cs.method, "/api/v1/tasks/" + uuid, cs.h);
    ASSERT_TRUE(r) << cs.name;
    EXPECT_EQ(r->status, 403) << cs.name;
    EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin")) << cs.name;
    auto j = api::Json::parse(r->body);
    EXPECT_EQ(j["status"], "error") << cs.name;
    EXPECT_EQ(j["payload"]["code"], 4403) << cs.name;
  }
  // Local tools without Origin, with localhost, and same-origin fetches keep working.
  for (const httplib::Headers& h : {httplib::Headers{}, httplib::Headers{{"Host", "localhost:" + std::to_string(port_)}},
                                    httplib::Headers{{"Sec-Fetch-Site", "same-origin"}},
                                    httplib::Headers{{"Sec-Fetch-Site", "none"}},
                                    // The web application's own images, frames and links.
                                    httplib::Headers{{"Sec-Fetch-Site", "same-site"}, {"Referer", "http://localhost:3094/index.html?coin_id=6"}},
                                    httplib::Headers{{"Sec-Fetch-Site", "same-site"}, {"Referer", "http://127.0.0.1:3094"}},
                                    httplib::Headers{{"Sec-Fetch-Site", "cross-site"}, {"Referer", "HTTP://LocalHost:3094/x#y"}}}) {
    auto r = c.Get("/", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

TEST(OriginTest, OriginOfURL) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"http://localhost:3094/index.html?coin_id=6", "http://localhost:3094"},
      {"http://localhost:3094", "http://localhost:3094"},
      {"http://LOCALHOST:3094?x", "http://localhost:3094"},
      {"http://localhost:3094.evil.example/", std::nullopt},
      {"http://localhost:030940/", std::nullopt},
      {"http://localhost:99999/", std::nullopt},
      {"http://localhost:/", std::nullopt},
      {"http://a@localhost:3094/", std::nullopt},
      {"http://[::1]:3094/", std::nullopt},
      {"localhost:3094", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(OriginOfURL(url), want) << url;
}

TEST_F(RouterTest, ChatEditionOrigins) {
  config::IS_CHAT.store(true);
  auto c = Client();
  auto r = c.Get("/", {{"Origin", "http://localhost:3094"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);  // no file server in the chat editions
  AddAllowedOrigin("null");
  r = c.Get("/", {{"Origin", "null"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "null");
  config::IS_CHAT.store(false);
  ResetAllowedOrigins();
  SetUIPort(3194);
  r = c.Get("/", {{"Origin", "http://127.0.0.1:3194"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ResetAllowedOrigins();
}

TEST_F(RouterTest, TaskStatusEndpoint) {
  auto c = Client();
  auto t = *tasks::CreateTask({});
  auto r = c.Get(("/api/v1/tasks/" + t->Id).c_str());
  ASSERT_TRUE(r);
  auto j = api::Json::parse(r->body);
  EXPECT_EQ(j["status"], "success");
  EXPECT_EQ(j["payload"]["id"], t->Id);
  EXPECT_EQ(j["payload"]["status"], "running");
  EXPECT_TRUE(j["payload"]["data"].is_null());
  EXPECT_TRUE(LogHasRequestId("gettask"));

  std::string upper = t->Id;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& bad : {upper, std::string("6ba7b810-9dad-11d1-80b4-00c04fd430c8"), std::string("xyz")}) {
    r = c.Get(("/api/v1/tasks/" + bad).c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body,
              "{\"payload\":{\"code\":4121,\"message\":\"Validation error. Id: must be a valid UUID v4.\","
              "\"details\":null},\"status\":\"error\"}\n")
        << bad;
  }
  r = c.Get(("/api/v1/tasks/" + tasks::NewUUIDv4()).c_str());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body,
            "{\"payload\":{\"code\":4105,\"message\":\"Task does not exist\",\"details\":null},\"status\":\"error\"}\n");
}

TEST_F(RouterTest, SecretsStayOutOfTheRequestLine) {
  auto c = Client();
  auto r = c.Get("/api/v1/locker/QWE-RTYU?password=hunter2");
  ASSERT_TRUE(r);
  // The route starts a task; it ends before the test does, so no thread of it outlives the process's
  // globals.
  auto id = nlohmann::json::parse(r->body)["payload"].value("id", std::string());
  if (auto t = tasks::GetTask(id); t) {
    for (int i = 0; i < 60000 && (*t)->Status() == "running"; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_NE((*t)->Status(), "running");
  }
  auto log = MainLog();
  EXPECT_NE(log.find("API Request GET /api/v1/locker/***"), std::string::npos);
  EXPECT_EQ(log.find("QWE-RTYU"), std::string::npos);
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
}

TEST(PathTest, MaskURLHidesCodesInEveryFormTheRouterMatches) {
  // The router matches the decoded, cleaned path: a code reaches the locker route in these forms too.
  for (const char* t : {"/api/v1//locker/ABC-DEFG", "/api/v1/./locker/ABC-DEFG", "/api/v1/%6Cocker/ABC-DEFG",
                        "/api/v1/locker%2FABC-DEFG", "/api/v1/locker/ABC-DEFG/"}) {
    EXPECT_EQ(MaskURL(t), "/api/v1/locker/***") << t;
  }
  EXPECT_EQ(MaskURL("/api/v1//locker/ABC-DEFG?code=1"), "/api/v1/locker/***?code=***");
  EXPECT_EQ(MaskURL("/api/v1/locker/"), "/api/v1/locker/");
  EXPECT_EQ(MaskURL("/api/v1/wallets/a%2Fb"), "/api/v1/wallets/a%2Fb");
}

TEST_F(RouterTest, SecretsStayOutOfTheLogOnAPathThatIsRedirected) {
  auto c = Client();
  auto r = c.Get("/api/v1//locker/ZXC-VBNM");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(MainLog().find("ZXC-VBNM"), std::string::npos);
}

TEST_F(RouterTest, OversizedBodyIsRefused) {
  // A body beyond any request (one byte over 256 MiB) is answered 413 and never held; the library's
  // default takes in and keeps whatever arrives, before any check of the caller runs.
  const uint64_t size = (uint64_t{256} << 20) + 1;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const std::string head = "POST /api/v1/unpack HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                           "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(size) + "\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  const std::string chunk(1 << 20, ' ');
  for (uint64_t sent = 0; sent < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - sent));
    ssize_t k = ::send(fd, chunk.data(), n, MSG_NOSIGNAL);
    if (k <= 0) break;  // the server may answer and close before the last bytes
    sent += static_cast<uint64_t>(k);
  }
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413")) << "[" << reply.substr(0, 200) << "]";
}

namespace {

// Writes the bytes as they stand and reads the whole answer (the server closes each connection).
int ConnectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string RawExchange(int port, const std::string& bytes) {
  int fd = ConnectTo(port);
  if (fd < 0) return "";
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return reply;
}

std::string BodyOf(const std::string& reply) {
  auto p = reply.find("\r\n\r\n");
  return p == std::string::npos ? "" : reply.substr(p + 4);
}

}  // namespace

// Requests the HTTP library would answer by itself get the router's envelope.
TEST_F(RouterTest, EveryAnswerIsTheEnvelope) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status;
    std::string body;  // "" = only the status is checked
  } cases[] = {
      {"POST without body and Content-Length", "POST /api/v1/import HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200",
       "{\"payload\":{\"code\":4110,\"message\":\"Failed to parse Input JSON\",\"details\":null},\"status\":\"error\"}\n"},
      {"TRACE of the bare path", "TRACE / HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200", kEmptySuccess},
      {"TRACE of an unknown path", "TRACE /nowhere HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200", kNotFound},
      {"CONNECT of an unknown path", "CONNECT /nowhere HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200", kNotFound},
      {"an unknown method", "BREW /nowhere HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200", kNotFound},
      {"a chunked body is refused on its headers",
       "POST /api/v1/import HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 413", ""},
  };
  for (const auto& c : cases) {
    auto reply = RawExchange(port_, c.request);
    EXPECT_TRUE(reply.starts_with(c.status)) << c.name << ": [" << reply.substr(0, 200) << "]";
    if (!c.body.empty()) {
      EXPECT_EQ(BodyOf(reply), c.body) << c.name;
    }
  }
}

// A chunked body over the cap never reaches a handler, and what follows it is never read as a
// request of its own.
TEST_F(RouterTest, ChunkedBodyIsRefusedBeforeItIsRead) {
  const std::string smuggled = "GET /api/v1/globaldelete HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
  std::string req = "POST /api/v1/unpack HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                    "\r\nTransfer-Encoding: chunked\r\nContent-Type: application/json\r\n\r\n";
  std::string chunk(64 << 10, ' ');
  req += fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", chunk.size(), chunk) + smuggled;
  auto reply = RawExchange(port_, req);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413")) << "[" << reply.substr(0, 200) << "]";
  EXPECT_EQ(reply.find("HTTP/1.1", 5), std::string::npos) << "a second answer: " << reply;
}

namespace {


size_t ThreadCount() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

}  // namespace

// Thousands of connections that send nothing, and a few stuck in the middle of their request, cost
// no thread each: the web page's short requests are still answered, and the threads stay bounded.
TEST_F(RouterTest, IdleAndStuckConnectionsLeaveTheServerServing) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  const rlim_t want = 20000 + 256;
  if (rl.rlim_cur < want && rl.rlim_max >= want) {
    rl.rlim_cur = want;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  ::getrlimit(RLIMIT_NOFILE, &rl);
  const size_t count = std::min<size_t>(20000, rl.rlim_cur > 512 ? rl.rlim_cur / 2 - 128 : 64);
  const size_t before = ThreadCount();
  std::vector<int> held;
  for (size_t i = 0; i < count; i++) {
    int fd = ConnectTo(port_);
    if (fd < 0) break;
    held.push_back(fd);
  }
  // A few connections stuck part-way through their headers hold a worker each.
  for (int i = 0; i < 8; i++) {
    int fd = ConnectTo(port_);
    ASSERT_GE(fd, 0);
    const std::string part = "GET / HTTP/1.1\r\nHost: 127.0.0.1";
    (void)::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
    held.push_back(fd);
  }
  EXPECT_GE(held.size(), std::min<size_t>(count, 1000));
  for (int i = 0; i < 5; i++) {
    auto c = Client();
    c.set_connection_timeout(5);
    auto r = c.Get("/");
    ASSERT_TRUE(r) << "no answer with " << held.size() << " connections held";
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_LE(ThreadCount(), before + PoolLimits{}.workers + 2);
  for (int fd : held) ::close(fd);
}

// When no further thread can be started, the workers there are keep serving; nothing ends.
TEST_F(RouterTest, ThreadLimitHitLeavesTheServerServing) {
  {
    auto c = Client();
    ASSERT_TRUE(c.Get("/"));  // at least one worker is running
  }
  ConnectionPool::SetSpawnFaultForTesting([] { return false; });
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 40; i++)
    ts.emplace_back([&] {
      auto c = Client();
      c.set_read_timeout(20);
      if (auto r = c.Get("/"); r && r->status == 200) ok++;
    });
  for (auto& t : ts) t.join();
  ConnectionPool::SetSpawnFaultForTesting(nullptr);
  EXPECT_EQ(ok.load(), 40);
}

// An escaped "/" is part of its segment: the route's own answer (or 4153), never a redirect to
// another path. Literal "." and ".." segments and doubled slashes are redirected to the clean path.
TEST_F(RouterTest, EscapedSlashesStayInTheirSegment) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  struct Case {
    const char* path;
    const char* status;
    std::string location;  // for a redirect
    std::string bodyStart;
  } cases[] = {
      {"/api/v1/wallets/%2F", "HTTP/1.1 200", "", "{\"payload\":{\"code\":4121,"},
      {"/api/v1/wallets/a%2Fb", "HTTP/1.1 200", "", "{\"payload\":{\"code\":4121,"},
      {"/api/v1/wallets/%2Fetc%2F", "HTTP/1.1 200", "", "{\"payload\":{\"code\":4121,"},
      {"/api/v1/wallets/%2F%2F/leftovers", "HTTP/1.1 200", "", "{\"payload\":{\"code\":4121,"},
      {"/api/v1/wallets%2F", "HTTP/1.1 200", "", kNotFound},
      {"/api/v1/wallets/x/..%2F", "HTTP/1.1 200", "", kNotFound},
      {"/api/v1/wallets/./w?a=1", "HTTP/1.1 301", "/api/v1/wallets/w?a=1", ""},
      {"/api/v1/wallets/a%2Fb/../c", "HTTP/1.1 301", "/api/v1/wallets/c", ""},
      {"/api/v1/x/../wallets/a%2Fb", "HTTP/1.1 301", "/api/v1/wallets/a%2Fb", ""},
      {"/api/v1//wallets/%2E%2E/info", "HTTP/1.1 301", "/api/v1/info", ""},
  };
  for (const auto& c : cases) {
    auto reply = RawExchange(port_, std::string("GET ") + c.path + " HTTP/1.1\r\n" + host + "\r\n");
    EXPECT_TRUE(reply.starts_with(c.status)) << c.path << ": [" << reply.substr(0, 200) << "]";
    if (!c.location.empty()) {
      EXPECT_NE(reply.find("\r\nLocation: " + c.location + "\r\n"), std::string::npos) << c.path << ": " << reply;
      EXPECT_EQ(BodyOf(reply), "") << c.path;
    } else {
      EXPECT_TRUE(BodyOf(reply).starts_with(c.bodyStart)) << c.path << ": " << BodyOf(reply);
    }
  }
  auto m = MatchRoute("/api/v1/transactions/a%2Fb/g%2F", "GET");
  ASSERT_TRUE(m.route);
  EXPECT_EQ(m.vars["name"], "a/b");
  EXPECT_EQ(m.vars["guid"], "g/");
  m = MatchRoute("/robj/a%2Fb/c", "GET");
  ASSERT_TRUE(m.route);
  EXPECT_EQ(m.vars["rest"], "a/b/c");
}

// The 4110 answer to a body that is no JSON: the mint and file-store routes add the decoder's
// words, the other task routes of the same frame answer the plain text.
TEST_F(RouterTest, UndecodableBodiesOfTheTaskRoutes) {
  auto c = Client();
  struct Case {
    const char* path;
    bool decoderText;
  } cases[] = {
      {"/api/v1/mint", true},     {"/api/v1/novka-folders", true}, {"/api/v1/novka-objects", true},
      {"/api/v1/detect", false},  {"/api/v1/convert", false},      {"/api/v1/fix", false},
      {"/api/v1/health", false},  {"/api/v1/join", false},
  };
  for (const auto& k : cases) {
    auto r = c.Post(k.path, "{oops", "application/json");
    ASSERT_TRUE(r) << k.path;
    auto j = nlohmann::json::parse(r->body);
    EXPECT_EQ(j["payload"]["code"], 4110) << k.path << ": " << r->body;
    const std::string m = j["payload"]["message"];
    if (k.decoderText) {
      EXPECT_TRUE(m.starts_with("Failed to parse Input JSON: ") && m.size() > 28) << k.path << ": " << m;
    } else {
      EXPECT_EQ(m, "Failed to parse Input JSON") << k.path;
    }
  }
}
