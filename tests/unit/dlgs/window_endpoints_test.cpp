/*
 * Calls the window and file picker handlers directly with a hand-made query and compares the whole
 * JSON answer. Scripts on PATH take the place of xdg-open and zenity and record their arguments,
 * so a test sees both what the caller is told and what the desktop program receives. The handlers
 * answer with HTTP status 200 on failure too; the status and payload fields carry the outcome.
 */
#include "api/window.hpp"

#include <gtest/gtest.h>

#include "api/json.hpp"
#include "standin.hpp"

using zm::testing::FakeDisplay;
using zm::testing::StandIn;

namespace {

// The handler's answer to a query string, as parsed JSON.
nlohmann::json Call(void (*h)(const zm::api::Request&, zm::api::Reply&),
                    std::vector<std::pair<std::string, std::string>> query) {
  // Pairs are entered in the order given, and a key may be given twice, which the file picker test
  // uses.
  zm::api::Request r;
  r.method = "GET";
  for (auto& [k, v] : query) r.query.emplace(k, v);
  zm::api::Reply w;
  h(r, w);
  EXPECT_EQ(w.status, 200);
  return nlohmann::json::parse(w.body);
}

// The error answer in full, with details present and null. The tests compare for equality, so a
// missing or additional field fails them.
nlohmann::json Error(int code, const std::string& message) {
  return {{"payload", {{"code", code}, {"message", message}, {"details", nullptr}}}, {"status", "error"}};
}

const nlohmann::json kOK = {{"payload", "OK"}, {"status", "success"}};

}  // namespace

TEST(WindowEndpoint, TheURLIsCheckedAndOpenedAsOneArgument) {
  StandIn opener("xdg-open");
  const std::string long2082 = "https://example.com/" + std::string(2082 - 20, 'a');
  const std::string long2083 = long2082 + "a";
  struct Case {
    std::optional<std::string> url;
    nlohmann::json answer;
    std::optional<std::string> opened;  // the opener's one argument
  };
  const Case cases[] = {
      {std::nullopt, Error(4121, "URL must be defined"), std::nullopt},
      {"", Error(4121, "Validation error. url: cannot be blank."), std::nullopt},
      {"word", Error(4121, "Validation error. url: must be a valid URL."), std::nullopt},
      {"-x", Error(4121, "Validation error. url: must be a valid URL."), std::nullopt},
      {"--help", Error(4121, "Validation error. url: must be a valid URL."), std::nullopt},
      {"-x.example.com", Error(4121, "Validation error. url: must be a valid URL."), std::nullopt},
      {".example.com", Error(4121, "Validation error. url: must be a valid URL."), std::nullopt},
      {"exa mple.com", Error(4121, "Validation error. url: must be a valid URL."), std::nullopt},
      {long2083, Error(4121, "Validation error. url: must be a valid URL."), std::nullopt},
      {long2082, kOK, long2082},
      {"file:///etc/passwd", kOK, "file:///etc/passwd"},
      {"www.example.com", kOK, "https://www.example.com"},
      {"localhost:3094/index.html", kOK, "https://localhost:3094/index.html"},
      {"localhost:8080", kOK, "https://localhost:8080"},
      {"example.com:8443/x", kOK, "https://example.com:8443/x"},
      {"mailto:support@zelmark.test", kOK, "mailto:support@zelmark.test"},
      {"MAILTO:support@zelmark.test?subject=hi", kOK, "MAILTO:support@zelmark.test?subject=hi"},
      {"https://example.com/a?b=c&d=$(id)#e", kOK, "https://example.com/a?b=c&d=$(id)#e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.value_or("(absent)"));
    // The record of the case before has to go, or Args(true) would find it at once and return the
    // old URL.
    std::filesystem::remove(opener.Dir() + "/args");
    std::vector<std::pair<std::string, std::string>> q;
    if (c.url) q.emplace_back("url", *c.url);
    EXPECT_EQ(Call(zm::api::WindowReq, q), c.answer);
    if (c.opened) {
      // The opener is a process of its own, so the test waits for its record, up to 5 seconds, and
      // does not count on it being there when the handler returns.
      auto args = opener.Args(true);
      ASSERT_TRUE(args);
      EXPECT_EQ(*args, std::vector<std::string>{*c.opened});
    }
  }
}

TEST(WindowEndpoint, OpenerTargetKeepsASchemeAndGivesAHostHttps) {
  const std::pair<const char*, const char*> cases[] = {
      {"tel:+15550100", "tel:+15550100"},
      {"mailto:a@b.test", "mailto:a@b.test"},
      {"https://x.test/a", "https://x.test/a"},
      {"localhost:8080", "https://localhost:8080"},
      {"example.com:8443/x", "https://example.com:8443/x"},
      {"127.0.0.1:9", "https://127.0.0.1:9"},
      {"www.example.com", "https://www.example.com"},
      {"-x:y", "https://-x:y"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(zm::api::OpenerTarget(in), want) << in;
}

// A missing opener is reported on standard error and nothing more; the call returns normally. The
// message must be written before openbrowser returns, because the capture ends right after it.
TEST(WindowEndpoint, AnOpenerThatCannotStartLeavesTheWalletRunning) {
  StandIn empty("not-the-opener");
  const char* old = std::getenv("PATH");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("PATH", empty.Dir().c_str(), 1);
  ::testing::internal::CaptureStderr();
  zm::api::openbrowser({}, "www.example.com");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(err, "exec: \"xdg-open\": executable file not found in $PATH\n");
}

// Width is checked before height, so a query with neither names the width. The two must be present
// but need not be usable sizes: zeros and "abc" are answered with OK as well.
TEST(WindowEndpoint, ResizeWithoutAWindowAnswersOK) {
  using Q = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(Call(zm::api::WindowResizeReq, Q{}), Error(4121, "Width must be defined"));
  EXPECT_EQ(Call(zm::api::WindowResizeReq, Q{{"w", "1200"}}), Error(4121, "Height must be defined"));
  EXPECT_EQ(Call(zm::api::WindowResizeReq, Q{{"h", "800"}}), Error(4121, "Width must be defined"));
  for (const Q& q : {Q{{"w", "1200"}, {"h", "800"}}, Q{{"w", "0"}, {"h", "0"}}, Q{{"w", "abc"}, {"h", "0"}}})
    EXPECT_EQ(Call(zm::api::WindowResizeReq, q), kOK);
}

// The whole text must be a decimal integer with an optional sign, so "12px" gives 0 and not 12.
// 99999999999 fits 64 bits but not 32 and is cut to 2147483647; the number of 20 digits does not
// even fit 64 bits and gives 0.
TEST(WindowEndpoint, QueryIntegers) {
  struct Case {
    const char* in;
    int want;
  };
  const Case cases[] = {{"1200", 1200}, {"+7", 7}, {"-5", -5}, {"", 0}, {"abc", 0}, {"12px", 0},
                        {"1e3", 0},     {" 1", 0}, {"99999999999", 2147483647}, {"99999999999999999999", 0}};
  for (const auto& c : cases) EXPECT_EQ(zm::api::QueryInt(c.in), c.want) << c.in;
}

TEST(FilePickerEndpoint, TypeSelectsTheDialog) {
  FakeDisplay d;
  StandIn z("zenity");
  using Q = std::vector<std::pair<std::string, std::string>>;
  // An unknown type is answered in a shape of its own, with the field's name in the payload and no
  // code, so Error() cannot build it.
  const nlohmann::json badType = {{"payload", {{"type", "must be a valid value"}}}, {"status", "error"}};
  EXPECT_EQ(Call(zm::api::FilePickerReq, Q{{"type", "image"}}), badType);
  EXPECT_EQ(Call(zm::api::FilePickerReq, Q{{"type", ""}}), Error(4100, "Invalid ftype"));
  // Neither refused type may have opened a dialog.
  EXPECT_FALSE(z.Args());

  // Without a type the folder dialog is shown, and its single path still comes back as a list.
  z.Answer("/home/ann/coins\n", 0);
  EXPECT_EQ(Call(zm::api::FilePickerReq, Q{}),
            (nlohmann::json{{"payload", {{"items_picked", {"/home/ann/coins"}}}}, {"status", "success"}}));
  EXPECT_EQ(z.Args(), (std::vector<std::string>{"--file-selection", "--directory", "--title=Select Folder"}));

  z.Answer("/a/1.bin\n/b/2.png\n", 0);
  // Of a repeated key the first value counts: "file" selects the dialog, and "image", refused
  // above when alone, is ignored.
  EXPECT_EQ(Call(zm::api::FilePickerReq, Q{{"type", "file"}, {"type", "image"}}),
            (nlohmann::json{{"payload", {{"items_picked", {"/a/1.bin", "/b/2.png"}}}}, {"status", "success"}}));
  EXPECT_EQ(z.Args(), (std::vector<std::string>{"--file-selection", "--multiple", "--separator=\n",
                                                "--title=Select Zelmarks",
                                                "--file-filter=*.bin *.png *.zip *.stack *.zm"}));

  z.Answer("", 1);
  EXPECT_EQ(Call(zm::api::FilePickerReq, Q{{"type", "folder"}}), Error(4201, "Dialog cancelled"));
  z.Answer("", 5);
  EXPECT_EQ(Call(zm::api::FilePickerReq, Q{{"type", "file"}}),
            Error(4202, "Failed to pick: zenity ended with exit status 5"));
}
