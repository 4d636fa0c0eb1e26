#pragma once
// The default window icon: the pixels of icons/32x32.png as 8-bit RGBA rows, decoded when the
// program is built and borrowed from its constant data. The window and the tray show it.
#include <cstdint>
#include <span>

namespace vm::desktop::config {

struct WindowIcon {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes
};

WindowIcon default_window_icon();

}  // namespace vm::desktop::config
