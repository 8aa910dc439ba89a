/*
 * Loads the window module at run time, drives it through function pointers and keeps the handle of
 * the one window. DoUI goes through a fixed order: check the display, load the module, initialise
 * it, create and style the window, open the page, then block in the event loop until the process
 * ends. Resize shares the handle and the pointers with it and may run on another thread. A build
 * without ZM_HAVE_WEBKIT keeps the handle null, and DoUI there only reports an error.
 */
#include <atomic>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

#include "config/config.hpp"
#include "config/plain_error.hpp"
#include "core/core.hpp"
#include "dlgs/dlgs.hpp"
#include "logger/logger.hpp"
#include "ui/ui.hpp"

#ifdef ZM_HAVE_WEBKIT
#include <dlfcn.h>
#include <unistd.h>

#include "ui/gtk/window_gtk.h"
#endif

namespace zm::ui {

namespace {

// The one window, set on the main thread once it exists; read by Resize from handler tasks.
std::atomic<void*> w{nullptr};

constexpr const char* kNoWindowHint = "; start the wallet with -cli to run without a window";

}  // namespace

bool HasWindow() { return w.load() != nullptr; }

#ifdef ZM_HAVE_WEBKIT

namespace {

// The window module's entry points, once it is loaded.
struct Module {
  decltype(&zm_window_init) init = nullptr;
  decltype(&zm_window_create) create = nullptr;
  decltype(&zm_window_appearance) appearance = nullptr;
  decltype(&zm_window_load) load = nullptr;
  decltype(&zm_window_run) run = nullptr;
  decltype(&zm_window_resize) resize = nullptr;
};

Module mod;  // set on the main thread before the window exists

// The module lies beside the executable, or else in the folder the build put it in (a copy of the
// executable under an edition's name elsewhere still finds it); only those two files are tried,
// never one found by a search.
Result<> LoadModule() {
  constexpr const char* kName = "libzm_window.so";
  std::vector<std::string> paths;
  char exe[4096];
  // readlink writes no terminating zero, so the string is built from the returned length. Cutting
  // after the last slash keeps the folder: "/opt/a/wallet" gives "/opt/a/libzm_window.so".
  if (ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1); n > 0) {
    std::string p(exe, static_cast<size_t>(n));
    paths.push_back(p.substr(0, p.rfind('/') + 1) + kName);
  }
  paths.push_back(std::string(ZM_WINDOW_MODULE_DIR) + "/" + kName);
  void* h = nullptr;
  std::string path, why;
  for (const auto& p : paths) {
    // An absent file leaves why empty, so the message below can tell "not there" from "there but
    // not loadable". When both files exist and fail, the second one's reason is reported.
    if (::access(p.c_str(), F_OK) != 0) continue;
    path = p;
    // RTLD_NOW resolves the module's functions here, so an unresolved one becomes a load error
    // that can be reported, not a failure in a later call. The handle is never closed, which keeps
    // the pointers taken from it valid.
    h = ::dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h != nullptr) break;
    const char* e = ::dlerror();
    why = e != nullptr ? e : p;
  }
  if (h == nullptr) {
    if (why.empty()) why = std::string(kName) + " is not beside the wallet";
    return Fail(4100, "cannot load the window module: " + why);
  }
  // The cast takes its type from the member, which follows the declaration in window_gtk.h. dlsym
  // matches the name only, so module and header must agree on the signatures.
  auto sym = [&](auto& f, const char* name) {
    f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(::dlsym(h, name));
    return f != nullptr;
  };
  if (!sym(mod.init, "zm_window_init") || !sym(mod.create, "zm_window_create") ||
      !sym(mod.appearance, "zm_window_appearance") || !sym(mod.load, "zm_window_load") ||
      !sym(mod.run, "zm_window_run") || !sym(mod.resize, "zm_window_resize"))
    return Fail(4100, "the window module " + path + " lacks an entry point");
  return {};
}

}  // namespace

void Resize(int width, int height) {
  // Loaded once, so the null test and the call below use the same value.
  void* win = w.load();
  if (win == nullptr) return;
  if (width <= 0) width = mWd;
  if (height <= 0) height = mHd;
  const auto& log = logger::L();
  log.Debugf("Resize window to {}x{}", width, height);
  mod.resize(win, width, height);
  log.Debugf("Resize to {}x{} handed to the window", width, height);
}

void DoUI(const std::string& path, int windowKind, int uiPort) {
  const auto& log = logger::L();
  log.Debug("UI launched");
  if (auto d = dlgs::CheckDisplay(); !d) {
    log.Errorf("Failed to open the window: {}", d.error().Message);
    core::ExitError(config::PlainError("Failed to open the window: " + d.error().Message + kNoWindowHint));
  }
  if (auto m = LoadModule(); !m) {
    log.Errorf("Failed to open the window: {}", m.error().Message);
    core::ExitError(config::PlainError("Failed to open the window: " + m.error().Message + kNoWindowHint));
  }
  if (mod.init() == 0) {
    const char* disp = std::getenv("DISPLAY");
    std::string why = fmt::format("cannot open display {}", disp != nullptr ? disp : "");
    log.Errorf("Failed to open the window: {}", why);
    core::ExitError(config::PlainError("Failed to open the window: " + why + kNoWindowHint));
  }

  void* win = mod.create(kInitialWidth, kInitialHeight);
  // Stored only after LoadModule has filled mod: from here on Resize, on any thread, may call
  // mod.resize.
  w.store(win);
  log.Debug("UI Webview created");

  const Appearance a = AppearanceFor(config::IS_CHAT.load(), config::IS_SPECTREL_CHAT.load(), windowKind);
  mod.appearance(win, a.title.c_str(), a.icon.c_str(), a.width, a.height);
  log.Debug("UI Ready to Navigate");

  const std::string address = PageAddress(path, uiPort, config::IS_CHAT.load(), config::COIN_ID.load());
  mod.load(address.c_str());
  // Comes before run, which does not return while the window is open.
  core::SetUIHandle(win);
  log.Debug("UI Navigated");

  mod.run();
  log.Debug("Window closed");
  core::Exit(0);
}

#else  // a build without WebKitGTK

void Resize(int, int) {}

void DoUI(const std::string&, int, int) {
  logger::L().Debug("UI launched");
  logger::L().Errorf("This build has no window");
  core::ExitError(config::PlainError(std::string("This build has no window") + kNoWindowHint));
}

#endif

}  // namespace zm::ui
