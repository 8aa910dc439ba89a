/*
 * Runs the file dialogs against a script named zenity and checks both the arguments they pass and
 * how they read the program's output and end. A test first sets up a FakeDisplay, since the
 * dialogs look for a display before they start the program, then a StandIn, whose answer must be
 * written before the call. Both change environment variables of the whole process and put them
 * back in their destructors, so these tests must not run in parallel threads.
 */
#include "dlgs/dlgs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "standin.hpp"

using zm::testing::FakeDisplay;
using zm::testing::StandIn;
using Args = std::vector<std::string>;

// The title holds quotes, a backslash, a line break, an option and command substitutions. It must
// arrive as one argument, byte for byte, which fails if a shell ever sees it. The line break that
// ends the program's output is not part of the path.
TEST(Dialogs, TextsReachTheDialogUnchangedAsSingleArguments) {
  FakeDisplay d;
  StandIn z("zenity");
  z.Answer("/home/ann/coins\n", 0);
  const std::string title = "say \"hi\" \\ back\nand -- --directory $(id) `id`";
  auto r = zm::dlgs::File(title, "*.bin *.png", false, nullptr);
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->path, "/home/ann/coins");
  EXPECT_EQ(z.Args(), (Args{"--file-selection", "--title=" + title, "--file-filter=*.bin *.png"}));
}

// With the third parameter true, --directory is added and the filter is dropped, although one is
// given.
TEST(Dialogs, TheFolderDialogIgnoresTheFilter) {
  FakeDisplay d;
  StandIn z("zenity");
  z.Answer("/home/ann/my folder\n", 0);
  auto r = zm::dlgs::File("Select Folder", "*.bin", true, nullptr);
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->path, "/home/ann/my folder");
  EXPECT_EQ(z.Args(), (Args{"--file-selection", "--directory", "--title=Select Folder"}));
}

// Paths are separated by line breaks because file names may hold commas, blanks and colons, as
// "/a/1, 2.png" does. The order is the program's own and is not sorted.
TEST(Dialogs, SeveralFilesComeInTheDialogsOrder) {
  FakeDisplay d;
  StandIn z("zenity");
  z.Answer("/c/3.bin\n/a/1, 2.png\n/b/x:y.zip\n", 0);
  auto r = zm::dlgs::FileMulti("Select Zelmarks", "*.bin *.png *.zip *.stack *.zm", nullptr);
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->paths, (Args{"/c/3.bin", "/a/1, 2.png", "/b/x:y.zip"}));
  EXPECT_EQ(z.Args(), (Args{"--file-selection", "--multiple", "--separator=\n", "--title=Select Zelmarks",
                            "--file-filter=*.bin *.png *.zip *.stack *.zm"}));
}

TEST(Dialogs, AnEmptyFilterGivesNoFilterArgument) {
  FakeDisplay d;
  StandIn z("zenity");
  z.Answer("/a\n", 0);
  ASSERT_TRUE(zm::dlgs::FileMulti("T", "", nullptr));
  EXPECT_EQ(z.Args(), (Args{"--file-selection", "--multiple", "--separator=\n", "--title=T"}));
}

// Exit status 1 means cancelled, even if a path was printed: the result is then a value with ok
// false. Other statuses, a signal, and a status of 0 with a relative path or no path are errors.
TEST(Dialogs, CancelIsNoErrorAndEveryOtherEndIsAFailure) {
  struct Case {
    const char* name;
    std::string out;
    int status;
    const char* signal;  // the stand-in kills itself
    bool cancelled;      // else a failure whose text holds want
    const char* want;
  };
  const Case cases[] = {
      {"cancel", "", 1, nullptr, true, ""},
      {"cancel with output", "/a\n", 1, nullptr, true, ""},
      {"status 5", "", 5, nullptr, false, "zenity ended with exit status 5: no way"},
      {"status 255", "", 255, nullptr, false, "exit status 255"},
      {"signal", "", 0, "KILL", false, "signal: SIGKILL"},
      {"relative path", "coins/a.bin\n", 0, nullptr, false, "not absolute"},
      {"no path", "\n", 0, nullptr, false, "no path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDisplay d;
    StandIn z("zenity");
    z.Answer(c.out, c.status);
    z.Write("err", "no way\nsecond line\n");
    if (c.signal != nullptr) z.Write("signal", c.signal);
    auto one = zm::dlgs::File("T", "", false, nullptr);
    auto many = zm::dlgs::FileMulti("T", "", nullptr);
    if (c.cancelled) {
      ASSERT_TRUE(one) << one.error().Message;
      ASSERT_TRUE(many) << many.error().Message;
      EXPECT_FALSE(one->ok);
      EXPECT_FALSE(many->ok);
      EXPECT_TRUE(many->paths.empty());
    } else {
      ASSERT_FALSE(one);
      ASSERT_FALSE(many);
      EXPECT_NE(one.error().Message.find(c.want), std::string::npos) << one.error().Message;
      EXPECT_NE(many.error().Message.find(c.want), std::string::npos) << many.error().Message;
    }
  }
}

TEST(Dialogs, AMissingProgramIsAFailure) {
  FakeDisplay d;
  StandIn other("not-zenity");
  const char* old = std::getenv("PATH");
  // The value is copied because setenv may invalidate the text that getenv returned.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("PATH", other.Dir().c_str(), 1);
  auto r = zm::dlgs::FileMulti("T", "", nullptr);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "exec: \"zenity\": executable file not found in $PATH");
}

TEST(Dialogs, NoDisplayIsAFailureAndTheProgramNeverStarts) {
  StandIn z("zenity");
  // Started by mistake, the program would make the call look like a cancel, which is no error, and
  // the assertion in the loop would catch it.
  z.Answer("", 1);  // zenity also ends with 1 when it cannot open a display
  const char* dsp = std::getenv("DISPLAY");
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  // The texts are copied before the loop changes the variables. Afterwards dsp and wl serve just
  // to tell a variable that was unset from one that was empty.
  const std::string savedD = dsp ? dsp : "", savedW = wl ? wl : "";
  struct Case {
    const char* display;
    const char* wayland;
    const char* want;
  };
  const Case cases[] = {
      {nullptr, nullptr, "no display: neither DISPLAY nor WAYLAND_DISPLAY is set"},
      {":65000", nullptr, "cannot open display :65000"},
      {"unix:65001.0", nullptr, "cannot open display unix:65001.0"},
      {nullptr, "/nonexistent/wayland-9", "cannot open display /nonexistent/wayland-9"},
      {"garbage", nullptr, "cannot open display garbage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Both variables are set or unset in each case, so neither the desktop running the test nor
    // the case before can supply a display.
    c.display ? ::setenv("DISPLAY", c.display, 1) : ::unsetenv("DISPLAY");
    c.wayland ? ::setenv("WAYLAND_DISPLAY", c.wayland, 1) : ::unsetenv("WAYLAND_DISPLAY");
    auto r = zm::dlgs::File("T", "", true, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message, c.want);
  }
  dsp ? ::setenv("DISPLAY", savedD.c_str(), 1) : ::unsetenv("DISPLAY");
  wl ? ::setenv("WAYLAND_DISPLAY", savedW.c_str(), 1) : ::unsetenv("WAYLAND_DISPLAY");
  // The script records its arguments before anything else, so a missing record shows that it was
  // not run.
  EXPECT_FALSE(z.Args());
}
