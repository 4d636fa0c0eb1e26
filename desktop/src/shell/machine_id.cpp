/*
 * Turns the system's machine id into a stable device id in UUID form. read_machine_id takes the
 * text from its source and passes it to the derivation, which checks it, so a source may return
 * any text. The same machine id gives the same result at each call, since nothing random or stored
 * goes in.
 */
#include "shell/machine_id.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <sstream>

#include "api_types/hex.h"
#include "api_types/uuid.h"
#include "domain/hash.h"
#include "domain/secret.h"

namespace vm::desktop {
namespace {

// Fixed for the program: changing it gives every computer a new device at the service.
constexpr std::array<std::uint8_t, 16> kApplicationId = {0x5d, 0x2b, 0x8e, 0x41, 0xc7, 0x09, 0x4f, 0x63,
                                                         0xa1, 0x3e, 0x76, 0xd8, 0x92, 0x1c, 0xb5, 0x0f};

std::string_view trim_whitespace(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// The first file with a usable value wins. The others are collected with their reason, so a
// failure can end in "/etc/machine-id (empty), /var/lib/dbus/machine-id", where the bare path
// could not be opened.
std::expected<std::string, std::string> SystemMachineId::read_raw() const {
  std::string tried;
  for (const auto& file : files_) {
    std::ifstream in(file);
    if (!in) {
      tried += (tried.empty() ? "" : ", ") + file.string();
      continue;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string value(trim_whitespace(text.str()));
    // systemd writes "uninitialized" until the first boot has committed an id.
    if (!value.empty() && value != "uninitialized") return value;
    tried += (tried.empty() ? "" : ", ") + file.string() + (value.empty() ? " (empty)" : " (uninitialized)");
  }
  return std::unexpected("Failed to read machine id: no readable machine id in " + tried);
}

std::expected<std::string, std::string> physical_device_id_from_machine_id(std::string_view raw) {
  raw = trim_whitespace(raw);
  if (raw.size() != 32) return std::unexpected(std::string("Invalid machine id: expected 32 hexadecimal digits"));
  SecretBytes key(16);
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_value(raw[2 * i]);
    int lo = hex_value(raw[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(std::string("Invalid machine id: expected 32 hexadecimal digits"));
    // Two digits make one byte: "a3" gives 10 and 3, so 0xa3.
    key.data()[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  Digest mac = hmac_sha256(key.span(), kApplicationId);
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 16; ++i) bytes[i] = mac[i];
  // Sets the UUID's version to 4 in the high half of byte 6 (0xab becomes 0x4b) and, below, the
  // variant in the top two bits of byte 8 (0xff becomes 0xbf).
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return Uuid(bytes).to_string();
}

std::expected<std::string, std::string> read_machine_id(const MachineIdSource& source) {
  auto raw = source.read_raw();
  if (!raw) return std::unexpected(std::move(raw.error()));
  return physical_device_id_from_machine_id(*raw);
}

}  // namespace vm::desktop
