/*
 * Decides which paths a backup leaves out. Presets, custom rules and plain globs are expanded to
 * glob strings, each glob is translated to an RE2 expression, and all of them are compiled into
 * one RE2::Set that tests a path against the whole list at once. The set numbers its expressions
 * in the order they are added, so patterns_ must keep that order for matching_pattern to name the
 * right glob. glob_to_regex and normalize_path_separators both turn backslashes into "/", so that
 * patterns and paths agree on the separator.
 */
#include "applications/backup/exclusion_matcher.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>

#include "domain/utf8.h"

namespace vm {
namespace {

constexpr std::array<std::string_view, 6> kTemporaryAndCache{"**/*.tmp",     "**/*.temp", "**/*.cache",
                                                             "**/.cache/**", "**/tmp/**", "**/temp/**"};
constexpr std::array<std::string_view, 14> kInstallersAndArchives{
    "**/*.dmg", "**/*.pkg", "**/*.msi",    "**/*.exe", "**/*.deb", "**/*.rpm", "**/*.AppImage",
    "**/*.zip", "**/*.tar", "**/*.tar.gz", "**/*.tgz", "**/*.7z",  "**/*.rar", "**/*.iso"};
constexpr std::array<std::string_view, 7> kDeveloperDependencies{
    "**/node_modules/**", "**/target/**", "**/dist/**", "**/build/**", "**/.venv/**", "**/venv/**", "**/.gradle/**"};
constexpr std::array<std::string_view, 4> kOsMetadata{".DS_Store", "**/.DS_Store", "**/Thumbs.db", "**/desktop.ini"};

// Each glob character becomes a one-character class, so a rule's value matches literally.
std::string escape_glob(std::string_view value) {
  // For example, "a[1]" becomes "a[[]1[]]". The "[]]" part relies on character_class taking a "]"
  // in first place as a member.
  std::string out;
  for (char c : value) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '{' || c == '}') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

std::string regex_literal(char32_t c) {
  // Characters outside this list are written as hex escapes, so none can act as a regex operator:
  // "." becomes \x{2e}.
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '/' || c == '_')
    return std::string(1, static_cast<char>(c));
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%x}", static_cast<unsigned>(c));
  return buf;
}

// Translates one glob into an RE2 expression (anchoring is the set's).
class GlobTranslator {
 public:
  explicit GlobTranslator(std::u32string pattern) : p_(std::move(pattern)) {}

  // The parsing methods share i_: each starts at its own construct and on success leaves i_ where
  // the caller goes on reading. Nothing resets it, so one object translates one pattern.
  std::expected<std::string, std::string> translate() {
    std::vector<Token> tokens;
    if (auto r = sequence(tokens, false); !r) return std::unexpected(r.error());
    return join(tokens);
  }

 private:
  // Slash marks a plain separator, which a "**" right after it takes back and folds into its own
  // expression.
  enum class Kind { Slash, Other };
  struct Token {
    Kind kind;
    std::string regex;
  };

  static std::string join(const std::vector<Token>& tokens) {
    std::string out;
    for (const auto& t : tokens) out += t.regex;
    return out;
  }

  // Counted from 1 in code points, not bytes: in "é[" the bracket is at position 2.
  std::string position(std::size_t at) const { return "position " + std::to_string(at + 1); }

  // Reads tokens up to the end, or (inside braces) up to the next "," or "}".
  std::expected<void, std::string> sequence(std::vector<Token>& tokens, bool in_braces) {
    while (i_ < p_.size()) {
      char32_t c = p_[i_];
      // The delimiter is left unread, because alternatives() needs it to tell another part from
      // the end of the group. Outside braces both characters are ordinary.
      if (in_braces && (c == ',' || c == '}')) return {};
      if (c == '?') {
        // "?" and "*" match "/" as well: "a?b" matches "a/b", and "*.tmp" matches "x/y.tmp".
        tokens.push_back({Kind::Other, "."});
        ++i_;
      } else if (c == '*') {
        double_star_or_star(tokens);
      } else if (c == '[') {
        auto cls = character_class();
        if (!cls) return std::unexpected(cls.error());
        tokens.push_back({Kind::Other, *cls});
      } else if (c == '{') {
        // Refusing nested groups also limits the recursion between sequence() and alternatives()
        // to one level.
        if (in_braces) return std::unexpected("nested brace group at " + position(i_) + ": groups do not nest");
        auto alt = alternatives();
        if (!alt) return std::unexpected(alt.error());
        tokens.push_back({Kind::Other, *alt});
      } else {
        tokens.push_back({c == '/' ? Kind::Slash : Kind::Other, regex_literal(c)});
        ++i_;
      }
    }
    return {};
  }

  void double_star_or_star(std::vector<Token>& tokens) {
    bool twice = i_ + 1 < p_.size() && p_[i_ + 1] == '*';
    bool after_separator = i_ == 0 || p_[i_ - 1] == '/';
    std::size_t next = i_ + 2;
    bool at_end = next == p_.size();
    bool before_separator = !at_end && p_[next] == '/';
    // "**" spans whole folders only when it fills a component, bounded by "/" or an end of the
    // pattern; a brace does not count as a bound. Elsewhere, as in "a**b", it means the same as a
    // single "*".
    if (!twice || !after_separator || !(at_end || before_separator)) {
      tokens.push_back({Kind::Other, ".*"});
      i_ += twice ? 2 : 1;
      return;
    }
    if (i_ == 0) {
      if (at_end) {
        tokens.push_back({Kind::Other, ".*"});
        i_ = next;
      } else {
        tokens.push_back({Kind::Other, "(?:.*/)?"});
        i_ = next + 1;
      }
      return;
    }
    if (!tokens.empty() && tokens.back().kind == Kind::Slash) {
      tokens.pop_back();
      tokens.push_back({Kind::Other, at_end ? "/.*" : "(?:/|/.*/)"});
    } else {
      // The separator before was taken by an earlier "**" component.
      tokens.push_back({Kind::Other, at_end ? ".*" : "(?:.*/)?"});
    }
    i_ = at_end ? next : next + 1;
  }

  std::expected<std::string, std::string> character_class() {
    std::size_t open = i_;
    std::size_t j = i_ + 1;
    bool negated = j < p_.size() && (p_[j] == '!' || p_[j] == '^');
    if (negated) ++j;
    std::string members;
    bool first = true;
    for (;;) {
      if (j >= p_.size()) return std::unexpected("unclosed character class: '[' at " + position(open) + " has no ']'");
      char32_t c = p_[j];
      // A "]" straight after "[" or "[!" is a member, so "[]]" matches "]" while "[]" alone is
      // reported as unclosed.
      if (c == ']' && !first) {
        ++j;
        break;
      }
      first = false;
      // A "-" just before the closing bracket is an ordinary member: "[a-]" matches "a" or "-",
      // while "[a-c]" is a range.
      if (j + 2 < p_.size() && p_[j + 1] == '-' && p_[j + 2] != ']') {
        char32_t last = p_[j + 2];
        if (last < c)
          return std::unexpected("character range at " + position(j) + " runs backwards (" + encode_utf8({&c, 1}) +
                                 "-" + encode_utf8({&last, 1}) + ")");
        members += regex_literal_in_class(c) + "-" + regex_literal_in_class(last);
        j += 3;
      } else {
        members += regex_literal_in_class(c);
        ++j;
      }
    }
    i_ = j;
    // A negated class matches "/" too, as "?" does.
    return std::string(negated ? "[^" : "[") + members + "]";
  }

  static std::string regex_literal_in_class(char32_t c) {
    // Members are written as hex escapes, letters included, so that "^", "-" or "]" cannot gain a
    // meaning inside the class.
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\x{%x}", static_cast<unsigned>(c));
    return buf;
  }

  std::expected<std::string, std::string> alternatives() {
    std::size_t open = i_;
    ++i_;
    std::vector<std::string> parts;
    for (;;) {
      std::vector<Token> tokens;
      if (auto r = sequence(tokens, true); !r) return std::unexpected(r.error());
      if (i_ >= p_.size()) return std::unexpected("unclosed brace group: '{' at " + position(open) + " has no '}'");
      // Empty alternatives are dropped: "a{,b}" matches "ab" but not "a". A group with nothing in
      // it, as in "a{}", adds nothing to the expression.
      if (!tokens.empty()) parts.push_back(join(tokens));
      // After the check above, the character here can only be "," or "}", the two at which
      // sequence() stops inside braces.
      if (p_[i_++] == '}') break;
    }
    if (parts.empty()) return std::string();
    std::string out = "(?:";
    for (std::size_t k = 0; k < parts.size(); ++k) out += (k ? "|" : "") + parts[k];
    return out + ")";
  }

  std::u32string p_;
  std::size_t i_ = 0;
};

std::expected<std::string, std::string> glob_to_regex(std::string_view pattern) {
  auto cps = decode_utf8(pattern);
  if (!cps) return std::unexpected(std::string("the pattern is not valid UTF-8"));
  std::replace(cps->begin(), cps->end(), U'\\', U'/');
  return GlobTranslator(std::move(*cps)).translate();
}

// Path components as the platform compares them: repeated and "." separators fold away.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  // The leading "/" is a component of its own, so "/a" and "a" never compare equal.
  if (path.starts_with('/')) out.push_back("/");
  bool first = true;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto part = path.substr(0, slash);
    // "a//b/./c" gives a, b, c. A "." is kept only at the start of a relative path, so "./a" gives
    // ".", "a". The parts are views into `path` and must not outlive its text.
    if (!part.empty() && (part != "." || (first && out.empty()))) out.push_back(part);
    first = false;
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return out;
}

}  // namespace

struct ExclusionMatcher::Compiled {
  // Anchoring at both ends makes an expression match the whole path or not at all: the glob "tmp"
  // matches "tmp" but not "a/tmp".
  explicit Compiled(const RE2::Options& options) : set(options, RE2::ANCHOR_BOTH) {}
  RE2::Set set;
};

std::span<const std::string_view> preset_patterns(BackupExclusionPreset preset) {
  switch (preset) {
    case BackupExclusionPreset::TemporaryAndCache:
      return kTemporaryAndCache;
    case BackupExclusionPreset::InstallersAndArchives:
      return kInstallersAndArchives;
    case BackupExclusionPreset::DeveloperDependencies:
      return kDeveloperDependencies;
    case BackupExclusionPreset::OsMetadata:
      return kOsMetadata;
  }
  return {};
}

std::optional<std::string> custom_rule_pattern(BackupExclusionRuleKind kind, std::string_view value) {
  std::string_view v = trim_unicode_white_space(value);
  if (v.empty()) return std::nullopt;
  if (kind == BackupExclusionRuleKind::FileExtension) {
    while (v.starts_with('.')) v.remove_prefix(1);
  }
  std::string e = escape_glob(v);
  switch (kind) {
    case BackupExclusionRuleKind::FileExtension:
      return "**/*." + e;
    case BackupExclusionRuleKind::FolderName:
      return "**/" + e + "/**";
    case BackupExclusionRuleKind::FileOrFolderName:
      return "**/" + e;
    case BackupExclusionRuleKind::PathContains:
      return "**/*" + e + "*/**";
  }
  return std::nullopt;
}

StorageResult<ExclusionMatcher> ExclusionMatcher::from_patterns(std::vector<std::string> patterns) {
  ExclusionMatcher m;
  // Without patterns no set is built, and both lookups answer at once from the empty compiled_.
  if (patterns.empty()) return m;
  RE2::Options options;
  options.set_log_errors(false);
  // Lets "." match a line feed too, so a file name that contains one is still covered by "*" and
  // "?".
  options.set_dot_nl(true);
  // 64 << 20 is 64 MiB, the memory limit for the set; one that needs more fails in Compile()
  // below.
  options.set_max_mem(64 << 20);
  auto compiled = std::make_shared<Compiled>(options);
  for (const auto& pattern : patterns) {
    auto regex = glob_to_regex(pattern);
    std::string error;
    // Add returns the expression's index, or -1 when RE2 rejects it. Storing that error in `regex`
    // gives both kinds of failure one exit, and a single bad pattern fails the whole matcher.
    if (regex && compiled->set.Add(*regex, &error) < 0) regex = std::unexpected(error);
    if (!regex)
      return std::unexpected(
          StorageError::internal("Invalid exclusion glob pattern `" + pattern + "`: " + regex.error()));
  }
  // RE2 requires this after the last Add and before the first Match.
  if (!compiled->set.Compile())
    return std::unexpected(
        StorageError::internal("Failed to build exclusion GlobSet: the patterns exceed the matcher's memory limit"));
  m.compiled_ = std::move(compiled);
  m.patterns_ = std::move(patterns);
  return m;
}

bool ExclusionMatcher::is_excluded(std::string_view relative_path, bool is_directory) const {
  if (!compiled_) return false;
  if (compiled_->set.Match(relative_path, nullptr)) return true;
  if (!is_directory) return false;
  std::string with_slash;
  with_slash.reserve(relative_path.size() + 1);
  with_slash.append(relative_path).push_back('/');
  return compiled_->set.Match(with_slash, nullptr);
}

std::optional<std::string> ExclusionMatcher::matching_pattern(std::string_view relative_path) const {
  if (!compiled_) return std::nullopt;
  std::vector<int> matched;
  if (!compiled_->set.Match(relative_path, &matched) || matched.empty()) return std::nullopt;
  // The lowest index is the pattern listed first, whatever order the set reports its matches in.
  return patterns_[static_cast<std::size_t>(*std::min_element(matched.begin(), matched.end()))];
}

std::string normalize_path_separators(std::string_view source_directory, std::string_view entry_path) {
  auto base = components(source_directory);
  auto entry = components(entry_path);
  std::string rest;
  if (base.empty()) {
    rest = std::string(entry_path);
  } else if (entry.size() >= base.size() && std::equal(base.begin(), base.end(), entry.begin())) {
    for (std::size_t k = base.size(); k < entry.size(); ++k) {
      if (k > base.size()) rest += '/';
      rest += entry[k];
    }
  } else {
    rest = std::string(entry_path);
  }
  // The result is meant for matching, not for opening the file: bytes that are not UTF-8 are
  // replaced, and a backslash within a name becomes "/".
  std::string text = to_utf8_lossy(rest);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::vector<std::string> exclusion_entry_patterns(const api::BackupExclusionEntry& entry) {
  std::vector<std::string> out;
  if (const auto* preset = std::get_if<api::BackupExclusionPreset>(&entry.value)) {
    for (auto p : preset_patterns(*preset)) out.emplace_back(p);
  } else if (const auto* rule = std::get_if<api::BackupExclusionRule>(&entry.value)) {
    // A disabled rule adds no pattern, the same result as a rule with a blank value.
    if (!rule->enabled) return out;
    if (auto p = custom_rule_pattern(rule->kind, rule->value)) out.push_back(std::move(*p));
  } else {
    // A plain string is used as a glob as it stands; unlike a rule's value, its wildcards are not
    // escaped.
    out.push_back(std::get<std::string>(entry.value));
  }
  return out;
}

std::vector<std::string> exclusion_patterns(const api::BackupExclusionConfig& config) {
  std::vector<std::string> out;
  // The order of the entries is kept, which decides the pattern that matching_pattern reports when
  // several match.
  for (const auto& entry : config.entries) {
    auto patterns = exclusion_entry_patterns(entry);
    out.insert(out.end(), std::make_move_iterator(patterns.begin()), std::make_move_iterator(patterns.end()));
  }
  return out;
}

StorageResult<ExclusionMatcher> build_exclusion_matcher(const api::BackupExclusionConfig& config) {
  return ExclusionMatcher::from_patterns(exclusion_patterns(config));
}

}  // namespace vm
