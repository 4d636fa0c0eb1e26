#pragma once
// Everything a command or a tray action is handed: the application handle (the shell's
// facilities) and the two shared states. A copy shares all of it.
#include "models/app_state.h"
#include "models/tray_state.h"
#include "shell/shell.h"

namespace vm::desktop {

struct App {
  Shell shell;
  AppState state;
  TrayState tray;
};

}  // namespace vm::desktop
