#pragma once
// The session as the window finds it when its page loads: what "get_session_state" answers
// (signed in or not, the key unlocked for the window or not, the window's jobs under way),
// so that a reload, or the load after the page's process ended, costs the person nothing.
// And the window's own Lock ("lock_window"): the key stays for the jobs and the scheduler,
// but nothing the window asks for uses it again until the next unlock.
#include "api_types/session.h"
#include "commands/command_table.h"

namespace vm::desktop {

CommandResult<api::SessionState> get_session_state(const App& app);
CommandResult<void> lock_window(const App& app);

// A page loaded after the first: the session stays as it is, and the page asks for it.
void note_page_replaced(const App& app);

void register_session_commands(CommandTable& table);

}  // namespace vm::desktop
