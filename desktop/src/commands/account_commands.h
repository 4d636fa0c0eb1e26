#pragma once
// The window's commands of account, encryption, devices, policies and biometric unlock.
//
// This file: creating an account, signing in and out, e-mail verification and policies.
// A sign-in as anyone (login, and signup_and_login when it signs in) and sign_out leave
// nothing of the account before: the key cell, the device id and the user id are emptied
// and the automatic-backup loop is stopped. The sign-in reply carries no tokens; they stay
// in the service clients.
#include "commands/command_table.h"

namespace vm::desktop {

void register_account_commands(CommandTable& table);

// Empties the key cell, the device id and the user id and stops the automatic-backup loop
// (waiting for a cycle in progress). Holds no lock of the state while it waits.
void forget_account(const App& app);

// What sign_out leaves, for a page loaded after the first (which shows the sign-in and
// knows nothing of the session before it): the tokens, the key cell, the device id and the
// user id are emptied before this returns, and the tray's configurations; the
// automatic-backup loop is taken out and stopped, and the tray's menu rebuilt, on the command
// pool. Called on the window's thread, so it waits for nothing.
void sign_out_for_new_page(const App& app);

}  // namespace vm::desktop
