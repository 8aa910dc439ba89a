#include "main/uiserver.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace zm::mainpkg;

namespace {

class UIServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zm-ui-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ + "/dist";
    fs::create_directories(root_ + "/assets");
    std::ofstream(root_ + "/index.html") << "<html>app</html>";
    std::ofstream(root_ + "/assets/app.js") << "console.log(1)";
    std::ofstream(base_ + "/secret.txt") << "outside";
    srv_ = NewUIServer(root_);
    port_ = srv_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    srv_->stop();
    thread_.join();
    fs::remove_all(base_);
  }
  httplib::Result Get(const std::string& path, httplib::Headers h = {}) {
    httplib::Client c("127.0.0.1", port_);
    return c.Get(path, h);
  }
  std::string base_, root_;
  std::unique_ptr<httplib::Server> srv_;
  int port_ = 0;
  std::thread thread_;
};

void ExpectNoCache(const httplib::Response& r) {
  EXPECT_EQ(r.get_header_value("Cache-Control"), "no-cache, private, max-age=0");
  EXPECT_EQ(r.get_header_value("Pragma"), "no-cache");
  EXPECT_EQ(r.get_header_value("X-Accel-Expires"), "0");
  EXPECT_TRUE(r.get_header_value("Expires").starts_with("Thu, 01 Jan 1970 ") ||
              r.get_header_value("Expires").starts_with("Wed, 31 Dec 1969 "))
      << r.get_header_value("Expires");
  EXPECT_FALSE(r.has_header("X-Content-Type-Options"));
}

}  // namespace

TEST_F(UIServerTest, EveryAnswerCarriesTheNoCacheHeaders) {
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string type;
  };
  const Case cases[] = {
      {"/", 200, "<html>app</html>", "text/html; charset=utf-8"},
      {"/assets/app.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"/missing.png", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/../secret.txt", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/assets/../../secret.txt", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/%2e%2e/secret.txt", 404, "404 page not found\n", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Get(c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->get_header_value("Content-Type"), c.type);
    ExpectNoCache(*r);
  }
}

TEST_F(UIServerTest, ConditionalRequestsAlwaysGetTheWholeFile) {
  auto r = Get("/assets/app.js", {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", "Thu, 01 Jan 2037 00:00:00 GMT"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "console.log(1)");
  ExpectNoCache(*r);
}

TEST_F(UIServerTest, IndexAndFolderRedirects) {
  struct Case {
    std::string path;
    std::string location;
  };
  const Case cases[] = {
      {"/index.html?coin_id=6", "./?coin_id=6"},
      {"/assets", "assets/"},
      {"/assets/app.js/", "../app.js"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Get(c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 301);
    EXPECT_EQ(r->get_header_value("Location"), c.location);
    ExpectNoCache(*r);
  }
  auto list = Get("/assets/");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  EXPECT_EQ(list->body, "<pre>\n<a href=\"app.js\">app.js</a>\n</pre>\n");
}

TEST_F(UIServerTest, ASecondServerCannotTakeTheSamePort) {
  auto other = NewUIServer(root_);
  EXPECT_FALSE(other->bind_to_port("127.0.0.1", port_));
}

TEST(HHttpWrap, RemovesTheConditionalRequestHeadersBeforeTheHandler) {
  httplib::Headers seen;
  Handler h = HHttpWrap([&](httplib::Request& req, httplib::Response& res) {
    seen = req.headers;
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "max-age=3600");
  });
  httplib::Request req;
  for (const char* k : {"ETag", "If-Modified-Since", "If-Match", "if-none-match", "If-Range", "If-Unmodified-Since"})
    req.headers.emplace(k, "x");
  req.headers.emplace("Accept", "*/*");
  httplib::Response res;
  h(req, res);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.count("Accept"), 1u);
  EXPECT_EQ(res.get_header_value_count("Cache-Control"), 1u);
  ExpectNoCache(res);
}
