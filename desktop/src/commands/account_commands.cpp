/*
 * Signs accounts up, in and out and handles e-mail verification and policies, keeping the app's
 * shared state in step with whoever holds the session. The handlers in the unnamed namespace are
 * reached through the command table; the functions after it take a session apart and serve other
 * callers too. A change of session runs in a fixed order: jobs end while their tokens still work,
 * then the account's cells are emptied, and the new account is written last. A refused renewal
 * takes the same way out as a sign-out, but on the command pool.
 */
#include "commands/account_commands.h"

#include "api_types/auth.h"
#include "api_types/policy.h"
#include "api_types/session.h"
#include "applications/user/account_services.h"
#include "commands/jobs/restore_ledger.h"
#include "commands/jobs/scheduler_control.h"
#include "log/log.h"
#include "models/tray_menu.h"

namespace vm::desktop {
namespace {

constexpr std::string_view kAccountCommandsLog = "desktop_lib::commands";

// What the verification spans show of a request: the address, never the code.
std::string email_only(std::string_view record, const std::string& email) {
  return std::string(record) + " { email: " + json::to_json(email) + " }";
}

// Fills the user id and account cells from one reply, so both name the same user. The device id
// and the keys are not set here; after forget_account they stay empty until something else fills
// them. Call it after forget_account, never before, because that empties the same cells.
void keep_account(const App& app, const api::LoginResponse& signed_in) {
  app.state.user_id->set(signed_in.user_id);
  app.state.account->set(Account{.user_id = signed_in.user_id,
                                 .name = signed_in.name,
                                 .email = signed_in.email,
                                 .encryption_setup_required = signed_in.encryption_setup_required});
}

void empty_account_cells(const App& app) {
  app.state.keys->clear();
  app.state.device_id->set(std::nullopt);
  app.state.user_id->set(std::nullopt);
  app.state.account->set(std::nullopt);
}

CommandResult<api::UserCreateResponse> create_user(const App& app, api::UserCreateRequest request) {
  log::Span span("create_user", {{"email", request.email}});
  log::info(kAccountCommandsLog, "Received create_user command for email: " + request.email);
  auto created = create_user_account(app.state.services->user_api, request);
  // Failures of the application functions are mapped by command_error_from_core, those of direct
  // service client calls by command_error_from_api; the error type decides which one fits.
  if (!created) return std::unexpected(command_error_from_core(created.error()));
  return std::move(*created);
}

CommandResult<api::SignupAndLoginResponse> signup_and_login(const App& app, api::SignupAndLoginRequest request) {
  log::Span span("signup_and_login", {{"email", request.email}});
  log::info(kAccountCommandsLog, "Signup+login for email: " + request.email);
  // The old session's jobs have to end before login_user below puts other tokens into the service
  // client, since they record their end with the tokens they ran under.
  end_session_jobs(app);
  const auto& users = app.state.services->user_api;
  // The fields are copied rather than moved, because the address and the password are needed again
  // for the login below.
  auto created =
      create_user_account(users, {.name = request.name, .email = request.email, .password = request.password});
  if (!created) return std::unexpected(command_error_from_core(created.error()));
  api::SignupAndLoginResponse reply{.user_id = created->id, .email_verified = created->email_verified};
  // An unverified address is a success without a sign-in: the reply carries email_verified false,
  // no login is tried and the account cells are left as they were.
  if (!created->email_verified) return reply;

  auto signed_in = login_user(users, {.email = request.email, .password = request.password});
  if (!signed_in) return std::unexpected(command_error_from_core(signed_in.error()));
  // The service client now holds the new account's tokens: nothing of the previous one may
  // stay beside them.
  forget_account(app);
  // Has to follow forget_account, which would otherwise empty the cells just written.
  keep_account(app, *signed_in);
  return reply;
}

CommandResult<api::LoginResponse> login(const App& app, api::LoginRequest request) {
  log::Span span("login", {{"email", request.email}});
  log::info(kAccountCommandsLog, "Login attempt for email: " + request.email);
  // Before the service is asked: even a failed attempt leaves the encryption locked.
  app.state.keys->lock_for_window();
  // Runs while the previous tokens are still in the client, so that the stopped jobs can report
  // their end.
  end_session_jobs(app);
  forget_account(app);
  // The cells are empty by now, so a refused login returns with no account in the state instead of
  // the previous one.
  auto signed_in = login_user(app.state.services->user_api, request);
  if (!signed_in) return std::unexpected(command_error_from_core(signed_in.error()));
  keep_account(app, *signed_in);
  // Needs the user id from the reply, so it can run only after a successful login.
  end_interrupted_restores(app, signed_in->user_id);
  // The tokens stay in the service clients; the window never holds them.
  signed_in->access_token = SecretText();
  // Both tokens are overwritten before the reply is moved out; a token field added to the reply
  // later needs the same treatment here.
  signed_in->refresh_token = SecretText();
  return std::move(*signed_in);
}

CommandResult<void> sign_out(const App& app) {
  log::Span span("sign_out");
  // Blocks until the session's jobs have ended. It reports no failure, so the command succeeds
  // whenever it returns.
  end_session(app);
  log::info(kAccountCommandsLog, "Signed out");
  return {};
}

CommandResult<api::VerifyEmailResponse> verify_email(const App& app, api::VerifyEmailRequest request) {
  log::Span span("verify_email", {{"request", email_only("VerifyEmailRequest", request.email)}});
  log::info(kAccountCommandsLog, "Verifying email: " + request.email);
  auto verified = app.state.services->user_api.verify_email(request);
  if (!verified) return std::unexpected(command_error_from_api(verified.error()));
  return std::move(*verified);
}

CommandResult<api::ResendVerificationResponse> resend_verification(const App& app,
                                                                   api::ResendVerificationRequest request) {
  log::Span span("resend_verification", {{"request", email_only("ResendVerificationRequest", request.email)}});
  log::info(kAccountCommandsLog, "Resending verification to: " + request.email);
  auto sent = app.state.services->user_api.resend_verification(request);
  if (!sent) return std::unexpected(command_error_from_api(sent.error()));
  return std::move(*sent);
}

CommandResult<api::GetPendingPoliciesResponse> get_pending_policies(const App& app) {
  auto pending = app.state.services->policy_api.pending();
  if (!pending) return std::unexpected(command_error_from_api(pending.error()));
  return std::move(*pending);
}

CommandResult<api::AcceptPolicyResponse> accept_policy(const App& app, api::AcceptPolicyRequest request) {
  auto accepted = app.state.services->policy_api.accept(request);
  if (!accepted) return std::unexpected(command_error_from_api(accepted.error()));
  return std::move(*accepted);
}

CommandResult<api::SkipPolicyResponse> skip_policy(const App& app, api::SkipPolicyRequest request) {
  auto skipped = app.state.services->policy_api.skip(request);
  if (!skipped) return std::unexpected(command_error_from_api(skipped.error()));
  return std::move(*skipped);
}

}  // namespace

// Empties the cells first and only then waits for the scheduler, so during that wait the state
// already shows no account. It does not touch the tokens: end_session clears them itself, and the
// sign-in paths have them replaced by login_user.
void forget_account(const App& app) {
  empty_account_cells(app);
  stop_auto_backup_scheduler(app);
  // The tray must not go on showing the account's configurations and its last backup to
  // whoever signs in next.
  app.tray.configs->set({});
  // Both tray cells are emptied before the rebuild below. A failed rebuild is only logged, because
  // the account is already gone from the state and the caller gets no result.
  app.tray.status->set(std::nullopt);
  if (auto rebuilt = rebuild_tray_menu(app); !rebuilt)
    log::error(kAccountCommandsLog, "Failed to clear the tray after sign-out: " + rebuilt.error().message());
}

// Asks every job to stop before it waits for any. Without stop_all first, stopping the scheduler
// would wait for a running cycle to finish its work instead of breaking it off.
void end_session_jobs(const App& app) {
  app.state.jobs->stop_all();
  // A cycle under way ends with its stopped job.
  stop_auto_backup_scheduler(app);
  // Stopping is only a request; callers go on to replace or clear the tokens, so they must not get
  // control back before the jobs have ended.
  app.state.jobs->wait_ended();
}

void end_session(const App& app) {
  // The window can use the key no more while the jobs end.
  app.state.keys->lock_for_window();
  // Before the tokens are cleared on the next line: a job that ends after that could no longer
  // record its end at the service.
  end_session_jobs(app);
  app.state.services->user_api.connection().tokens()->clear();
  forget_account(app);
}

void end_session_refused_by_service(const App& app) {
  // The closure holds its own copy of app because it runs after this call has returned. Ending a
  // session waits for its jobs, and on the pool that wait does not hold up the service client that
  // reported the refusal.
  app.shell.pool->spawn([app] {
    // A session signed in again meanwhile is not the one refused.
    if (!app.state.services->user_api.connection().tokens()->renewal_refused()) return;
    log::warn(kAccountCommandsLog, "The service refused to renew the session: signing out");
    end_session(app);
    // Sent after end_session, so a window that reacts by asking for state finds the session
    // already gone. A failed send is logged and undoes nothing.
    if (auto sent = emit_event(*app.shell.events, "session-ended", api::SessionState{}); !sent)
      log::error(kAccountCommandsLog, "Failed to emit session-ended: " + sent.error());
  });
}

// The args after each handler stand for its parameters after app, in the same order and of the
// same types. The handlers without args take app alone.
void register_account_commands(CommandTable& table) {
  table.add("create_user", create_user, arg<api::UserCreateRequest>("request"));
  table.add("signup_and_login", signup_and_login, arg<api::SignupAndLoginRequest>("request"));
  table.add("login", login, arg<api::LoginRequest>("request"));
  table.add("sign_out", sign_out);
  table.add("verify_email", verify_email, arg<api::VerifyEmailRequest>("request"));
  table.add("resend_verification", resend_verification, arg<api::ResendVerificationRequest>("request"));
  table.add("get_pending_policies", get_pending_policies);
  table.add("accept_policy", accept_policy, arg<api::AcceptPolicyRequest>("request"));
  table.add("skip_policy", skip_policy, arg<api::SkipPolicyRequest>("request"));
}

}  // namespace vm::desktop
