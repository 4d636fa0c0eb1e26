#pragma once
// What the tray shows: its icon (set once at set-up), the window's configuration entries and
// the status line. Copies share the cells.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api_types/tray.h"
#include "models/cell.h"
#include "shell/tray.h"

namespace vm::desktop {

struct TrayState {
  std::shared_ptr<Cell<std::shared_ptr<TrayIcon>>> tray = std::make_shared<Cell<std::shared_ptr<TrayIcon>>>();
  std::shared_ptr<Cell<std::vector<api::TrayConfigItem>>> configs =
      std::make_shared<Cell<std::vector<api::TrayConfigItem>>>();
  std::shared_ptr<Cell<std::optional<std::string>>> status = std::make_shared<Cell<std::optional<std::string>>>();
  // Held by a rebuild from reading the cells to setting the menu, so the menu set last is
  // built from the latest values.
  std::shared_ptr<std::mutex> rebuild = std::make_shared<std::mutex>();
};

}  // namespace vm::desktop
