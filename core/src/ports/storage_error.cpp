/*
 * Builds StorageError values and the cause chains behind them, and renders both as text. The
 * factories fix the kind, the conversions wrap lower-layer failures through them, and as_cause
 * turns an error back into a link of another error's chain. to_string shows one error without its
 * source, whereas debug and describe_chain follow the sources down. The classifiers work on
 * display text alone, by searching for known phrases. remote_parent_dir stands apart as a pure
 * path function.
 */
#include "ports/storage_error.h"

#include <algorithm>
#include <array>

#include "api_types/json/error.h"

namespace vm {
namespace {

// A cause made of plain text. The kind name appears only in debug, as in Io("text"), followed by "
// caused by " and the source's own debug form when there is one.
class TextCause final : public ErrorCause {
 public:
  TextCause(std::string kind, std::string text, ErrorSource source)
      : kind_(std::move(kind)), text_(std::move(text)), source_(std::move(source)) {}
  std::string display() const override { return text_; }
  std::string debug() const override {
    std::string s = kind_ + "(\"" + text_ + "\")";
    if (source_) s += " caused by " + source_->debug();
    return s;
  }
  ErrorSource source() const override { return source_; }

 private:
  std::string kind_;
  std::string text_;
  ErrorSource source_;
};

// Holds a copy of the error and passes on that error's own source, so a walk along the chain goes
// straight from the error to its underlying reason without a repeated step.
class StorageErrorCause final : public ErrorCause {
 public:
  explicit StorageErrorCause(StorageError e) : error_(std::move(e)) {}
  std::string display() const override { return error_.to_string(); }
  std::string debug() const override { return error_.debug(); }
  ErrorSource source() const override { return error_.source(); }

 private:
  StorageError error_;
};

// The phrases are ASCII and none contains a letter that a non-ASCII character lower-cases to
// on its own (the Kelvin sign gives "k"; the dotted capital I gives "i" plus a combining
// mark, which breaks the phrase), so ASCII lower-casing decides exactly as full Unicode
// lower-casing would.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Only the text is lower-cased, so the phrases must be given in lower case. A phrase may match
// anywhere, even inside a longer word.
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
  std::string lower = ascii_lower(text);
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view p) { return lower.find(p) != std::string::npos; });
}

// Puts a backslash before quotes and backslashes, so a"b becomes "a\"b"; all other bytes pass
// through unchanged.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

ErrorSource make_cause(std::string kind, std::string text, ErrorSource source) {
  return std::make_shared<TextCause>(std::move(kind), std::move(text), std::move(source));
}

ErrorSource make_io_cause(std::error_code ec) {
  return make_cause("Io", ec.message() + " (os error " + std::to_string(ec.value()) + ")");
}

std::string describe_chain(const ErrorCause& cause) {
  std::string out = cause.display();
  // Each text is added once per link: a cause "upload failed" whose source is "timed out" gives
  // "upload failed: timed out". The chain must end in a null source, or the loop would not stop.
  for (auto s = cause.source(); s; s = s->source()) out += ": " + s->display();
  return out;
}

StorageError StorageError::not_found(std::string m, ErrorSource s) {
  return {Kind::NotFound, std::move(m), std::move(s)};
}
StorageError StorageError::permission_denied(std::string m, ErrorSource s) {
  return {Kind::PermissionDenied, std::move(m), std::move(s)};
}
StorageError StorageError::network(std::string m, ErrorSource s) {
  return {Kind::Network, std::move(m), std::move(s)};
}
StorageError StorageError::validation(std::string m, ErrorSource s) {
  return {Kind::Validation, std::move(m), std::move(s)};
}
StorageError StorageError::internal(std::string m, ErrorSource s) {
  return {Kind::Internal, std::move(m), std::move(s)};
}
StorageError StorageError::auth_token_expired(Uuid storage_id) {
  StorageError e{Kind::AuthTokenExpired, {}, nullptr};
  // The constructor takes no id, so it is set afterwards. The message stays empty, and to_string
  // builds its text from the id instead. Errors of the other kinds keep the default id, which lets
  // operator== compare it for all kinds.
  e.storage_id_ = storage_id;
  return e;
}

std::string_view kind_name(StorageError::Kind kind) {
  switch (kind) {
    case StorageError::Kind::NotFound: return "NotFound";
    case StorageError::Kind::PermissionDenied: return "PermissionDenied";
    case StorageError::Kind::Network: return "Network";
    case StorageError::Kind::Validation: return "Validation";
    case StorageError::Kind::Internal: return "Internal";
    case StorageError::Kind::AuthTokenExpired: return "AuthTokenExpired";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "Internal";
}

std::string StorageError::to_string() const {
  switch (kind_) {
    case Kind::NotFound: return "Not found: " + message_;
    case Kind::PermissionDenied: return "Permission denied: " + message_;
    case Kind::Network: return "Network error: " + message_;
    case Kind::Validation: return "Validation error: " + message_;
    case Kind::Internal: return "Internal error: " + message_;
    case Kind::AuthTokenExpired: return "Auth token expired for storage " + storage_id_.to_string();
  }
  return message_;
}

std::string StorageError::debug() const {
  std::string name(kind_name(kind_));
  // This kind is made without a message or a source, so only the id is shown.
  if (kind_ == Kind::AuthTokenExpired) return name + " { storage_id: " + storage_id_.to_string() + " }";
  // The source's debug text is nested inside, so the whole chain shows: NotFound { message: "x",
  // source: None } for an error without a source.
  return name + " { message: " + quoted(message_) +
         ", source: " + (source_ ? "Some(" + source_->debug() + ")" : std::string("None")) + " }";
}

// Copies the error, so the cause remains valid after the original is gone.
ErrorSource StorageError::as_cause() const { return std::make_shared<StorageErrorCause>(*this); }

StorageError storage_error_from_io(std::error_code ec) {
  auto cause = make_io_cause(ec);
  // The pointer is copied rather than moved, because the same call also reads the display text
  // through it.
  return StorageError::internal(cause->display(), cause);
}

StorageError storage_error_from_json(ErrorSource json_error) {
  // Read before the pointer is moved into the error below. A null cause is accepted and leaves the
  // text after the prefix empty.
  std::string text = json_error ? json_error->display() : std::string();
  return StorageError::internal("JSON serialization error: " + text, std::move(json_error));
}

ErrorSource json_error_cause(const json::Error& error) { return make_cause("Json", error.to_string()); }

StorageError storage_error_from_json(const json::Error& error) { return storage_error_from_json(json_error_cause(error)); }

StorageError storage_error_from_password_hash(std::string_view parser_text) {
  return StorageError::internal("Password hash error: " + std::string(parser_text));
}

StorageError key_derivation_failed(ErrorSource argon2_error) {
  return StorageError::internal("Key derivation failed", std::move(argon2_error));
}

bool is_not_found_message(std::string_view display_text) {
  static constexpr std::array<std::string_view, 4> phrases{"no such file", "not found", "no such path",
                                                           "does not exist"};
  return contains_any(display_text, phrases);
}

bool is_already_exists_message(std::string_view display_text) {
  static constexpr std::array<std::string_view, 2> phrases{"already exists", "file exists"};
  return contains_any(display_text, phrases);
}

// to_string puts "Not found: " before the message of a NotFound error, so every error of that kind
// matches whatever its message says; other kinds match only through their text.
bool is_not_found_message(const StorageError& e) { return is_not_found_message(e.to_string()); }
// No kind's prefix contains one of these phrases, so the answer depends on the message, or on the
// id text for an expired token.
bool is_already_exists_message(const StorageError& e) { return is_already_exists_message(e.to_string()); }

std::optional<std::string> remote_parent_dir(std::string_view path) {
  if (path == "/") return std::nullopt;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // With trailing slashes gone, "/a/b/" has become "/a/b"; the last slash is at 2 and the result
  // is "/a". A path of slashes only is empty by now and has no parent.
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return std::nullopt;
  // The only slash left leads the path, as in "/a". Cutting before it would give an empty string,
  // so the root is returned by name.
  if (pos == 0) return std::string("/");
  return std::string(path.substr(0, pos));
}

}  // namespace vm
