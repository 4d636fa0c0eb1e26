#pragma once
// Reading an autostart entry as session managers do.
#include <string_view>

namespace vm::desktop {

// Whether the entry's main group ("[Desktop Entry]") leaves it switched on: neither
// "Hidden=true" nor "X-GNOME-Autostart-enabled=false" in it.
bool autostart_entry_switched_on(std::string_view text);

}  // namespace vm::desktop
