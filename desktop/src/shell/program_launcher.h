#pragma once
// Starts a program on its own, with no arguments: after an update the program starts its
// replaced file this way and then ends.
#include <expected>
#include <filesystem>
#include <string>

namespace vm::desktop {

class ProgramLauncher {
 public:
  virtual ~ProgramLauncher() = default;
  // Returns once the program has been started; the error text when it could not be.
  virtual std::expected<void, std::string> start_detached(const std::filesystem::path& program) = 0;
};

// A new process in a session of its own, with this process's environment, its standard
// input from /dev/null; it outlives this process and is never waited for.
class SessionProgramLauncher final : public ProgramLauncher {
 public:
  std::expected<void, std::string> start_detached(const std::filesystem::path& program) override;
};

}  // namespace vm::desktop
