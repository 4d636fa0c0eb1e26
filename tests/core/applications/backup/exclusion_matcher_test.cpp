/*
 * Pins down which paths a backup leaves out, from the glob dialect up to a whole exclusion
 * configuration. Presets, custom rules and raw globs become one ordered list of patterns, which
 * compiles into a matcher as a whole or not at all. The matcher then answers for a path relative
 * to the source folder, with a flag that tells a folder from a file. Most tests walk a table of
 * cases and print the failing row, so a change to the dialect shows up as the exact pattern and
 * path it affects.
 */
#include "applications/backup/exclusion_matcher.h"

#include <gtest/gtest.h>

namespace vm {
namespace {

using Kind = BackupExclusionRuleKind;

// A pattern that fails to compile is recorded as a test failure, and a default matcher takes its
// place, so a table goes on to its next row instead of dereferencing an error. The error message
// is read only when the expectation fails, as there is no error to read otherwise.
ExclusionMatcher matcher_of(std::vector<std::string> patterns) {
  auto m = ExclusionMatcher::from_patterns(std::move(patterns));
  EXPECT_TRUE(m) << m.error().message();
  return m ? std::move(*m) : ExclusionMatcher();
}

// Each row compiles its pattern alone, so no other pattern can account for a match.
TEST(ExclusionMatcher, GlobDialect) {
  struct Case {
    std::string pattern;
    std::string path;
    bool dir;
    bool excluded;
  };
  std::vector<Case> cases = {
      // a leading "**/": no folder or any number of them
      {"**/*.tmp", "a.tmp", false, true},
      {"**/*.tmp", "x/y/a.tmp", false, true},
      {"**/*.tmp", "a.tmpx", false, false},
      {"**/.DS_Store", "a/b/.DS_Store", false, true},
      {".DS_Store", ".DS_Store", false, true},
      {".DS_Store", "a/.DS_Store", false, false},
      // a trailing "/**": below the folder and the folder with "/", not the bare folder
      {"docs/**", "docs/a/b", false, true},
      {"docs/**", "docs/", false, true},
      {"docs/**", "docs", false, false},
      {"docs/**", "docs", true, true},
      {"docs/**", "docsx/a", false, false},
      {"**/node_modules/**", "web/node_modules", true, true},
      {"**/node_modules/**", "node_modules", true, true},
      {"**/node_modules/**", "web/node_modules", false, false},
      {"**/node_modules/**", "web/node_modules/x/y.js", false, true},
      {"**/node_modules/**", "web/my_node_modules/y.js", false, false},
      // "/**/" in the middle: one "/" or any number of folders
      {"a/**/b", "a/b", false, true},
      {"a/**/b", "a/x/b", false, true},
      {"a/**/b", "a/x/y/b", false, true},
      {"a/**/b", "ab", false, false},
      {"a/**/b", "a/xb", false, false},
      {"**", "any/thing/at/all", false, true},
      {"**/**", "a/b", false, true},
      // "*" and "?" cross "/"; "**" that is not a whole component acts as "*"
      {"*.log", "a/b/c.log", false, true},
      {"*.log", "c.log", false, true},
      {"*.log", "c.logx", false, false},
      {"*.txt", "atxt", false, false},
      {"a?b", "a/b", false, true},
      {"a?b", "ab", false, false},
      {"a?b", "a\nb", false, true},
      {"a**b", "a/x/yb", false, true},
      {"x**/y", "x/y", false, true},
      // classes
      {"[abc].txt", "b.txt", false, true},
      {"[abc].txt", "d.txt", false, false},
      {"[!abc].txt", "d.txt", false, true},
      {"[!abc].txt", "a.txt", false, false},
      {"[^a].txt", "b.txt", false, true},
      {"[a-c]x", "bx", false, true},
      {"[a-c]x", "dx", false, false},
      {"[]]x", "]x", false, true},
      {"[a-]x", "-x", false, true},
      {"x[!a]y", "x/y", false, true},
      {"[é]t[é-ê]", "été", false, true},
      // braces
      {"*.{jpg,png}", "a/b.png", false, true},
      {"*.{jpg,png}", "a/b.gif", false, false},
      {"x{a,}", "xa", false, true},
      {"x{a,}", "x", false, false},
      {"{a,b*}/**", "bz/c", false, true},
      {"{[,]x,y}", ",x", false, true},
      // a backslash stands for "/"
      {"docs\\*.tmp", "docs/a.tmp", false, true},
      {"**\\build\\**", "a/build", true, true},
      // literal characters, case-sensitively
      {"**/*.TMP", "x.TMP", false, true},
      {"**/*.TMP", "x.tmp", false, false},
      {"a+b(c)|$^.txt", "a+b(c)|$^.txt", false, true},
      {"a+b(c)|$^.txt", "aab(c)|$^.txt", false, false},
      {"}a,b]", "}a,b]", false, true},
  };
  for (const auto& c : cases) {
    auto m = matcher_of({c.pattern});
    EXPECT_EQ(m.is_excluded(c.path, c.dir), c.excluded) << c.pattern << " on " << c.path << (c.dir ? " (dir)" : "");
  }
}

// A build must not drop the bad pattern and go on with the rest, or the backup would silently
// include files the user meant to leave out.
TEST(ExclusionMatcher, APatternThatDoesNotCompileFailsTheWholeBuild) {
  struct Case {
    std::string pattern;
    std::string message;
  };
  // Positions in the messages count from 1: in `src/[abc` the bracket is the fifth character, and
  // in `{a,{b,c}}` the inner brace is the fourth. For a backwards range the position is that of
  // its first character, not of the bracket.
  std::vector<Case> cases = {
      {"src/[abc", "Invalid exclusion glob pattern `src/[abc`: unclosed character class: '[' at position 5 has no ']'"},
      {"[]", "Invalid exclusion glob pattern `[]`: unclosed character class: '[' at position 1 has no ']'"},
      {"*.{jpg,png", "Invalid exclusion glob pattern `*.{jpg,png`: unclosed brace group: '{' at position 3 has no '}'"},
      {"{a,{b,c}}", "Invalid exclusion glob pattern `{a,{b,c}}`: nested brace group at position 4: groups do not nest"},
      {"[z-a]", "Invalid exclusion glob pattern `[z-a]`: character range at position 2 runs backwards (z-a)"},
      {"bad\xFF", "Invalid exclusion glob pattern `bad\xFF`: the pattern is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    // The bad pattern sits between two good ones, so the error must come through wherever it
    // stands in the list and must name that pattern, not a neighbour.
    auto m = ExclusionMatcher::from_patterns({"**/*.tmp", c.pattern, "**/*.log"});
    ASSERT_FALSE(m) << c.pattern;
    EXPECT_EQ(m.error().kind(), StorageError::Kind::Internal);
    EXPECT_EQ(m.error().message(), c.message);
    EXPECT_FALSE(m.error().source());
  }
}

// The lookup takes no folder flag, so it treats the path as a file would be treated, unlike
// is_excluded with its second argument set.
TEST(ExclusionMatcher, MatchingPatternNamesTheFirstMatchAndIgnoresTheFolderForm) {
  auto m = matcher_of({"**/build/**", "*.log", "**/*.log", "*.log"});
  EXPECT_EQ(m.matching_pattern("a/x.log"), "*.log");
  EXPECT_EQ(matcher_of({"**/*.log", "*.log"}).matching_pattern("a/x.log"), "**/*.log");
  EXPECT_EQ(m.matching_pattern("app/build/out.o"), "**/build/**");
  EXPECT_EQ(m.matching_pattern("app/build"), std::nullopt);
  EXPECT_TRUE(m.is_excluded("app/build", true));
  EXPECT_EQ(m.matching_pattern("readme.md"), std::nullopt);
  // The repeated "*.log" is kept, so the list stays the same length as the one passed in.
  EXPECT_EQ(m.patterns().size(), 4u);
}

// With no patterns the matcher excludes nothing, not even names that a preset would cover, so
// presets apply only when they are asked for.
TEST(ExclusionMatcher, NoPatternsExcludeNothing) {
  auto m = matcher_of({});
  EXPECT_TRUE(m.empty());
  EXPECT_FALSE(m.is_excluded("a.tmp", false));
  EXPECT_FALSE(m.is_excluded("node_modules", true));
  EXPECT_EQ(m.matching_pattern("a.tmp"), std::nullopt);
}

TEST(ExclusionMatcher, PresetsKeepTheirOrderAndCompileTogether) {
  // The presets are joined in a fixed order, and the indexes checked below are the borders between
  // them.
  std::vector<std::string> all;
  for (auto p : {BackupExclusionPreset::TemporaryAndCache, BackupExclusionPreset::InstallersAndArchives,
                 BackupExclusionPreset::DeveloperDependencies, BackupExclusionPreset::OsMetadata})
    for (auto pattern : preset_patterns(p)) all.emplace_back(pattern);
  // The sizes place the borders: 6 patterns fill 0 to 5, 14 more reach 19, 7 reach 26 and the last
  // 4 start at 27. It asserts rather than expects because the lines below index into the list. A
  // pattern added to a preset shifts these numbers.
  ASSERT_EQ(all.size(), 6u + 14u + 7u + 4u);
  EXPECT_EQ(all.front(), "**/*.tmp");
  EXPECT_EQ(all[5], "**/temp/**");
  EXPECT_EQ(all[6], "**/*.dmg");
  EXPECT_EQ(all[19], "**/*.iso");
  EXPECT_EQ(all[20], "**/node_modules/**");
  EXPECT_EQ(all[26], "**/.gradle/**");
  EXPECT_EQ(all[27], ".DS_Store");
  EXPECT_EQ(all.back(), "**/desktop.ini");
  // Compiling the joined list shows that no preset pattern is malformed, since a single one would
  // fail the build.
  auto m = matcher_of(all);
  EXPECT_EQ(m.matching_pattern("a/b.tar.gz"), "**/*.tar.gz");
  EXPECT_EQ(m.matching_pattern(".DS_Store"), ".DS_Store");
  EXPECT_TRUE(m.is_excluded("project/.venv", true));
  EXPECT_FALSE(m.is_excluded("project/notes.md", false));
}

TEST(ExclusionMatcher, CustomRulesBecomeEscapedPatterns) {
  struct Case {
    Kind kind;
    std::string value;
    // Empty when the value is blank and the rule therefore has no pattern.
    std::optional<std::string> pattern;
  };
  std::vector<Case> cases = {
      {Kind::FileExtension, " ..TMP ", "**/*.TMP"},
      {Kind::FileExtension, "...", "**/*."},
      {Kind::FileExtension, "   ", std::nullopt},
      {Kind::FolderName, "\u00A0\u3000\t", std::nullopt},
      {Kind::FolderName, "node_modules", "**/node_modules/**"},
      {Kind::FileOrFolderName, "\u2003notes.txt\n", "**/notes.txt"},
      {Kind::PathContains, "cache", "**/*cache*/**"},
      {Kind::FolderName, "[draft]", "**/[[]draft[]]/**"},
      {Kind::FileOrFolderName, "a*b?", "**/a[*]b[?]"},
      {Kind::PathContains, "{x,y}", "**/*[{]x,y[}]*/**"},
  };
  for (const auto& c : cases) EXPECT_EQ(custom_rule_pattern(c.kind, c.value), c.pattern) << c.value;
}

// Runs the generated patterns through a matcher, so that the escaping is judged by what it matches
// and not only by its text.
TEST(ExclusionMatcher, CustomRulesExcludeWhatTheirKindNames) {
  struct Case {
    Kind kind;
    std::string value;
    std::string path;
    bool dir;
    bool excluded;
  };
  std::vector<Case> cases = {
      {Kind::FileExtension, " ..TMP ", "x.TMP", false, true},
      {Kind::FileExtension, " ..TMP ", "a/b/x.TMP", false, true},
      {Kind::FileExtension, " ..TMP ", "x.tmp", false, false},
      {Kind::FolderName, "node_modules", "web/node_modules", true, true},
      {Kind::FolderName, "node_modules", "web/node_modules/a/b.js", false, true},
      {Kind::FolderName, "node_modules", "web/node_modules", false, false},
      {Kind::FileOrFolderName, "notes.txt", "notes.txt", false, true},
      {Kind::FileOrFolderName, "notes.txt", "a/b/notes.txt", false, true},
      {Kind::PathContains, "cache", "a/mycache", true, true},
      {Kind::PathContains, "cache", "a/mycache/x/y", false, true},
      {Kind::PathContains, "cache", "a/mycache.txt", false, false},
      // glob characters in a value match only themselves
      {Kind::FolderName, "[draft]", "x/[draft]", true, true},
      {Kind::FolderName, "[draft]", "x/d", true, false},
      {Kind::FileOrFolderName, "a*b", "a*b", false, true},
      {Kind::FileOrFolderName, "a*b", "aXb", false, false},
      {Kind::FileOrFolderName, "[", "dir/[", false, true},
      {Kind::FileOrFolderName, "{x,y}", "{x,y}", false, true},
      {Kind::FileOrFolderName, "{x,y}", "x", false, false},
  };
  for (const auto& c : cases) {
    // The optional is dereferenced unchecked, so a row added to this table needs a value that is
    // not blank.
    auto m = matcher_of({*custom_rule_pattern(c.kind, c.value)});
    EXPECT_EQ(m.is_excluded(c.path, c.dir), c.excluded) << c.value << " on " << c.path;
  }
}

// Patterns are matched against paths relative to the source with "/" as separator, so the
// conversion has to give one spelling for one entry.
TEST(ExclusionMatcher, RelativePathsForMatching) {
  struct Case {
    std::string source;
    std::string entry;
    std::string relative;
  };
  // The source is compared by whole components: "/database/x" merely shares letters with "/data"
  // and comes back unchanged. The source itself becomes an empty path, doubled slashes and "."
  // vanish, a backslash turns into "/", as it does in patterns, and a byte that is not valid UTF-8
  // becomes U+FFFD.
  std::vector<Case> cases = {
      {"/data", "/data/sub/file.txt", "sub/file.txt"},
      {"/data", "/data", ""},
      {"/data/", "/data/sub", "sub"},
      {"/data", "/data//sub/./f", "sub/f"},
      {"/data", "/database/x", "/database/x"},
      {"/data", "/data/a\\b", "a/b"},
      {"/data", "/data/bad\xFFname", "bad\uFFFDname"},
      {"/", "/etc/hosts", "etc/hosts"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_path_separators(c.source, c.entry), c.relative) << c.entry;
}

}  // namespace
}  // namespace vm

namespace vm {
namespace {

TEST(ExclusionConfig, EntriesBecomePatternsInOrder) {
  // Six entries give seven patterns. The disabled rule "2" and the blank rule "3" add none, the
  // preset expands to four at its own place, and the other three add one each. The raw glob is
  // taken as written, while rule values are escaped.
  api::BackupExclusionConfig config{{
      {api::BackupExclusionRule{"1", true, api::BackupExclusionRuleKind::FileExtension, " ..log "}},
      {std::string("photos/raw/**")},
      {api::BackupExclusionRule{"2", false, api::BackupExclusionRuleKind::FolderName, "cache"}},
      {api::BackupExclusionRule{"3", true, api::BackupExclusionRuleKind::FolderName, "   "}},
      {api::BackupExclusionPreset::OsMetadata},
      {api::BackupExclusionRule{"4", true, api::BackupExclusionRuleKind::FileOrFolderName, "a[1]"}},
  }};
  std::vector<std::string> want = {"**/*.log",
                                   "photos/raw/**",
                                   ".DS_Store",
                                   "**/.DS_Store",
                                   "**/Thumbs.db",
                                   "**/desktop.ini",
                                   *custom_rule_pattern(api::BackupExclusionRuleKind::FileOrFolderName, "a[1]")};
  EXPECT_EQ(exclusion_patterns(config), want);
  auto matcher = build_exclusion_matcher(config);
  ASSERT_TRUE(matcher.has_value());
  EXPECT_TRUE(matcher->is_excluded("deep/x.log", false));
  // The brackets are matched literally. Unescaped, "a[1]" would be a class and would match "a1",
  // which the next line rules out.
  EXPECT_TRUE(matcher->is_excluded("docs/a[1]", false));
  EXPECT_FALSE(matcher->is_excluded("docs/a1", false));
  // The rule for "cache" is switched off, so its folder is still backed up.
  EXPECT_FALSE(matcher->is_excluded("cache/file", false));
  // An empty configuration is not an error: it builds a matcher with no patterns.
  EXPECT_TRUE(build_exclusion_matcher({}).value().empty());
}

TEST(ExclusionConfig, ABrokenGlobEntryFailsTheWholeMatcher) {
  // A raw glob entry is not escaped as a rule value is, so its unclosed bracket reaches the
  // compiler and fails the build.
  auto m = build_exclusion_matcher({{{std::string("a/[b")}}});
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().message().starts_with("Invalid exclusion glob pattern `a/[b`: ")) << m.error().message();
}

}  // namespace
}  // namespace vm
