/*
 * Reads a desktop entry line by line, remembering only whether the current group is the main one;
 * the answer starts as on, so an empty text counts as switched on.
 */
#include "shell/autostart_entry.h"

#include <sstream>
#include <string>

namespace vm::desktop {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool autostart_entry_switched_on(std::string_view text) {
  bool in_main_group = false;
  bool on = true;
  std::istringstream lines{std::string(text)};
  for (std::string raw; std::getline(lines, raw);) {
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    // Nothing sets on back to true, so one match decides whatever follows. The comparison is
    // exact: "Hidden = true" switches off after trimming, "Hidden=True" does not.
    if (key == "Hidden" && value == "true") on = false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") on = false;
  }
  return on;
}

}  // namespace vm::desktop
