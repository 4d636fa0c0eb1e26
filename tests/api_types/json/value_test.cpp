/*
 * Reads JSON into a generic tree and into typed records, writes both back and compares the
 * results, so that reader, writer and tree conversion are held to matching rules. Text enters
 * through from_json_text, or from_json_bytes for the tagged event at the end. The function
 * from_value starts from a tree that is already parsed, so its refusals carry no line or column.
 * Date-time text and the emptying of moved-from secrets are checked on their own in between. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "api_types/backup_job.h"
#include "api_types/common.h"
#include "api_types/date_time.h"
#include "api_types/json/json.h"
#include "api_types/remote_storage.h"
#include "api_types/secret_text.h"

namespace vm::json {
namespace {

TEST(Value, KeepsKeyOrderAndTheLastOfARepeatedKeyInItsFirstPlace) {
  // The 1 first read for b is replaced by the object, but b keeps its place before a; dropping the
  // old member and appending the new one would write a first.
  auto v = from_json_text<Value>(R"( {"b":1, "a":[true,null,"s",-2,0.5], "b":{"c":[]}} )");
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(to_json(*v), R"({"b":{"c":[]},"a":[true,null,"s",-2,0.5]})");
  // A key that is not there gives a null pointer, so this must hold before the next line follows
  // it.
  ASSERT_NE(v->find("a"), nullptr);
  EXPECT_EQ(v->find("a")->as_array().size(), 5u);
  EXPECT_EQ(v->find("missing"), nullptr);
}

// Objects of every size read alike: a repeated key keeps its first place and takes its
// last value, also for repeats on both sides of where the reader stops
// searching member by member, and for objects far larger than any real reply.
TEST(Value, RepeatedKeysMergeAlikeInSmallAndLargeObjects) {
  struct Case {
    std::size_t keys;
    std::vector<std::size_t> repeated;  // appended again, in this order, after all keys
  };
  // The case {3, {0, 0}} gives k0, k1, k2 with values 0, 1, 2, then k0 twice more with 1000000 and
  // 1000001. The expected object still has three members, k0 first with 1000001.
  const Case cases[] = {
      {3, {0, 0}}, {15, {14}}, {16, {0, 15}}, {17, {16, 0}}, {17, {}}, {40, {3, 39, 3}}, {100'000, {5, 20, 99'999, 20}},
  };
  for (const auto& c : cases) {
    std::string text = "{";
    Value::Object expected;
    // Extends the text and the expected object in step, so the expectation is built without the
    // reader.
    auto add = [&](std::size_t key, std::size_t value) {
      if (text.size() > 1) text += ",";
      text += "\"k" + std::to_string(key) + "\":" + std::to_string(value);
      Value v(static_cast<std::uint64_t>(value));
      // Works because the first pass adds keys 0, 1, 2 and so on, which makes a key equal to its
      // index; a key below the size is therefore a repeat and overwrites in place.
      if (key < expected.size())
        expected[key].value = std::move(v);
      else
        expected.push_back({"k" + std::to_string(key), std::move(v)});
    };
    for (std::size_t i = 0; i < c.keys; ++i) add(i, i);
    // Values from 1000000 up exceed all first values, the largest being 99999, so a member that
    // wrongly kept its old value shows.
    for (std::size_t i = 0; i < c.repeated.size(); ++i) add(c.repeated[i], 1'000'000 + i);
    text += "}";
    auto read = from_json_text<Value>(text);
    ASSERT_TRUE(read) << read.error().to_string();
    ASSERT_EQ(read->as_object().size(), c.keys);
    EXPECT_TRUE(*read == Value(std::move(expected))) << c.keys << " keys";
  }
}

TEST(Value, WritesFloatsInTheirShortestForm) {
  struct Case {
    double value;
    const char* text;
  };
  // The rows lie on both sides of the change of notation: 0.00001 is written out but 1e-7 is not,
  // and 1234567890123456.0 is written out but 1.5e16 is not. Whole numbers keep .0, so they read
  // back as floating point.
  for (auto c : {Case{100.0, "100.0"}, Case{0.1, "0.1"}, Case{1e-7, "1e-7"}, Case{0.00001, "0.00001"},
                 Case{1e300, "1e300"}, Case{1.5e16, "1.5e16"}, Case{1234567890123456.0, "1234567890123456.0"},
                 Case{-0.0, "-0.0"}, Case{2.5e-300, "2.5e-300"}}) {
    EXPECT_EQ(to_json(Value(c.value)), c.text) << c.value;
    auto back = from_json_text<Value>(c.text);
    ASSERT_TRUE(back);
    // Comparing doubles treats -0.0 and 0.0 as equal; the sign of that row is held by the text
    // comparison above.
    EXPECT_EQ(back->as_number().f, c.value) << c.text;
  }
}

TEST(Value, ReadsRecordsOutOfCommandArgumentsWithoutAPosition) {
  auto args = from_json_text<Value>(R"({"request":{"page":2,"page_size":20}})");
  ASSERT_TRUE(args);
  auto request = from_value<api::ListBackupJobsRequest>(*args->find("request"));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->page, 2);
  EXPECT_EQ(request->page_size, 20);

  auto missing = from_value<api::ListBackupJobsRequest>(Value::object({{"page", 1}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "missing field `page_size`");
  // The same member is compared after it has been read from, so from_value must leave the tree
  // unchanged.
  EXPECT_EQ(to_value(*request), *args->find("request"));
}

// What reading `text` as a T comes to: "read", or the refusal.
template <class T>
std::string as_parsed_value(std::string_view text) {
  // Takes the parsed tree without a check, so rows must be well-formed JSON; only the step from
  // tree to T may refuse.
  auto r = from_value<T>(from_json_text<Value>(text).value());
  return r ? "read" : r.error().to_string();
}
template <class T>
std::string as_text(std::string_view text) {
  auto r = from_json_text<T>(text);
  // Uses the message without its position, so one expected text serves inputs of any length.
  return r ? "read" : r.error().message();
}

// Values beyond the fields of an array form: a reply body names the characters that do not
// belong, a parsed value (a command's argument) the length of the array.
TEST(Value, AnArrayFormWithTooManyValuesIsRefusedAsAParsedValueWordsIt) {
  struct Case {
    std::string text;
    std::string (*parsed)(std::string_view);
    std::string (*body)(std::string_view);
    // Also decides what the body must give: "read" stands for both ways, anything else means that
    // the body is refused.
    std::string parsed_refusal;
  };
  using api::ApiError, api::ListBackupJobsRequest, api::SftpAuthConfig;
  std::vector<Case> cases = {
      {"[2,20,7]", as_parsed_value<ListBackupJobsRequest>, as_text<ListBackupJobsRequest>,
       "invalid length 3, expected fewer elements in array"},
      {R"([2, 20, [1, {"a": [3]}], null])", as_parsed_value<ListBackupJobsRequest>, as_text<ListBackupJobsRequest>,
       "invalid length 4, expected fewer elements in array"},
      {R"(["Forbidden",null,1])", as_parsed_value<ApiError>, as_text<ApiError>,
       "invalid length 3, expected fewer elements in array"},
      {R"({"Password":["pw","extra"]})", as_parsed_value<SftpAuthConfig>, as_text<SftpAuthConfig>,
       "invalid length 2, expected fewer elements in array"},
      // As many values as fields read alike both ways.
      {"[2,20]", as_parsed_value<ListBackupJobsRequest>, as_text<ListBackupJobsRequest>, "read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.parsed(c.text), c.parsed_refusal);
    // For [2,20,7] the tree already knows its length, 3, while the text reader stops at the 7
    // without knowing what follows.
    EXPECT_EQ(c.body(c.text), c.parsed_refusal == "read" ? "read" : "trailing characters");
  }
}

TEST(DateTime, WritesTheFewestFractionDigitsThatHoldTheInstant) {
  struct Case {
    const char* read;
    const char* written;
  };
  // Fractions are written with 0, 3, 6 or 9 digits, so .5 becomes .500, and a tenth digit is cut
  // off. Offsets are subtracted, which can change the day: 01:30 at +0200 on 1 March 2024 is 23:30
  // on 29 February. Second 60 becomes the first second of the next minute.
  for (auto c :
       {Case{"2024-05-01T08:00:00Z", "2024-05-01T08:00:00Z"}, Case{"2024-05-01T10:00:00+02:00", "2024-05-01T08:00:00Z"},
        Case{"2024-05-01T10:00:00.5+02:00", "2024-05-01T08:00:00.500Z"},
        Case{"2024-05-01T08:00:00.000001Z", "2024-05-01T08:00:00.000001Z"},
        Case{"2024-05-01T08:00:00.1234567891Z", "2024-05-01T08:00:00.123456789Z"},
        Case{"2024-05-01T08:00:00.120Z", "2024-05-01T08:00:00.120Z"},
        Case{"2024-03-01T01:30:00+0200", "2024-02-29T23:30:00Z"},
        Case{"1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999Z"},
        Case{"2000-01-01T00:00:00-23:59", "2000-01-01T23:59:00Z"}, Case{"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
        Case{"0000-01-01T00:00:00+01:00", "-0001-12-31T23:00:00Z"},
        Case{"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"}}) {
    auto t = DateTime::parse_rfc3339(c.read);
    ASSERT_TRUE(t) << c.read << ": " << t.error();
    EXPECT_EQ(t->to_rfc3339(), c.written) << c.read;
  }
}

TEST(DateTime, RefusesWhatIsNotAnInstant) {
  // Several entries sit just past a limit: 2023 has no 29 February, and an offset of 24:00 fails
  // where 23:59 is read. An offset needs its minutes, with or without the colon.
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-05-01T24:00:00Z",
                          "2024-05-01T08:60:00Z", "2024-05-01T08:00:00+24:00", "2024-05-01T08:00:00.Z", "2024-05-01",
                          "24-05-01T08:00:00Z", "2024-05-01T08:00:00+02", "2024-05-01T08:00:00 Z junk", ""}) {
    EXPECT_FALSE(DateTime::parse_rfc3339(bad)) << bad;
  }
  auto now = DateTime::now();
  EXPECT_EQ(DateTime::from_time_point(now.to_time_point()), now);
}

TEST(SecretText, CopiesAreEqualAndAMovedFromSecretIsEmpty) {
  // Long and short texts are both tried, since a string can hand over a heap buffer when moved but
  // has to copy characters stored within itself, leaving the source to be cleared.
  SecretText a("hunter2 with a text longer than the short-string buffer");
  SecretText b = a;
  EXPECT_EQ(a, b);
  SecretText c = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the wipe is the point
  EXPECT_EQ(c, b);
  SecretText small("pw");
  SecretText d = std::move(small);
  EXPECT_TRUE(small.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(d.view(), "pw");
}

}  // namespace
}  // namespace vm::json

namespace vm::json::demo {

// Shaped like an event record: a tag beside the fields of each variant.
struct Event {
  // The macro below names no enumerator, so the order of its variants must match the order here.
  enum class Kind { Started, Next, Stopped };
  Kind kind = Kind::Started;
  Uuid config_id;
  std::string config_name;
  DateTime timestamp;
  // Compares the fields of all variants, so reading a Started event must leave timestamp at its
  // default for the round trip to be equal.
  bool operator==(const Event&) const = default;
};
VM_JSON_INTERNALLY_TAGGED(Event, "type",
                          struct_variant("Started", field("config_id", &Self::config_id),
                                         field("config_name", &Self::config_name)),
                          struct_variant("Next", field("timestamp", &Self::timestamp)), unit("Stopped"))

TEST(InternallyTagged, WritesTheTagFirstAndReadsItAnywhere) {
  Event e{Event::Kind::Started, *Uuid::parse("00000000-0000-0000-0000-000000000001"), "Docs", {}};
  EXPECT_EQ(to_json(e),
            R"({"type":"Started","config_id":"00000000-0000-0000-0000-000000000001","config_name":"Docs"})");
  // The name comes before the tag and has to be kept until the tag tells which variant it belongs
  // to.
  auto back = from_json_bytes<Event>(
      R"({"config_name":"Docs","x":[1],"type":"Started","config_id":"00000000000000000000000000000001"})");
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, e);
  EXPECT_EQ(to_json(Event{Event::Kind::Stopped, {}, {}, {}}), R"({"type":"Stopped"})");
  struct Case {
    const char* input;
    const char* error;
  };
  // Refusals inside an object stand at its closing brace, even the repeated tag, whose second key
  // ends at 21 but is reported at 29. The array is refused before anything is consumed, hence
  // column 0.
  for (auto c :
       {Case{R"({"timestamp":"2024-05-01T08:00:00Z"})", "missing field `type` at line 1 column 36"},
        Case{R"({"type":"Next","type":"Next"})", "duplicate field `type` at line 1 column 29"},
        Case{R"({"type":"Later"})",
             "unknown variant `Later`, expected one of `Started`, `Next`, `Stopped` at line 1 column 16"},
        Case{R"({"type":"Next"})", "missing field `timestamp` at line 1 column 15"},
        Case{R"(["Next"])", "invalid type: sequence, expected internally tagged enum Event at line 1 column 0"}}) {
    auto r = from_json_bytes<Event>(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().to_string(), c.error) << c.input;
  }
}

}  // namespace vm::json::demo
