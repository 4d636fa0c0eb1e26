/*
 * Starts a program through posix_spawn in a new session with a fresh signal state, and reports
 * only whether the spawn succeeded.
 */
#include "shell/program_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <string>

extern char** environ;

namespace vm::desktop {

std::expected<void, std::string> SessionProgramLauncher::start_detached(const std::filesystem::path& program) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The program's ignored SIGPIPE and its blocked signals are not the new program's.
  sigset_t none, reset;
  sigemptyset(&none);
  sigemptyset(&reset);
  // Exec resets handlers by itself, but an ignored signal stays ignored across it, so these are
  // set back to their default explicitly.
  for (int sig : {SIGPIPE, SIGXFSZ, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD}) sigaddset(&reset, sig);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &reset);
  // The mask and the default set above take effect only through their flags here.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return std::unexpected("cannot start " + path + ": " + std::strerror(rc));
  return {};
}

}  // namespace vm::desktop
