// The native window of window mode: a GTK window holding a WebKit web view that shows the web
// application, with the edition's title, icon and size; its event loop owns the main thread until
// the user closes it, which ends the process. The API resizes it through Resize.
#pragma once

#include <cstdint>
#include <string>

namespace zm::ui {

// The default width and height of the desktop and stable-token windows.
inline constexpr int mWd = 978;
inline constexpr int mHd = 1068;

// The size the window is created at, before the edition's own.
inline constexpr int kInitialWidth = 1024;
inline constexpr int kInitialHeight = 798;

struct Appearance {
  std::string title;
  std::string icon;  // file name
  int width = 0;
  int height = 0;
};

// Chosen by the chat flags first, then by the window kind (1 desktop, 2 stable token, else 0).
Appearance AppearanceFor(bool isChat, bool isSpectrelChat, int windowKind);

// The page the window opens: with a UI port, "http://localhost:<port>/index.html", followed by
// "?coin_id=<coin id>" in the editions without chat; without one, "file://" and the path.
std::string PageAddress(const std::string& path, int uiPort, bool isChat, uint16_t coinId);

// Creates the window, opens the page and runs the event loop on the calling (main) thread; when
// the window closes, logs "Window closed" and ends the process with status 0. Without a display
// to open, ends the process with a one-line error and status 1.
[[noreturn]] void DoUI(const std::string& path, int windowKind, int uiPort);

// Hands a new size to the window's thread and returns at once; a width or height of 0 or less
// takes its default (978 or 1068). Without a window it does nothing.
void Resize(int width, int height);

// Whether a window exists (Resize has something to act on).
bool HasWindow();

}  // namespace zm::ui
