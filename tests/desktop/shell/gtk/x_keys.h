#pragma once
// Keys as the X server delivers them, not as GTK events made in the test: XTest presses a
// key of the server's keyboard, and the server sends the window that has the X focus (the
// one of `widget`) its events, with the keysyms of its keymap (Shift+Tab arrives as
// ISO_Left_Tab). A key pressed again before its release is an auto-repeat, as a key held
// down makes it. Keys are named by GDK's key values, which are X keysyms.
//
// Apart from the other helpers: X's headers define names (Status, None, Success, ...) that
// other headers use, so only x_keys.cpp includes them.
#include <gtk/gtk.h>

#include <chrono>

namespace vm::test {

// A key pressed and let go, with Shift held when `shift`.
void x_tap(GtkWidget* widget, guint key, bool shift = false);
// A key held down for `held`, repeating 25 times a second as the auto-repeat does, then let go.
void x_hold(GtkWidget* widget, guint key, std::chrono::milliseconds held);

}  // namespace vm::test
