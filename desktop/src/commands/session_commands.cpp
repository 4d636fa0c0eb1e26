/*
 * Builds a snapshot of the session from the account, key and job cells, and locks the keys for the
 * window on request. The account is read once, so name, e-mail and user id in one answer belong
 * together.
 */
#include "commands/session_commands.h"

#include "log/log.h"

namespace vm::desktop {
namespace {

constexpr std::string_view kSessionCommandsLog = "desktop_lib::commands";

}  // namespace

CommandResult<api::SessionState> get_session_state(const App& app) {
  api::SessionState state;
  auto account = app.state.account->get();
  // An account alone does not count as signed in: the connection must also hold tokens.
  state.signed_in = account.has_value() && !app.state.services->user_api.connection().tokens()->empty();
  // When signed out, the other fields keep their defaults; neither the key state nor a running job
  // is looked up.
  if (!state.signed_in) return state;
  state.user_id = account->user_id;
  state.name = account->name;
  state.email = account->email;
  state.encryption_setup_required = account->encryption_setup_required;
  state.unlocked = app.state.keys->unlocked();
  state.backup = app.state.jobs->running_backup();
  state.restore = app.state.jobs->running_restore();
  return state;
}

CommandResult<void> lock_window(const App& app) {
  app.state.keys->lock_for_window();
  log::info(kSessionCommandsLog, "Window locked");
  return {};
}

void note_page_replaced(const App& app) {
  log::info(kSessionCommandsLog, "The page was loaded again; the session stays as it was",
            {{"signed_in", app.state.account->get() ? "true" : "false"}});
}

void register_session_commands(CommandTable& table) {
  table.add("get_session_state", get_session_state);
  table.add("lock_window", lock_window);
}

}  // namespace vm::desktop
