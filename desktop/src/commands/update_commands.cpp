/*
 * Answers the window's update check and carries out an install, both through an updater built
 * afresh for each call from the setup the shell holds. No result of a check is kept, so an install
 * can bring a newer version than the one the window last showed. Installing replaces the program
 * file, starts it and then ends this process, and a failure at one step keeps the later ones from
 * running.
 */
#include "commands/update_commands.h"

#include "shell/running_program.h"
#include "updates/updater.h"

namespace vm::desktop {
namespace {

// The updater's own text, as it is: neither logged nor reworded here.
CommandError updater_error(std::string text) { return CommandError::internal(std::move(text)); }

std::expected<Updater, CommandError> obtain_updater(const App& app) {
  const UpdaterSetup& setup = *app.shell.updater;
  // The setup holds either the settings or the reason there are none. The reason is copied, not
  // moved, because the next call has to report it again.
  if (!setup.settings) return std::unexpected(updater_error(setup.settings.error()));
  auto updater = Updater::create(*setup.settings, setup.current_version);
  if (!updater) return std::unexpected(updater_error(std::move(updater.error())));
  return std::move(*updater);
}

}  // namespace

CommandResult<std::optional<api::UpdateInfo>> check_for_updates(const App& app) {
  auto updater = obtain_updater(app);
  if (!updater) return std::unexpected(std::move(updater.error()));
  auto update = updater->check();
  if (!update) return std::unexpected(updater_error(std::move(update.error())));
  // Two layers: the outer one is a failed check, handled above, and the empty inner one means no
  // update, which is a success without a value.
  if (!*update) return std::nullopt;
  return api::UpdateInfo{
      .version = (*update)->version, .current_version = (*update)->current_version, .body = (*update)->notes};
}

CommandResult<void> install_update(const App& app) {
  auto updater = obtain_updater(app);
  if (!updater) return std::unexpected(std::move(updater.error()));
  auto update = updater->check();
  if (!update) return std::unexpected(updater_error(std::move(update.error())));
  if (!*update) return {};
  // A path in the setup wins over the running program's own; whichever is chosen is both the file
  // replaced and the file started.
  auto program = app.shell.updater->program.empty()
                     ? running_program_path()
                     : std::expected<std::filesystem::path, std::string>(app.shell.updater->program);
  if (!program) return std::unexpected(updater_error("Cannot install the update: " + program.error()));
  if (auto installed = updater->install(**update, *program); !installed)
    return std::unexpected(updater_error(std::move(installed.error())));
  // The file is already replaced here, so a failed start leaves the old process running and the
  // message asks for a restart by hand.
  if (auto started = app.shell.launcher->start_detached(*program); !started)
    return std::unexpected(updater_error("The update is installed, but the new program did not start (" +
                                         started.error() + "); start it again yourself"));
  // Exits only after the new process has started, otherwise the user would be left with no program
  // running.
  app.shell.lifecycle->exit(0);
  return {};
}

void register_update_commands(CommandTable& table) {
  table.add("check_for_updates", check_for_updates);
  table.add("install_update", install_update);
}

}  // namespace vm::desktop
