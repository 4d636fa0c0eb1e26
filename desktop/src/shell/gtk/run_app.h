#pragma once
// The desktop program's start-up: checks API_BASE_URL, sets up logging, builds the
// application context on a thread with an 8 MiB stack, opens the window and the tray,
// runs the set-up step and then the GTK loop. Any start-up failure: one line on standard
// error and exit code 101. The tray's "Quit" ends the program with 0.
namespace vm::desktop {

[[noreturn]] void run_app();

}  // namespace vm::desktop
