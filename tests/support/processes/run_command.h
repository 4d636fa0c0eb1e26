#pragma once
// Runs an outside program (a reference tool, a build tool) to its end, with no shell between:
// the arguments reach it exactly as given.
#include <string>
#include <vector>

namespace vm::test {

struct CommandResult {
  int status = -1;     // the exit status, or 128 + the signal that ended it
  std::string output;  // standard output and standard error, as they came
};

// `argv[0]` is the program's path. Standard input is empty.
CommandResult run_command(const std::vector<std::string>& argv);

}  // namespace vm::test
