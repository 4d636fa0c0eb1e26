// Accounts, sign-in and sign-out, e-mail verification and policies, through the window's
// command names against the service double.
#include "commands/account_commands.h"

#include <gtest/gtest.h>

#include "account_test_support.h"
#include "applications/backup/scheduler.h"
#include "commands/jobs/scheduler_control.h"
#include "log/log.h"
#include "models/tray_menu.h"
#include "shell/machine_id.h"

namespace vm::desktop {
namespace {

using namespace std::chrono_literals;
using test::request_args;

std::string login_args(const std::string& email, const std::string& password) {
  return request_args(R"({"email":")" + email + R"(","password":")" + password + R"("})");
}

// Adds a way to start the loop without start_auto_backup_scheduler, so that a test can choose an
// interval far below the one-hour setting the other tests use.
class AccountCommandsTest : public test::HeadlessAppTest {
 protected:
  // A scheduler loop that runs cycles back to back, for catching one in the middle.
  void start_busy_loop(const SecretKey& dek) {
    // Just the sender moves into the loop. The rest of the channel ends with this function, so
    // nobody reads the events the loop sends.
    Channel<api::SchedulerEvent> queue(kSchedulerEventQueueCapacity);
    // The value() calls need a signed-in account with its keys unlocked and its device registered;
    // without them the test ends in an exception here.
    SchedulerInputs inputs{.services = *app().state.services,
                           .physical_device_id = read_machine_id(*app().shell.machine_id).value(),
                           .settings = nullptr,
                           .events = std::move(queue.sender),
                           .dek = dek.clone(),
                           .derived_keys = app().state.keys->derived_keys().value(),
                           .device_id = app().state.device_id->get().value(),
                           .minimum_interval = 1ms};
    // The interval of 1'000'000 ns is 1 ms, the same as minimum_interval above. Storing the handle
    // in the program's state lets a later login find the loop and stop it.
    app().state.scheduler->store(
        SchedulerHandle::start(std::move(inputs), {.enabled = true, .interval_nanos = 1'000'000}));
  }
};

TEST_F(AccountCommandsTest, LoginRepliesWithTheServiceRecordButNoTokens) {
  auto id = service.create_verified_account("alex@example.com", "pw-alex", "Alex Morgan");
  // Starts with the quote that closes the empty refresh_token value and stops before the
  // encryption flag, so both replies below share it. The replies are compared as text, which also
  // fixes the order of the fields.
  const std::string fields =
      R"(","user_id":")" + id + R"(","name":"Alex Morgan","email":"alex@example.com","role":"USER")";
  auto first = shell->invoke("login", login_args("alex@example.com", "pw-alex"));
  ASSERT_TRUE(first.ok) << first.json;
  EXPECT_EQ(first.json, R"({"access_token":"","refresh_token":")" + fields + R"(,"encryption_setup_required":true})");
  EXPECT_EQ(app().state.user_id->get(), Uuid::parse_hyphenated(id));
  // The session stays native: authorised commands work without the window holding a token.
  ASSERT_TRUE(shell->invoke("setup_encryption", request_args(R"({"password":"enc-pw"})")).ok);

  // The same account signs in again after setup_encryption, so encryption_setup_required turns
  // from true to false while the rest of the record stays the same.
  auto again = shell->invoke("login", login_args("alex@example.com", "pw-alex"));
  ASSERT_TRUE(again.ok) << again.json;
  EXPECT_EQ(again.json, R"({"access_token":"","refresh_token":")" + fields + R"(,"encryption_setup_required":false})");
  EXPECT_FALSE(app().state.keys->unlocked()) << "every sign-in locks the key again";
}

TEST_F(AccountCommandsTest, SigningInAsAnotherAccountLeavesNothingOfTheFirst) {
  sign_in("first@example.com", "pw-1");
  SecretKey dek = unlock();
  Uuid device = register_device();
  // Keys, device and loop are all in place before the other account tries to sign in, so the
  // checks below can tell a cleared value from one that was never set.
  ASSERT_TRUE(start_auto_backup_scheduler(app(), dek, {true, 60}));
  auto second = service.create_verified_account("second@example.com", "pw-2");

  // A refused attempt already forgets the first account's keys, device and loop; its
  // session (the token pair) stays until another sign-in replaces it.
  auto refused = shell->invoke("login", login_args("second@example.com", "wrong"));
  ASSERT_EQ(refused.command_error(), CommandError::unauthorized("Your session has expired. Please sign in again."));
  EXPECT_FALSE(app().state.keys->unlocked());
  EXPECT_EQ(app().state.device_id->get(), std::nullopt);
  EXPECT_EQ(app().state.user_id->get(), std::nullopt);
  EXPECT_FALSE(app().state.scheduler->running());
  // The device is forgotten in this program alone. The service still has its record, and the next
  // call can list it because the first account's tokens are still in use.
  EXPECT_EQ(service.devices(user_id).size(), 1u);
  EXPECT_TRUE(shell->invoke("list_all_devices").json.find(R"("display_name":"Laptop")") != std::string::npos);

  // The refused attempt cleared this state, so it is built up again before the sign-in that
  // succeeds. The old device id is put back by hand, which avoids registering a second device.
  dek = unlock();
  app().state.device_id->set(device);
  ASSERT_TRUE(start_auto_backup_scheduler(app(), dek, {true, 60}));
  ASSERT_TRUE(shell->invoke("login", login_args("second@example.com", "pw-2")).ok);
  EXPECT_FALSE(app().state.keys->unlocked());
  EXPECT_EQ(app().state.device_id->get(), std::nullopt);
  EXPECT_EQ(app().state.user_id->get(), Uuid::parse_hyphenated(second));
  // The second account never registered a device, so an empty list shows that its tokens replaced
  // the first account's, under which "Laptop" would be listed.
  EXPECT_EQ(shell->invoke("list_all_devices").json, R"({"devices":[]})") << "the session is the second account's";
}

TEST_F(AccountCommandsTest, TheKindOfARefusalReachesThePageOnBothRoads) {
  service.create_verified_account("known@example.com", "pw-known");
  // Signs up without verifying the address. The "Email not verified" case and the wrong-code case
  // below both depend on this account being in that state.
  ASSERT_TRUE(
      shell->invoke("create_user", request_args(R"({"name":"New","email":"new@example.com","password":"pw-new"})")).ok);
  struct Case {
    std::string command;
    std::string args;
    CommandError error;
  };
  const std::string known_signup = R"({"name":"K","email":"known@example.com","password":"x"})";
  std::vector<Case> cases = {
      // Sign-in and sign-up: through the core's error.
      {"login", login_args("known@example.com", "wrong"),
       CommandError::unauthorized("Your session has expired. Please sign in again.")},
      {"login", login_args("nobody@example.com", "x"),
       CommandError::unauthorized("Your session has expired. Please sign in again.")},
      {"login", login_args("new@example.com", "pw-new"), CommandError::validation("Email not verified")},
      {"signup_and_login", request_args(known_signup),
       CommandError::internal("An account with this email already exists")},
      {"signup_and_login", request_args(R"({"name":"A","email":"no-at-sign","password":"x"})"),
       CommandError::validation("Please enter a valid email address")},
      {"create_user", request_args(known_signup), CommandError::internal("An account with this email already exists")},
      // Verification: the service client's error as it is.
      {"verify_email", request_args(R"({"email":"new@example.com","code":"000000x"})"),
       CommandError::validation("Invalid verification code")},
      {"verify_email", request_args(R"({"email":"nobody@example.com","code":"1"})"),
       CommandError::not_found("The requested user was not found.")},
  };
  // The whole error is compared, kind and text together, since the page shows the text and acts on
  // the kind. A failure prints the command and its arguments to tell the cases apart.
  for (const auto& c : cases) {
    auto out = shell->invoke(c.command, c.args);
    EXPECT_EQ(out.command_error(), c.error) << c.command << " " << c.args << " -> " << out.json;
  }

  // Each call failing at the service: the same code on both roads.
  struct Road {
    std::string command;
    std::string path;
    std::string args;
  };
  std::vector<Road> roads = {
      {"login", "/auth/login", login_args("known@example.com", "pw-known")},
      {"signup_and_login", "/auth/signup", request_args(R"({"name":"B","email":"b@example.com","password":"x"})")},
      {"create_user", "/auth/signup", request_args(R"({"name":"B","email":"b@example.com","password":"x"})")},
      {"verify_email", "/auth/verify-email", request_args(R"({"email":"new@example.com","code":"1"})")},
      {"resend_verification", "/auth/resend-verification", request_args(R"({"email":"new@example.com"})")},
  };
  // Six faults on five commands give 30 calls. The text may differ from command to command, so
  // just the code is compared here.
  for (const auto& fault : test::service_faults())
    for (const auto& road : roads) {
      // These faults are made with times = 0 and go on failing matching requests, so the previous
      // one has to go first. Otherwise a 401 set for /auth/login could still answer when the 403
      // is due.
      service.http().clear_faults();
      service.http().add_fault("POST", road.path, fault.fault);
      auto out = shell->invoke(road.command, road.args);
      // Has to be an ASSERT: the next line dereferences the optional, which is empty if the call
      // succeeded or was rejected in another form.
      ASSERT_TRUE(out.command_error()) << road.command << " " << fault.name << ": " << out.json;
      EXPECT_EQ(out.command_error()->code(), fault.code) << road.command << " " << fault.name;
    }
  service.http().clear_faults();
  EXPECT_FALSE(service.user_id("b@example.com")) << "no sign-up got through";
}

TEST_F(AccountCommandsTest, SignupSignsInOnlyWhenTheAddressCountsAsVerified) {
  sign_in("first@example.com", "pw-1");
  SecretKey dek = unlock();
  Uuid device = register_device();

  // Not verified yet: nothing changes here, the first session included.
  auto pending =
      shell->invoke("signup_and_login", request_args(R"({"name":"N","email":"n@example.com","password":"pw-n"})"));
  ASSERT_TRUE(pending.ok) << pending.json;
  EXPECT_EQ(pending.json, R"({"user_id":")" + *service.user_id("n@example.com") + R"(","email_verified":false})");
  // The count runs from the start of the test, so it also relies on sign_in() sending nothing to
  // /auth/login.
  EXPECT_EQ(service.http().count("POST", "/auth/login"), 0u);
  EXPECT_EQ(app().state.keys->dek(), dek);
  EXPECT_EQ(app().state.device_id->get(), device);
  // The first account has a registered device, so a list that is not empty shows its session still
  // answers.
  EXPECT_NE(shell->invoke("list_all_devices").json, R"({"devices":[]})");

  // A service that verifies at once: the sign-in follows, and the first account is gone.
  auto verified = service.create_verified_account("v@example.com", "pw-v", "V");
  // The reply names an account that already exists with password pw-v. The sign-up request is
  // answered with this text, and the sign-in that follows then reaches a real account and
  // succeeds.
  auto signup_reply = R"({"id":")" + verified + R"(","name":"V","email":"v@example.com","email_verified":true})";
  service.http().add_fault("POST", "/auth/signup", {.status = 200, .body = signup_reply});
  auto now =
      shell->invoke("signup_and_login", request_args(R"({"name":"V","email":"v@example.com","password":"pw-v"})"));
  ASSERT_TRUE(now.ok) << now.json;
  EXPECT_EQ(now.json, R"({"user_id":")" + verified + R"(","email_verified":true})");
  EXPECT_FALSE(app().state.keys->unlocked());
  EXPECT_EQ(app().state.device_id->get(), std::nullopt);
  EXPECT_EQ(app().state.user_id->get(), Uuid::parse_hyphenated(verified));
  // The account behind the new session has no devices, so the first account's device must no
  // longer be listed.
  EXPECT_EQ(shell->invoke("list_all_devices").json, R"({"devices":[]})");

  // The sign-in after the sign-up fails: the error, and the state before stays.
  unlock();
  // Taken after unlock(), so the snapshot holds a key, and losing it would show in the comparison.
  // It also counts the service's wrapped keys and devices for this account.
  auto before = test::snapshot(app(), service, verified);
  service.http().add_fault(
      "POST", "/auth/signup",
      {.status = 200,
       .body = R"({"id":")" + verified + R"(","name":"V","email":"v@example.com","email_verified":true})"});
  // The sign-up succeeds and the sign-in after it gets a 500, which is the one point where half of
  // the command has been done.
  service.http().add_fault("POST", "/auth/login", {.status = 500, .body = R"({"type":"Internal","data":null})"});
  auto failed =
      shell->invoke("signup_and_login", request_args(R"({"name":"V","email":"v@example.com","password":"pw-v"})"));
  EXPECT_EQ(failed.command_error(), CommandError::internal("Something went wrong. Please try again."));
  // This differs from the plain login command, where a refused attempt clears keys, device and
  // loop. Here the state is kept when the sign-in fails.
  EXPECT_EQ(test::snapshot(app(), service, verified), before);
}

TEST_F(AccountCommandsTest, VerificationShowsTheAddressButNeverTheCode) {
  ASSERT_TRUE(
      shell->invoke("create_user", request_args(R"({"name":"N","email":"n@example.com","password":"pw-n"})")).ok);
  auto resent = shell->invoke("resend_verification", request_args(R"({"email":"n@example.com"})"));
  ASSERT_TRUE(resent.ok);
  EXPECT_EQ(resent.json, R"({"message":"If the address needs verifying, a new code has been sent"})");
  // Read straight from the double, in place of the e-mail that would carry it. It is taken after
  // the resend, so it is the code valid at that moment.
  std::string code = service.verification_code("n@example.com").value();

  // Capture starts after the sign-up and the resend, so the records judged below come from the
  // verification alone.
  log::ScopedCapture capture;
  auto verified = shell->invoke("verify_email", request_args(R"({"email":"n@example.com","code":")" + code + R"("})"));
  ASSERT_TRUE(verified.ok) << verified.json;
  EXPECT_EQ(verified.json, R"({"message":"Email verified successfully","verified":true})");
  // The span prints the request with its e-mail field and no code field, so the record itself
  // shows that a code was left out.
  EXPECT_TRUE(capture.contains(
      R"([INFO] Verifying email: n@example.com span=verify_email{request=VerifyEmailRequest { email: "n@example.com" }})"))
      << capture.text();
  // Searches the whole capture, so a code in some other record of the call fails the test too.
  EXPECT_FALSE(capture.contains(code));
  // Verified once: a second code is answered as a success that the page reads as such.
  auto again = shell->invoke("verify_email", request_args(R"({"email":"n@example.com","code":"whatever"})"));
  EXPECT_EQ(again.json, R"({"message":"Email is already verified","verified":true})");
}

TEST_F(AccountCommandsTest, SignOutEndsTheSessionKeysDeviceAndLoop) {
  sign_in();
  SecretKey dek = unlock();
  register_device();
  ASSERT_TRUE(start_auto_backup_scheduler(app(), dek, {true, 60}));
  ASSERT_TRUE(shell->invoke("set_tray_status", R"({"label":"Last backup: 09:41 AM"})").ok);
  ASSERT_TRUE(
      shell->invoke("set_tray_configs", R"({"configs":[{"id":"0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b","name":"Docs"}]})")
          .ok);
  // Proves that the status line and the configuration reached the menu. Without this, the
  // comparison after sign-out could pass on a menu that never had them.
  ASSERT_EQ(shell->tray().menu().size(), 10u);
  auto out = shell->invoke("sign_out");
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_EQ(out.json, "null");
  // The tokens are checked at the connection itself, because the replies never show them: login
  // sends the window empty strings even while a session is open.
  EXPECT_TRUE(app().state.services->user_api.connection().tokens()->empty());
  EXPECT_FALSE(app().state.keys->unlocked());
  EXPECT_EQ(app().state.device_id->get(), std::nullopt);
  EXPECT_EQ(app().state.user_id->get(), std::nullopt);
  EXPECT_FALSE(app().state.scheduler->running());
  // The tray shows the fixed entries only: no status line, no configuration of the account.
  EXPECT_EQ(shell->tray().menu(), build_tray_menu({}, std::nullopt, false));

  struct Case {
    std::string command;
    std::string args;
    std::string message;
  };
  // Both spellings, "Invalid Url" and "Invalid URL", are real parts of the messages, depending on
  // the command. The comparison is exact, so they must not be made alike here.
  std::vector<Case> cases = {
      {"get_pending_policies", "{}", "Invalid Url Not authenticated"},
      {"has_recovery_key", "{}", "Invalid Url Not authenticated"},
      {"list_all_devices", "{}", "Invalid URL: Not authenticated"},
      {"get_or_create_device", R"({"display_name":"Laptop"})", "Invalid URL: Not authenticated"},
      {"setup_encryption", request_args(R"({"password":"p"})"), "Invalid URL: Not authenticated"},
      {"unlock_encryption", request_args(R"({"password":"p"})"), "Invalid URL: Not authenticated"},
  };
  // Clearing the log first makes the empty request list below mean that the six commands were
  // refused in the program, without asking the service.
  service.http().clear_log();
  for (const auto& c : cases)
    EXPECT_EQ(shell->invoke(c.command, c.args).command_error(), CommandError::unauthorized(c.message)) << c.command;
  EXPECT_TRUE(service.http().requests().empty());
}

TEST_F(AccountCommandsTest, APageLoadedAfterTheFirstFindsTheSessionAsItWas) {
  struct Case {
    std::string what;
    std::function<void(HeadlessWindow&)> load;
  };
  const std::vector<Case> cases = {
      {"the page reloads itself", [](HeadlessWindow& window) { window.load_page(); }},
      {"the page's process ends", [](HeadlessWindow& window) { window.end_page_process(); }},
  };
  const std::string password = request_args(R"({"password":"enc-pw"})");
  // Looks for the name anywhere inside a label, so the check does not depend on how the menu words
  // the entry around it.
  auto tray_lists = [&](std::string_view name) {
    return std::ranges::any_of(shell->tray().labels(), [&](const std::string& label) { return label.contains(name); });
  };
  sign_in();
  ASSERT_TRUE(shell->invoke("login", login_args("owner@example.com", "secret-pw")).ok);
  ASSERT_TRUE(shell->invoke("setup_encryption", password).ok);
  ASSERT_TRUE(shell->invoke("get_or_create_device", R"({"display_name":"Laptop"})").ok);
  ASSERT_TRUE(shell->invoke("enable_auto_backup", R"({"interval_minutes":60})").ok);
  ASSERT_TRUE(shell
                  ->invoke("set_tray_configs",
                           R"({"configs":[{"id":")" + Uuid::new_v4().to_string() + R"(","name":"Documents"}]})")
                  .ok);
  // The start of the expected session state, up to the comma before "unlocked". The two checks in
  // the loop add their own ending, which differs just in that flag.
  const std::string signed_in =
      R"({"signed_in":true,"user_id":")" + user_id +
      R"(","name":"Test User","email":"owner@example.com","encryption_setup_required":false,)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The pass before this one ended with the window locked, so each pass unlocks again in order
    // to start from the same state.
    ASSERT_TRUE(shell->invoke("unlock_encryption", password).ok);
    auto device = app().state.device_id->get();
    // Both cases use the same window, so the load count keeps growing and is compared with its
    // value just before the load.
    int loads = shell->window().page_loads();

    c.load(shell->window());
    EXPECT_EQ(shell->window().page_loads(), loads + 1);
    EXPECT_EQ(shell->invoke("get_session_state").json, signed_in + R"("unlocked":true,"backup":null,"restore":null})");
    EXPECT_TRUE(shell->invoke("get_dashboard_stats").ok);
    EXPECT_EQ(app().state.device_id->get(), device);
    EXPECT_TRUE(app().state.scheduler->running()) << "a new page stopped automatic backup";
    EXPECT_TRUE(tray_lists("Documents"));

    // The window's own Lock holds across the next page: nothing it asks for uses the key,
    // while the loop keeps it.
    ASSERT_TRUE(shell->invoke("lock_window").ok);
    // Counted before the page loads, so a wrapped key added by the load or by the refused
    // export_recovery_key below would show as a larger number.
    auto key_copies = service.wrapped_keys(user_id).size();
    c.load(shell->window());
    EXPECT_EQ(shell->invoke("get_session_state").json, signed_in + R"("unlocked":false,"backup":null,"restore":null})");
    EXPECT_EQ(shell->invoke("export_recovery_key").command_error(), CommandError::locked(kKeysLockedShortText));
    EXPECT_EQ(service.wrapped_keys(user_id).size(), key_copies) << "a recovery key was made without a password";
    EXPECT_TRUE(app().state.scheduler->running());
  }
}

TEST_F(AccountCommandsTest, ARefreshThatEndsAfterSignOutDoesNotBringTheSessionBack) {
  // Tokens that expire within the minute are renewed before the next authorised call.
  service.set_access_token_lifetime(30s);
  sign_in();
  // Keeps the refresh unanswered until release(), which leaves room to sign out while it is under
  // way.
  test::HeldRequests held;
  service.http().add_fault("POST", "/auth/refresh", held.fault());
  // The call cannot finish while its refresh is held, so it has to run beside the test; a plain
  // invoke would block here.
  auto call = shell->invoke_async("get_pending_policies");
  // Sign-out must come after the refresh has been sent. If it came first, the call would be
  // refused for lack of tokens and no refresh would be tested.
  ASSERT_TRUE(test::wait_for_requests(service, "POST", "/auth/refresh", 1));
  ASSERT_TRUE(shell->invoke("sign_out").ok);
  held.release();
  // The refresh is answered after sign-out, yet the call ends as if nobody were signed in. The
  // next two checks show that the new tokens were not kept and the policy request was never sent.
  EXPECT_EQ(call.get().command_error(), CommandError::unauthorized("Invalid Url Not authenticated"));
  EXPECT_TRUE(app().state.services->user_api.connection().tokens()->empty());
  EXPECT_EQ(service.http().count("GET", "/api/policy/pending"), 0u);
}

TEST_F(AccountCommandsTest, LoginWaitsForARunningBackupCycleAndLeavesNoLoop) {
  sign_in();
  SecretKey dek = unlock();
  register_device();
  test::HeldRequests held;
  // The fault must be set before the loop starts, so that the first cycle runs into it. It holds
  // one request, and later cycles pass freely.
  service.http().add_fault("POST", "/api/backup_config/list_config_with_storage", held.fault());
  start_busy_loop(dek);
  // From here on a cycle is known to be in the middle of its work, which is the moment the login
  // has to meet.
  ASSERT_TRUE(test::wait_for_requests(service, "POST", "/api/backup_config/list_config_with_storage", 1));

  auto login = shell->invoke_async("login", login_args("owner@example.com", "secret-pw"));
  EXPECT_EQ(login.wait_for(300ms), std::future_status::timeout) << "login went on while a cycle of the old keys ran";
  // The keys are already locked while login still waits, so locking comes before the wait for the
  // running cycle and not after it.
  EXPECT_FALSE(app().state.keys->unlocked());
  held.release();
  auto out = login.get();
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_FALSE(app().state.scheduler->running());
  // Counted once login has returned. With cycles 1 ms apart, a loop still alive would add requests
  // during the 50 ms sleep, so an equal count shows it has stopped.
  auto cycles = service.http().count("POST", "/api/backup_config/list_config_with_storage");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(service.http().count("POST", "/api/backup_config/list_config_with_storage"), cycles);
}

TEST_F(AccountCommandsTest, PoliciesPassTheServiceRecordsThrough) {
  // The two policies differ in max_skips: terms leaves it unset, which the reply shows as 0, while
  // privacy allows one skip. The skip checks below need that one.
  auto terms = service.add_policy({.policy_type = "terms_of_service", .title = "Terms", .version = 2, .content = "T"});
  auto privacy = service.add_policy(
      {.policy_type = "privacy_policy", .title = "Privacy", .version = 1, .content = "P", .max_skips = 1});
  service.http().clear_log();
  EXPECT_EQ(shell->invoke("get_pending_policies").command_error(),
            CommandError::unauthorized("Invalid Url Not authenticated"));
  EXPECT_TRUE(service.http().requests().empty()) << "nothing is sent before a sign-in";

  sign_in();
  auto pending = shell->invoke("get_pending_policies");
  ASSERT_TRUE(pending.ok) << pending.json;
  // The list follows the order in which the policies were added, and the text comparison depends
  // on it.
  EXPECT_EQ(
      pending.json,
      R"({"list":[{"policy_version_id":")" + terms +
          R"(","policy_type":"terms_of_service","policy_title":"Terms","version":2,"content":"T","max_skips":0,"times_skipped":0},)"
          R"({"policy_version_id":")" +
          privacy +
          R"(","policy_type":"privacy_policy","policy_title":"Privacy","version":1,"content":"P","max_skips":1,"times_skipped":0}]})");

  // One skip was allowed and this uses it, so remaining_skips is 1 - 1 = 0, and the same request
  // further down is refused.
  auto skipped = shell->invoke("skip_policy", request_args(R"({"policy_version_id":")" + privacy + R"("})"));
  ASSERT_TRUE(skipped.ok) << skipped.json;
  auto decisions = service.policy_decisions(user_id);
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(skipped.json, R"({"id":")" + decisions[0].id + R"(","remaining_skips":0})");
  EXPECT_EQ(decisions[0].ip_address, std::nullopt);
  EXPECT_EQ(decisions[0].user_agent, std::nullopt);
  EXPECT_EQ(decisions[0].physical_device_id, std::nullopt);
  // The window sent just the policy id. The body that reaches the service still names the three
  // optional fields, as null.
  EXPECT_EQ(
      service.http().requests_to("POST", "/api/policy/skip").back().body,
      R"({"policy_version_id":")" + privacy + R"(","ip_address":null,"user_agent":null,"physical_device_id":null})");
  EXPECT_EQ(shell->invoke("skip_policy", request_args(R"({"policy_version_id":")" + privacy + R"("})")).command_error(),
            CommandError::validation("This policy can no longer be skipped"));

  // Gives one of the optional fields a value, to show that it is passed to the service and not
  // replaced by null as in the skip above.
  auto accepted = shell->invoke(
      "accept_policy", request_args(R"({"policy_version_id":")" + terms + R"(","user_agent":"Vaultmere/1.0"})"));
  ASSERT_TRUE(accepted.ok) << accepted.json;
  EXPECT_EQ(accepted.json, R"({"id":")" + service.policy_decisions(user_id).back().id + R"("})");
  EXPECT_EQ(service.policy_decisions(user_id).back().user_agent, "Vaultmere/1.0");
  EXPECT_EQ(shell->invoke("get_pending_policies").json.find("terms_of_service"), std::string::npos);
  // A find() result of 0 means the rejection begins with this text. If there is no rejection,
  // value_or("") gives an empty string, find() returns npos and the check fails.
  EXPECT_EQ(shell->invoke("accept_policy", request_args(R"({"policy_version_id":"not-a-uuid"})"))
                .rejection_text()
                .value_or("")
                .find("invalid args `request` for command `accept_policy`"),
            0u);
}

}  // namespace
}  // namespace vm::desktop
