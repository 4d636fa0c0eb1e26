#pragma once
// Where the program's updates come from, as the application handle carries it: the updater
// (updates/updater.h) is made from it when a command needs one.
#include <expected>
#include <filesystem>
#include <string>

#include "config/app_context.h"

namespace vm::desktop {

// What the program reaches its updates with.
struct UpdaterSetup {
  // The build's manifest address and key (updater_settings), or why there are none.
  std::expected<config::UpdaterSettings, std::string> settings =
      std::unexpected(std::string("Updates are not configured in this build"));
  std::string current_version;
  // The program file an install replaces; empty: the running program's file.
  std::filesystem::path program;
};

}  // namespace vm::desktop
