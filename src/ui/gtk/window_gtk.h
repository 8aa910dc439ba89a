// The entry points of the window module (libzm_window.so), looked up by name when it is loaded.
#pragma once

extern "C" {
// Initialises GTK in the C locale; 0 when no display can be opened.
int zm_window_init(void);
// Creates the window holding one web view and shows it; returns the window.
void* zm_window_create(int width, int height);
// Sets the window's title, icon file and size.
void zm_window_appearance(void* win, const char* title, const char* icon, int width, int height);
// Opens the address in the web view.
void zm_window_load(const char* address);
// Runs the event loop until the window is closed.
void zm_window_run(void);
// Resizes the window on the main thread; callable from any thread.
void zm_window_resize(void* win, int width, int height);
}
