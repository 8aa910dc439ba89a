// The GTK and WebKit half of the native window, built as a module of its own and loaded by the
// window component only when the wallet opens its window: a wallet run with -cli never maps
// WebKitGTK and the libraries it pulls in. Every function runs on the main thread except
// zm_window_resize, which hands the size to it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "ui/gtk/window_gtk.h"

namespace {

struct Size {
  void* win;
  int width;
  int height;
};

gboolean ApplyResize(gpointer data) {
  auto* s = static_cast<Size*>(data);
  gtk_window_resize(GTK_WINDOW(s->win), s->width, s->height);
  return G_SOURCE_REMOVE;
}

void FreeSize(gpointer data) { delete static_cast<Size*>(data); }

GtkWidget* view = nullptr;

}  // namespace

extern "C" {

int zm_window_init(void) {
  // Number and date formats stay those of the C locale: log times, amounts and number parsing
  // must not follow the user's locale.
  gtk_disable_setlocale();
  return gtk_init_check(nullptr, nullptr) ? 1 : 0;
}

void* zm_window_create(int width, int height) {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), width, height);
  view = webkit_web_view_new();
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), TRUE);
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(win);
  return win;
}

void zm_window_appearance(void* win, const char* title, const char* icon, int width, int height) {
  gtk_window_set_title(GTK_WINDOW(win), title);
  // The icon is named by file; a missing file leaves the window without one.
  GError* err = nullptr;
  if (!gtk_window_set_icon_from_file(GTK_WINDOW(win), icon, &err)) g_clear_error(&err);
  gtk_window_resize(GTK_WINDOW(win), width, height);
}

void zm_window_load(const char* address) { webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), address); }

void zm_window_run(void) { gtk_main(); }

void zm_window_resize(void* win, int width, int height) {
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, ApplyResize, new Size{win, width, height}, FreeSize);
}

}  // extern "C"
