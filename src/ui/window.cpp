#include <atomic>
#include <cstdlib>
#include <string>

#include "config/config.hpp"
#include "config/plain_error.hpp"
#include "core/core.hpp"
#include "dlgs/dlgs.hpp"
#include "logger/logger.hpp"
#include "ui/ui.hpp"

#ifdef ZM_HAVE_WEBKIT
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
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

struct Size {
  int width;
  int height;
};

// Runs on the main thread, where the window lives.
gboolean ApplyResize(gpointer data) {
  auto* s = static_cast<Size*>(data);
  if (void* win = w.load()) gtk_window_resize(GTK_WINDOW(win), s->width, s->height);
  return G_SOURCE_REMOVE;
}

void FreeSize(gpointer data) { delete static_cast<Size*>(data); }

}  // namespace

void Resize(int width, int height) {
  if (!HasWindow()) return;
  if (width <= 0) width = mWd;
  if (height <= 0) height = mHd;
  const auto& log = logger::L();
  log.Debugf("Resize window to {}x{}", width, height);
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, ApplyResize, new Size{width, height}, FreeSize);
  log.Debugf("Resize to {}x{} handed to the window", width, height);
}

void DoUI(const std::string& path, int windowKind, int uiPort) {
  const auto& log = logger::L();
  log.Debug("UI launched");
  // Number and date formats stay those of the C locale: log times, amounts and number parsing
  // must not follow the user's locale.
  gtk_disable_setlocale();
  if (auto d = dlgs::CheckDisplay(); !d) {
    log.Errorf("Failed to open the window: {}", d.error().Message);
    core::ExitError(config::PlainError("Failed to open the window: " + d.error().Message + kNoWindowHint));
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* disp = std::getenv("DISPLAY");
    std::string why = fmt::format("cannot open display {}", disp != nullptr ? disp : "");
    log.Errorf("Failed to open the window: {}", why);
    core::ExitError(config::PlainError("Failed to open the window: " + why + kNoWindowHint));
  }

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), kInitialWidth, kInitialHeight);
  GtkWidget* view = webkit_web_view_new();
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), TRUE);
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(win);
  w.store(win);
  log.Debug("UI Webview created");

  const Appearance a = AppearanceFor(config::IS_CHAT.load(), config::IS_SPECTREL_CHAT.load(), windowKind);
  gtk_window_set_title(GTK_WINDOW(win), a.title.c_str());
  // The icon is named by file; a missing file leaves the window without one.
  GError* err = nullptr;
  if (!gtk_window_set_icon_from_file(GTK_WINDOW(win), a.icon.c_str(), &err)) g_clear_error(&err);
  gtk_window_resize(GTK_WINDOW(win), a.width, a.height);
  log.Debug("UI Ready to Navigate");

  const std::string address = PageAddress(path, uiPort, config::IS_CHAT.load(), config::COIN_ID.load());
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), address.c_str());
  core::SetUIHandle(win);
  log.Debug("UI Navigated");

  gtk_main();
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
