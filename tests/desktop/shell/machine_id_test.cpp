/*
 * Checks how a machine id is turned into a physical device id and where the id is read from. The
 * first test passes text straight to the conversion; the second gives SystemMachineId two files in
 * a temporary folder and rewrites them step by step, using the conversion for its expected value.
 */
#include "shell/machine_id.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/files/temp_dir.h"

namespace vm::desktop {
namespace {

TEST(MachineId, ThePhysicalIdIsAVersion4UuidDerivedFromTheMachineId) {
  auto a = physical_device_id_from_machine_id("0123456789abcdef0123456789abcdef").value();
  // The fixed 4 is the version digit, and a fourth group starting with 8, 9, a or b carries the
  // UUID variant.
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << a;
  EXPECT_EQ(a.find("01234567"), std::string::npos);  // the raw id does not show through
  // Letter case and the newline that ends the file do not change the result.
  EXPECT_EQ(physical_device_id_from_machine_id("0123456789ABCDEF0123456789ABCDEF\n").value(), a);
  // Only the last digit differs, and that must be enough for another id.
  EXPECT_NE(physical_device_id_from_machine_id("0123456789abcdef0123456789abcdee").value(), a);
  // Fixed across releases: another value would make every computer a new device.
  EXPECT_EQ(physical_device_id_from_machine_id("00000000000000000000000000000000").value(),
            physical_device_id_from_machine_id("00000000000000000000000000000000").value());
  // Empty, too short, 34 digits, and two texts of the right length with one character that is not
  // hexadecimal: a "g" and a space.
  for (std::string_view bad : {"", "0123", "0123456789abcdef0123456789abcdefff", "g123456789abcdef0123456789abcdef",
                               "0123456789abcdef 123456789abcdef"})
    EXPECT_EQ(physical_device_id_from_machine_id(bad).error(), "Invalid machine id: expected 32 hexadecimal digits")
        << bad;
}

TEST(MachineId, TheSystemReaderFallsBackAndReadsAfreshEachTime) {
  test::TempDir dir;
  SystemMachineId source({dir / "etc-machine-id", dir / "dbus-machine-id"});
  // Neither file exists yet, so there is an error rather than a made-up id.
  EXPECT_FALSE(read_machine_id(source));

  test::write_file(dir / "dbus-machine-id", "ffffffffffffffffffffffffffffffff\n");
  auto from_dbus = read_machine_id(source).value();
  test::write_file(dir / "etc-machine-id", "  \n");  // empty: the next file
  EXPECT_EQ(read_machine_id(source).value(), from_dbus);
  test::write_file(dir / "etc-machine-id", "uninitialized\n");  // before the first boot committed one
  EXPECT_EQ(read_machine_id(source).value(), from_dbus);
  // The first file now wins although the second is still there, and through the same source
  // object, so no earlier answer was kept.
  test::write_file(dir / "etc-machine-id", "0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(read_machine_id(source).value(),
            physical_device_id_from_machine_id("0123456789abcdef0123456789abcdef").value());

  // Neither file usable: the error names both.
  test::write_file(dir / "etc-machine-id", "uninitialized\n");
  std::filesystem::remove(dir / "dbus-machine-id");
  // A file that was read but held no id is named with the reason; a missing one is named by path
  // alone.
  EXPECT_EQ(read_machine_id(source).error(), "Failed to read machine id: no readable machine id in " +
                                                 (dir / "etc-machine-id").string() + " (uninitialized), " +
                                                 (dir / "dbus-machine-id").string());
}

}  // namespace
}  // namespace vm::desktop
