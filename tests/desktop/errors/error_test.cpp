/*
 * Checks how errors of the storage core, the service client, plain strings, JSON and I/O become
 * the command error a page receives, and what the log says about them. The larger tests walk a
 * table of inputs, each row holding an error and the result expected for it. Where the log
 * matters, a capture is opened before the errors are made and searched as text afterwards. How an
 * error is logged depends on the state it carries, and its wording has no part in that.
 */
#include "errors/error.h"

#include <gtest/gtest.h>

#include "log/log.h"

namespace vm::desktop {
namespace {

TEST(CommandError, CoreErrorsKeepTheirOwnMessage) {
  // The id is given with upper-case digits, while the expected message below has them in lower
  // case, so the text form is the library's own and not an echo of the input.
  auto id = Uuid::parse_hyphenated("0190A7B2-3C4D-7E8F-9A0B-1C2D3E4F5A6B").value();
  struct Case {
    StorageError in;
    std::string json;
  };
  // Four codes cover the seven rows: a refused permission and an expired token both become
  // "unauthorized", network trouble and internal errors both "internal". The message passes
  // through unchanged except for JSON escaping, and the cause "hidden" must not show up in what
  // the page gets.
  std::vector<Case> cases = {
      {StorageError::not_found("backup config"), R"({"code":"not_found","message":"backup config"})"},
      {StorageError::permission_denied("no"), R"({"code":"unauthorized","message":"no"})"},
      {StorageError::network("down"), R"({"code":"internal","message":"down"})"},
      {StorageError::validation("bad \"x\""), R"({"code":"validation","message":"bad \"x\""})"},
      {StorageError::internal("", make_cause("Io", "hidden")), R"({"code":"internal","message":""})"},
      {StorageError::auth_token_expired(id),
       R"({"code":"unauthorized","message":"Auth token expired for storage 0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b"})"},
  };
  log::ScopedCapture capture;
  // Whole strings are compared, so the order of the keys is fixed as well as their values.
  for (const auto& c : cases) EXPECT_EQ(serialize_command_error(command_error_from_core(c.in)), c.json);
  EXPECT_TRUE(capture.contains("[desktop_lib::error][ERROR] Command failed"));
}

TEST(CommandError, ServiceErrorsShowTheirUserText) {
  struct Case {
    ApiClientError in;
    CommandError out;
  };
  // A conflict and a validation error carry their own message to the user. An internal one does
  // not: "db down" gives way to a general sentence, and the transport's cause "refused" is dropped
  // too. The last two rows share one text but differ in kind, so the comparison has to cover the
  // kind as well.
  std::vector<Case> cases = {
      {ApiClientError::api({api::ApiError::Kind::NotFound, "backup config", ""}),
       CommandError::not_found("The requested backup config was not found.")},
      {ApiClientError::api({api::ApiError::Kind::Forbidden}),
       CommandError::unauthorized("You don't have permission to perform this action.")},
      {ApiClientError::api({api::ApiError::Kind::Conflict, "", "Name taken"}), CommandError::internal("Name taken")},
      {ApiClientError::api({api::ApiError::Kind::Validation, "", "Too short"}), CommandError::validation("Too short")},
      {ApiClientError::api({api::ApiError::Kind::Internal, "", "db down"}),
       CommandError::internal("Something went wrong. Please try again.")},
      {ApiClientError::transport(make_cause("Transport", "refused")), CommandError::internal("transport error")},
      {ApiClientError::invalid_url("relative URL without a base"),
       CommandError::internal("Invalid Url relative URL without a base")},
      {ApiClientError::not_authenticated(), CommandError::unauthorized("Invalid Url Not authenticated")},
      // The same words from elsewhere are no missing session.
      {ApiClientError::invalid_url("Not authenticated"), CommandError::internal("Invalid Url Not authenticated")},
  };
  for (const auto& c : cases) EXPECT_EQ(command_error_from_api(c.in), c.out) << c.out.message();
}

// A locked key or a device not yet registered is where a user stands before unlocking or
// set-up: the page gets an internal error with the text, the log a Debug line, no error.
TEST(CommandError, ExpectedStatesAreInternalTextsLoggedAtDebug) {
  struct Case {
    CommandError error;
    CommandError::State state;
    std::string_view text;
  };
  // Opened before the rows are built, so that anything logged while they are made is captured too.
  log::ScopedCapture capture;
  std::vector<Case> cases = {
      {CommandError::locked(kEncryptionLockedText), CommandError::State::Locked, kEncryptionLockedText},
      {CommandError::locked(kKeysLockedBareText), CommandError::State::Locked, kKeysLockedBareText},
      {CommandError::locked(kSchedulerKeysMissingText), CommandError::State::Locked, kSchedulerKeysMissingText},
      {CommandError::unregistered(kDeviceMissingText), CommandError::State::Unregistered, kDeviceMissingText},
  };
  for (const auto& c : cases) {
    const std::string text(c.text);
    // The text is pasted between the quotes without escaping, which works as long as these
    // constants hold no quote or backslash.
    EXPECT_EQ(serialize_command_error(c.error), R"({"code":"internal","message":")" + text + R"("})");
    EXPECT_EQ(c.error, CommandError::internal(text)) << "the state is not part of what the page compares";
    EXPECT_EQ(c.error.state(), c.state) << text;
    EXPECT_TRUE(capture.contains("[DEBUG] Command skipped (expected state) message=" + text)) << text;
  }
  // One look after the loop covers all the rows. It also shows that building an internal error
  // just to compare with it logs no failure.
  EXPECT_FALSE(capture.contains("[ERROR]"));
}

// A failure is one whatever its words: a text naming a state is logged as a failure.
TEST(CommandError, PlainTextsAreFailuresWhateverTheirWords) {
  log::ScopedCapture capture;
  const std::string text = "Failed to fetch storage: Device not registered";
  // Nothing is serialized in this test, so the ERROR line expected below comes from the conversion
  // itself.
  auto error = command_error_from_string(text);
  EXPECT_EQ(error, CommandError::internal(text));
  EXPECT_EQ(error.state(), CommandError::State::Failed);
  EXPECT_TRUE(capture.contains("[ERROR] Command failed message=" + text));
  EXPECT_FALSE(capture.contains("expected state"));
  // The parser's own words, here "expected value", stay out of the message.
  EXPECT_EQ(command_error_from_json(json::Error("expected value", 1, 1)).message(),
            "Failed to process data. Please try again.");
  // Only the beginning is compared. The 13 is the system's number for EACCES.
  EXPECT_TRUE(command_error_from_io(std::make_error_code(std::errc::permission_denied))
                  .message()
                  .starts_with("File operation failed: Permission denied (os error 13)"));
}

}  // namespace
}  // namespace vm::desktop
