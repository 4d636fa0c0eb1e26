#include "x_keys.h"

#include "gtk_test_support.h"
// After every other header: X's define names that those use.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace vm::test {
namespace {

void x_key(GtkWidget* widget, guint key, bool down) {
  Display* display = GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(widget));
  XTestFakeKeyEvent(display, XKeysymToKeycode(display, key), down, CurrentTime);
  XFlush(display);
}

// The X focus to the window of `widget`, GTK's to `widget`.
void x_focus(GtkWidget* widget) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  Display* display = GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(widget));
  XSetInputFocus(display, GDK_WINDOW_XID(gtk_widget_get_window(top)), RevertToParent, CurrentTime);
  XSync(display, False);
  spin_until([&] { return gtk_window_has_toplevel_focus(GTK_WINDOW(top)) != FALSE; }, std::chrono::seconds(2));
  if (!gtk_widget_has_focus(widget)) gtk_widget_grab_focus(widget);
}

// The GTK loop turned until what the server sent is handed on.
void settle(std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  spin_until([&] { return std::chrono::steady_clock::now() >= until; });
}

}  // namespace

void x_tap(GtkWidget* widget, guint key, bool shift) {
  x_focus(widget);
  if (shift) x_key(widget, GDK_KEY_Shift_L, true);
  x_key(widget, key, true);
  x_key(widget, key, false);
  if (shift) x_key(widget, GDK_KEY_Shift_L, false);
  settle(std::chrono::milliseconds(80));
}

void x_hold(GtkWidget* widget, guint key, std::chrono::milliseconds held) {
  x_focus(widget);
  x_key(widget, key, true);
  auto until = std::chrono::steady_clock::now() + held;
  while (std::chrono::steady_clock::now() < until) {
    settle(std::chrono::milliseconds(40));
    x_key(widget, key, true);
  }
  x_key(widget, key, false);
  settle(std::chrono::milliseconds(80));
}

}  // namespace vm::test
