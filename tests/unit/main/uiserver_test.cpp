/*
 * Starts the UI server on a free loopback port over a made-up web folder and talks to it over
 * HTTP, checking status, body, headers, redirects and the Host rule. A second fixture calls
 * PageFolder directly, without a server, to check which files the chat rules refuse and with what
 * text. The last test calls HHttpWrap's handler as a plain function on a hand-made request. Both
 * fixtures build a temporary folder in SetUp and remove it in TearDown, so a test may change the
 * files in it.
 */
#include "main/uiserver.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace fs = std::filesystem;
using namespace zm::mainpkg;

namespace {

class UIServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the Xs, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/zm-ui-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    // The served folder lies one level below base_, which leaves room for secret.txt: a file that
    // exists but lies outside, so that a 404 for it comes from the rules and not from absence.
    root_ = base_ + "/dist";
    fs::create_directories(root_ + "/assets");
    std::ofstream(root_ + "/index.html") << "<html>app</html>";
    std::ofstream(root_ + "/assets/app.js") << "console.log(1)";
    std::ofstream(base_ + "/secret.txt") << "outside";
    // What a folder may hold besides the web application.
    fs::create_directories(root_ + "/.git");
    fs::create_directories(root_ + "/sub");
    fs::create_directories(root_ + "/empty");
    std::ofstream(root_ + "/.env") << "TOKEN=1";
    std::ofstream(root_ + "/.git/config") << "[core]";
    std::ofstream(root_ + "/sub/index.html") << "<html>sub</html>";
    fs::create_symlink(base_ + "/secret.txt", root_ + "/out.txt");
    fs::create_symlink(base_, root_ + "/up");
    fs::create_symlink(root_ + "/assets/app.js", root_ + "/alias.js");
    fs::create_symlink(root_ + "/.git/config", root_ + "/config.txt");
    // Opening a FIFO for reading normally blocks until a writer comes, so a server that opened it
    // like a file would hang on the request instead of answering 404.
    ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0644), 0);
    srv_ = NewUIServer(root_);
    port_ = srv_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // listen_after_bind blocks until the server is stopped, hence the thread. The wait after it
    // keeps requests, and TearDown's stop, from coming before the server runs.
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    // The order matters: stop makes listen_after_bind return, join waits for that, and then the
    // folder can go. remove_all deletes the symlink "up" itself and does not follow it back into
    // base_.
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
  // The date is the Unix epoch. Two spellings pass because a time zone west of Greenwich shows
  // that moment as the evening before.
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
  // A refused name gets the same answer as a missing one, in text/plain even for a .png, so the
  // reply does not tell whether the file exists.
  const Case cases[] = {
      {"/", 200, "<html>app</html>", "text/html; charset=utf-8"},
      {"/assets/app.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"/missing.png", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/../secret.txt", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/assets/../../secret.txt", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/%2e%2e/secret.txt", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      // Only the web application: no dot names, nothing out of the folder, no listing.
      {"/.env", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/.git/config", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/.git/", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/assets/.%2e/secret.txt", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/out.txt", 404, "404 page not found\n", "text/plain; charset=utf-8"},     // a symlink out of the folder
      {"/up/secret.txt", 404, "404 page not found\n", "text/plain; charset=utf-8"},  // a folder symlinked out
      {"/config.txt", 404, "404 page not found\n", "text/plain; charset=utf-8"},  // a symlink to a dot name
      {"/pipe", 404, "404 page not found\n", "text/plain; charset=utf-8"},        // not a regular file
      {"/assets/", 404, "404 page not found\n", "text/plain; charset=utf-8"},     // a folder without index.html
      {"/empty", 404, "404 page not found\n", "text/plain; charset=utf-8"},       // ... is not redirected
      {"/alias.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},      // a symlink inside it
      {"/sub/", 200, "<html>sub</html>", "text/html; charset=utf-8"},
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
  // The date in 2037 is later than the file's own, so a server that went by If-Modified-Since
  // would answer 304 without a body.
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
  // Locations are relative and resolve against the request path: ../app.js from /assets/app.js/
  // gives /assets/app.js. The query survives the redirect from index.html to its folder.
  const Case cases[] = {
      {"/index.html?coin_id=6", "./?coin_id=6"},
      {"/sub", "sub/"},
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
}

TEST_F(UIServerTest, OnlyOurOwnHostNamesAreAnswered) {
  const std::string port = std::to_string(port_);
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, 200},        {"localhost:" + port, 200},     {"LocalHost:" + port, 200},
      {"evil.example:" + port, 403},     {"localhost:" + port + "0", 403}, {"localhost", 403},
      {"localhost.evil.example:" + port, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto r = Get("/", {{"Host", c.host}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r->body, "403 Forbidden\n");
    }
  }
}

// The chat editions serve the executable's folder, which may hold the data root and the program.
class ChatPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Beside the test program, so that a hard link of it can be made.
    std::string tmpl = fs::path(fs::read_symlink("/proc/self/exe")).parent_path().string() + "/zm-chatpage-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    data_ = dir_ + "/hushline_chat";
    fs::create_directories(data_ + "/db");
    Write(dir_ + "/index.html", "<html>chat</html>", 0644);
    Write(dir_ + "/style.css", "body{}", 0644);
    Write(data_ + "/contacts.txt", "alice 30001 secret", 0644);
    Write(data_ + "/.chat.id.bin", "coin", 0644);
    Write(dir_ + "/private.txt", "mine", 0600);
    Write(dir_ + "/run.sh", "#!/bin/sh\necho\n", 0644);
    // The literal is split because \x7fE would be read as one longer hex escape. The mode is 0644,
    // as for run.sh, so it is the first bytes and not an execute bit that get the file refused.
    Write(dir_ + "/tool", std::string("\x7f" "ELF\x02\x01", 6), 0644);
    fs::create_symlink(data_ + "/contacts.txt", dir_ + "/contacts.txt");
    linked_ = ::link("/proc/self/exe", (dir_ + "/hushline_anonymous").c_str()) == 0;
  }
  void TearDown() override { fs::remove_all(dir_); }
  static void Write(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path, std::ios::binary) << text;
    // Sets the mode outright, since the umask may have narrowed what ofstream created: under umask
    // 077 index.html would be 0600 and refused.
    fs::permissions(path, static_cast<fs::perms>(mode));
  }
  std::string dir_, data_;
  bool linked_ = false;
};

TEST_F(ChatPageTest, NothingButWhatEveryUserCouldReadOutsideTheDataRoot) {
  PageFolder files(dir_, {true, data_});
  struct Case {
    std::string name;
    PageFolder::Found::Kind kind;
    std::string rule;
  };
  // One rule is reported even where two apply: .chat.id.bin lies in the data root as well but is
  // refused for its dot, so the check of the name comes first.
  std::vector<Case> cases = {
      {"/index.html", PageFolder::Found::File, ""},
      {"/style.css", PageFolder::Found::File, ""},
      {"/hushline_chat", PageFolder::Found::Refused, "lies inside the data root"},
      {"/hushline_chat/contacts.txt", PageFolder::Found::Refused, "lies inside the data root"},
      {"/hushline_chat/.chat.id.bin", PageFolder::Found::Refused, "has a name beginning with \".\""},
      {"/contacts.txt", PageFolder::Found::Refused, "lies inside the data root"},  // a symlink into it
      {"/private.txt", PageFolder::Found::Refused, "cannot be read by other users"},
      {"/run.sh", PageFolder::Found::Refused, "begins as a program does"},
      {"/tool", PageFolder::Found::Refused, "begins as a program does"},
  };
  if (linked_) cases.push_back({"/hushline_anonymous", PageFolder::Found::Refused, "is the running program"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = files.Find(c.name);
    EXPECT_EQ(f.kind, c.kind) << f.rule;
    EXPECT_EQ(f.rule, c.rule);
  }
  EXPECT_EQ(files.IndexProblem(), std::nullopt);
  // The same folder for an edition without chat hands these out: the rules are the chat ones.
  PageFolder plain(dir_, {});
  EXPECT_EQ(plain.Find("/private.txt").kind, PageFolder::Found::File);
  EXPECT_EQ(plain.Find("/run.sh").kind, PageFolder::Found::File);
}

TEST_F(ChatPageTest, AnIndexThatCannotBeShownIsNamed) {
  struct Case {
    std::string folder;
    std::function<void()> prepare;
    std::string problem;
  };
  const Case cases[] = {
      {dir_ + "/none", [] {}, "The web application is missing: there is no folder " + dir_ + "/none"},
      {dir_ + "/db", [this] { fs::create_directories(dir_ + "/db"); },
       "The web application is missing: there is no index.html in " + dir_ + "/db"},
      {dir_, [this] { fs::permissions(dir_ + "/index.html", fs::perms::owner_read | fs::perms::owner_write); },
       "The web application in " + dir_ + " is not served: its index.html cannot be read by other users"},
      {data_, [this] { Write(data_ + "/index.html", "<html>x</html>", 0644); },
       "The web application in " + data_ + " is not served: its index.html lies inside the data root"},
  };
  // prepare runs just before its own check, as the rows change one shared tree: the third takes
  // away other users' right to read index.html, the fourth adds an index.html to the data root.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    c.prepare();
    EXPECT_EQ(PageFolder(c.folder, {true, data_}).IndexProblem(), c.problem);
  }
}

TEST_F(UIServerTest, ASecondServerCannotTakeTheSamePort) {
  // The fixture's server already listens on port_. If both sockets set SO_REUSEPORT, Linux could
  // let this bind succeed and split the connections between the two servers.
  auto other = NewUIServer(root_);
  EXPECT_FALSE(other->bind_to_port("127.0.0.1", port_));
}

TEST(HHttpWrap, RemovesTheConditionalRequestHeadersBeforeTheHandler) {
  httplib::Headers seen;
  // Stands for a handler that sets headers of its own. The wrapper has to act on both sides of it:
  // the request headers go before the call, while nosniff and max-age=3600 can be undone no
  // earlier than its return.
  Handler h = HHttpWrap([&](httplib::Request& req, httplib::Response& res) {
    seen = req.headers;
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "max-age=3600");
  });
  httplib::Request req;
  // httplib::Headers compares names without regard to case, so the lower-case if-none-match has to
  // go like the others.
  for (const char* k : {"ETag", "If-Modified-Since", "If-Match", "if-none-match", "If-Range", "If-Unmodified-Since"})
    req.headers.emplace(k, "x");
  req.headers.emplace("Accept", "*/*");
  httplib::Response res;
  h(req, res);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.count("Accept"), 1u);
  // set_header adds an entry and does not replace one, so a second Cache-Control would remain
  // beside the handler's if that were not erased first.
  EXPECT_EQ(res.get_header_value_count("Cache-Control"), 1u);
  ExpectNoCache(res);
}
