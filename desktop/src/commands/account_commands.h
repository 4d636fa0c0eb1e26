#pragma once
// The window's commands of account, encryption, devices, policies and biometric unlock.
//
// This file: creating an account, signing in and out, e-mail verification and policies.
// A sign-in as anyone (login, and signup_and_login when it signs in) and sign_out leave
// nothing of the session before: its jobs are stopped and have ended at the service, then
// the key cell, the device id and the user id are emptied and the automatic-backup loop is
// stopped. The sign-in reply carries no tokens; they stay in the service clients. A sign-in
// ends, as failed, the restores of the account that a killed program left open.
#include "commands/command_table.h"

namespace vm::desktop {

void register_account_commands(CommandTable& table);

// Empties the key cell, the device id and the user id and stops the automatic-backup loop
// (waiting for a cycle in progress). Holds no lock of the state while it waits.
void forget_account(const App& app);

// Stops the session's jobs (the window's, the tray's and the scheduler's cycle) and waits
// until each has ended and recorded its end at the service, with the tokens still there.
void end_session_jobs(const App& app);

// The session as sign_out leaves it: its jobs ended first, then the tokens and the account.
void end_session(const App& app);

// For the service client, when the service refuses to renew the session: the session is
// ended on the command pool (its jobs end at the service while the access token still
// works) and the window hears "session-ended".
void end_session_refused_by_service(const App& app);

}  // namespace vm::desktop
