// The entry: edition by executable name, flags, data root and logging, then command-line,
// key-manager or window mode.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "core/assets.hpp"
#include "core/core.hpp"
#include "locations/rootlock.hpp"
#include "logger/logger.hpp"
#include "main/doback.hpp"
#include "main/editions.hpp"
#include "main/flags.hpp"
#include "main/memory.hpp"
#include "main/router.hpp"
#include "main/uiserver.hpp"
#include "ui/ui.hpp"

namespace zm::mainpkg {
namespace {

// The absolute path of the running executable.
Result<std::string> ExecPath() {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return config::FailPlain(config::OsError("readlink", "/proc/self/exe", errno));
  std::string p(buf.data(), static_cast<size_t>(n));
  if (!p.empty() && p[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return config::FailPlain(config::OsError("getwd", ".", errno));
    while (p.starts_with("./")) p.erase(0, 2);
    p = std::string(cwd) + "/" + p;
  }
  return p;
}

void Usage(const std::string& prog, const FlagSet& flags) {
  std::string s = fmt::format(
      "Usage of {0}:\n{0} [-debug] <operation> <args>\n{0} [-help]\n{0} [-version]\n<args> arguments for operation\n\n", prog);
  s += flags.PrintDefaults();
  std::fwrite(s.data(), 1, s.size(), stderr);
}

[[noreturn]] void Main(int argc, char** argv) {
  // 1. The executable.
  auto exe = ExecPath();
  if (!exe) {
    std::string text = "Failed to get exec path: " + exe.error().Message;
    std::fwrite(text.data(), 1, text.size(), stdout);
    core::Exit(1);
  }
  const std::string exeDir = exe->substr(0, exe->rfind('/'));
  const std::string base = exe->substr(exe->rfind('/') + 1);

  // 2. The edition.
  const Edition edition = EditionFor(base);
  ApplyEdition(edition);
  keyManager.store(IsKeyManagerName(base));
  // The API answers cross-origin requests from the UI file server's address, in every mode.
  SetUIPort(UIPort(edition));

  // 3. The flags.
  std::vector<std::string> all(argv, argv + argc);
  const std::string prog = all.empty() ? base : all[0];
  bool debug = false, cli = false, help = false, version = false;
  std::string cliport, home, uipath;
  FlagSet flags;
  flags.BoolVar(&debug, "debug", false, "Display Debug Information");
  flags.BoolVar(&cli, "cli", false, "RUN in CLI mode");
  flags.StringVar(&cliport, "cliport", "", "Listen a specific port (works in CLI mode only)");
  flags.StringVar(&home, "home", "", "Home Directory");
  flags.BoolVar(&help, "help", false, "Show Usage");
  flags.StringVar(&uipath, "uipath", "", "UI Path");
  flags.BoolVar(&version, "version", false, "Display version");
  std::vector<std::string> args(all.size() > 1 ? all.begin() + 1 : all.end(), all.end());
  auto parsed = flags.Parse(args);
  if (parsed.outcome == FlagSet::Outcome::Help) {
    Usage(prog, flags);
    core::Exit(0);
  }
  if (parsed.outcome == FlagSet::Outcome::Error) {
    std::string line = parsed.error + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    Usage(prog, flags);
    core::Exit(2);
  }
  config::CmdDebug.store(debug);
  config::CmdCli.store(cli);
  config::CmdCliPort.store(cliport);
  config::CmdHelp.store(help);
  config::CmdUIPath.store(uipath);
  config::CmdVersion.store(version);

  // 4.
  if (version) {
    std::printf("%s\n", config::VERSION);
    core::Exit(0);
  }
  if (help) {
    Usage(prog, flags);
    core::Exit(0);
  }

  // 5. Data root, its folders, logging, templates.
  auto root = edition.isChat ? config::SetExactRootPath(home, edition.chatFolder) : config::SetRootPath(home);
  if (!root) core::ExitError(root.error());
  if (auto r = core::CreateRootFolder(); !r) core::ExitError(r.error());
  // One process per data root, in every mode: a second one ends here, before it touches anything.
  if (auto r = locations::LockDataRoot(config::ROOT_PATH.load()); !r) core::ExitError(r.error());
  if (auto r = logger::Init(config::ROOT_PATH.load(), debug, keyManager.load() ? STDERR_FILENO : STDOUT_FILENO); !r) core::ExitError(r.error());
  const auto& log = logger::L();
  log.Debug("Binary launched");
  if (auto r = core::UpdateAssets(); !r) core::ExitError(r.error());

  StartInfo info{all, flags.Args()};

  // 6. Command-line and key-manager mode: the back end on this thread.
  if (cli || keyManager.load()) {
    log.Debugf("CLI mode {}, isKeyManager {}", cli, keyManager.load());
    DoBack(info);
  }

  // 7. Window mode.
  std::string uiPath = exeDir + "/" + WebAppRelPath(edition);
  log.Debugf("WebServer Path {}", uiPath);
  // Every edition serves its page from loopback: the chat editions' index.html with its folder on
  // their own fixed port, so that the page has an origin of its own (a page loaded from a file has
  // the origin "null", which every local file and every sandboxed frame share).
  const int uiPort = UIPort(edition);
  const std::string served = edition.isChat ? exeDir : uiPath;
  ServeRules rules{edition.isChat, edition.isChat ? config::ROOT_PATH.load() : std::string()};
  if (auto problem = PageFolder(served, rules).IndexProblem()) {
    // The window opens all the same; it shows the server's 404.
    log.Errorf("{}", *problem);
    std::string line = *problem + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  log.Debugf("WebServer Port {}", uiPort);
  if (auto r = StartUIServer(served, uiPort, std::move(rules)); !r) {
    log.Errorf("Failed to listen {}: {}", uiPort, r.error().Message);
    core::ExitError(r.error());
  }
  uiPath.clear();
  log.Debugf("uipath {}", uiPath);
  std::thread([info] { DoBack(info); }).detach();
  ui::DoUI(uiPath, edition.windowKind, uiPort);
}

}  // namespace
}  // namespace zm::mainpkg

int main(int argc, char** argv) {
  zm::mainpkg::TuneAllocator();
  zm::mainpkg::Main(argc, argv);
}
