// The record rules as a table: each input, read as the record or value named, must give the
// exact error text with its line and column, or read.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "api_types/backup_config.h"
#include "api_types/backup_job.h"
#include "api_types/common.h"
#include "api_types/gc.h"
#include "api_types/local_device.h"
#include "api_types/remote_file_version.h"
#include "api_types/remote_storage.h"
#include "api_types/restore_job.h"
#include "api_types/user.h"

namespace vm::api {
namespace {

using json::from_json_bytes;

// The outcome of reading `input` as T: "ok" or the error's display text.
template <class T>
std::string outcome(std::string_view input) {
  // The bytes go in unchecked by this helper, so rows holding bytes such as \xff test the reader's
  // own UTF-8 refusal. The value that was read is dropped: "ok" says that the input was accepted,
  // not what it became. The written forms of read values are compared in the last test.
  auto r = from_json_bytes<T>(input);
  return r ? "ok" : r.error().to_string();
}

// One row of a table. Rows for different record types share one vector because the type is hidden
// inside read; the other members are plain text.
struct Case {
  // Printed only when the row fails, together with the input, so it should tell which rule the row
  // holds.
  const char* rule;
  // Takes a view and must not keep it: run passes a view of the row's own input, which lives as
  // long as the table.
  std::function<std::string(std::string_view)> read;
  // An owning string, since many inputs are joined at run time from pieces such as id() and kTime.
  std::string input;
  // Compared whole, position included. Changing the length of an input therefore moves the column
  // expected here, even when the refusal stays the same.
  std::string expected;
};

// Turns a type into a value that fits the read member. The row writes as<T>() with the call, and
// the returned function captures nothing, so it can be copied freely into the table.
template <class T>
std::function<std::string(std::string_view)> as() {
  return [](std::string_view s) { return outcome<T>(s); };
}

// The quotes belong to the constant, so it can be dropped into JSON as a complete string. It is 38
// characters long, 36 for the identifier and 2 for the quotes, and expected columns rest on that:
// {"ID": takes 6, the identifier ends at 44, and the closing brace stands at 45.
constexpr const char* kId = "\"0190f0c2-7a3b-7c4d-8e5f-0123456789ab\"";
// Gives a std::string so that literals can be joined to it with +; two character pointers cannot
// be added.
std::string id() { return kId; }
// Quoted like the identifier and 22 characters long, which the columns of the longer inputs count
// in.
const std::string kTime = "\"2024-05-01T08:00:00Z\"";

// Uses EXPECT rather than ASSERT, so a failing row does not hide the ones after it. Order within a
// table has no effect on the results.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.rule << "\n  input: " << c.input;
}

// Positions tell when the reader gives up. A repeated key is refused at its own closing quote,
// before its value is read: with {"id": and the identifier ending at 44 and a comma at 45, the
// second "id" ends at 49. A missing field can only be known at the end of the object, so it is
// reported at the closing brace. A value of the wrong type is reported where that value ends, as
// with null for physical_device_id at column 70.
TEST(RecordRules, KeysUnknownRepeatedAndMissing) {
  run({
      {"unknown key of any depth is skipped, and may repeat", as<CreateBackupConfigResponse>(),
       "{\"x\":[1,{\"a\":[null,true]}],\"id\":" + id() + ",\"x\":\"again\"}", "ok"},
      {"a known key twice", as<CreateBackupConfigResponse>(), "{\"id\":" + id() + ",\"id\":" + id() + "}",
       "duplicate field `id` at line 1 column 49"},
      {"a known optional key twice, both null", as<GetLatestBackupJobResponse>(), "{\"job\":null,\"job\":null}",
       "duplicate field `job` at line 1 column 17"},
      {"keys are matched exactly: another case is unknown", as<CreateBackupConfigResponse>(), "{\"ID\":" + id() + "}",
       "missing field `id` at line 1 column 45"},
      {"missing field: the first in declared order", as<ConfirmChunkDeletionsResponse>(), "{}",
       "missing field `chunks_deleted` at line 1 column 2"},
      {"missing field after present ones", as<GetOrCreateLocalDeviceResponse>(),
       "{\"id\":" + id() + ",\"physical_device_id\":\"m\",\"created_at\":" + kTime + "}",
       "missing field `platform` at line 1 column 106"},
      {"a missing optional key and null read alike", as<DeviceSummary>(),
       "{\"id\":" + id() + ",\"physical_device_id\":\"m\",\"platform\":\"p\",\"created_at\":" + kTime + "}", "ok"},
      {"null for a required text", as<DeviceSummary>(), "{\"id\":" + id() + ",\"physical_device_id\":null}",
       "invalid type: null, expected a string at line 1 column 70"},
      {"a defaulted key may be left out; null is still read by its type", as<BackupConfigWithRemoteStorage>(),
       "[" + id() + ",[],[]," + id() +
           ",\"n\",\"Aws\",{\"nonce\":\"\",\"ciphertext\":\"\",\"algorithm\":\"Aes256Gcm\"}]",
       "ok"},
      {"a key that is not a string", as<CreateBackupConfigResponse>(), "{1:2}",
       "key must be a string at line 1 column 2"},
      {"a missing colon", as<CreateBackupConfigResponse>(), "{\"id\" " + id() + "}", "expected `:` at line 1 column 7"},
      {"a missing comma between members", as<ListGcRunsResponse>(), "{\"runs\":[] \"x\":1}",
       "expected `,` or `}` at line 1 column 12"},
      {"a trailing comma in an object", as<ListGcRunsResponse>(), "{\"runs\":[],}",
       "trailing comma at line 1 column 12"},
      {"a trailing comma in a list", as<ByteString>(), "[1,]", "trailing comma at line 1 column 4"},
      {"a list that is not closed", as<ListGcRunsResponse>(), "{\"runs\":[",
       "EOF while parsing a list at line 1 column 9"},
      {"an object that is not closed", as<ListGcRunsResponse>(), "{\"runs\":[]",
       "EOF while parsing an object at line 1 column 10"},
      {"an empty body", as<ListGcRunsResponse>(), "", "EOF while parsing a value at line 1 column 0"},
      {"only white space", as<ListGcRunsResponse>(), " \n\t", "EOF while parsing a value at line 2 column 1"},
      {"null for a record: the empty reply body", as<ListGcRunsResponse>(), "null",
       "invalid type: null, expected struct ListGcRunsResponse at line 1 column 4"},
      {"a string for a record", as<ListGcRunsResponse>(), "\"x\"",
       "invalid type: string \"x\", expected struct ListGcRunsResponse at line 1 column 3"},
      {"a list must be an array, null too", as<ListGcRunsResponse>(), "{\"runs\":null}",
       "invalid type: null, expected a sequence at line 1 column 12"},
      {"a second value after the first", as<ListGcRunsResponse>(), "{\"runs\":[]} {}",
       "trailing characters at line 1 column 13"},
      {"white space, line feeds included, may follow", as<ListGcRunsResponse>(), "{\"runs\":[]}\r\n \t\n", "ok"},
      {"lines and columns count from the error's line", as<CreateBackupConfigResponse>(), "{\n  \"id\": 5\n}",
       "invalid type: integer `5`, expected a UUID string at line 2 column 9"},
      {"a literal that begins like null", as<GetLatestBackupJobResponse>(), "{\"job\":nul}",
       "expected ident at line 1 column 11"},
      {"a literal cut short", as<GetLatestBackupJobResponse>(), "{\"job\":nu",
       "EOF while parsing a value at line 1 column 9"},
      {"a boolean as a word", as<ToggleBackupConfigResponse>(), "{\"id\":" + id() + ",\"is_active\":\"true\"}",
       "invalid type: string \"true\", expected a boolean at line 1 column 63"},
  });
}

// A record may also come as an array of its values in declared order. Leaving values off the end
// works only for defaulted fields; being optional is not enough, so [] is refused for
// GetLatestRestoreJobResponse while [null] is read. The length in a refusal is the position
// reached, not a count of the values given: the BackedUpFile row holds four values and reports 5,
// because a defaulted field is passed over before the required one that is missing.
TEST(RecordRules, ArrayForm) {
  // Left without its closing bracket so that rows can end it or add to it. It is 82 characters
  // long, so in the row with an extra value the comma stands at 83 and the refused 1 at 84.
  std::string summary = "[" + id() + ",\"n\",\"Sftp\",\"Active\"," + kTime;
  // Too few and too many values are refused in different words. A short array is noticed at its
  // closing bracket and gets an invalid length; a long one is stopped at the first character of
  // the extra value and gets trailing characters, without counting how many more would follow.
  run({
      {"all fields in declared order", as<RemoteStorageSummary>(), summary + "]", "ok"},
      {"one value short", as<RemoteStorageSummary>(), "[" + id() + ",\"n\",\"Sftp\",\"Active\"]",
       "invalid length 4, expected struct RemoteStorageSummary with 5 elements at line 1 column 60"},
      {"one value too many", as<RemoteStorageSummary>(), summary + ",1]", "trailing characters at line 1 column 84"},
      {"an empty array for a one-field record", as<CreateBackupConfigResponse>(), "[]",
       "invalid length 0, expected struct CreateBackupConfigResponse with 1 element at line 1 column 2"},
      {"an optional field without default must be present", as<GetLatestRestoreJobResponse>(), "[]",
       "invalid length 0, expected struct GetLatestRestoreJobResponse with 1 element at line 1 column 2"},
      {"an optional element may be null", as<GetLatestRestoreJobResponse>(), "[null]", "ok"},
      {"a defaulted tail may be left off", as<ListBackedUpFilesResponse>(), "[[],false,null]", "ok"},
      {"but not a field before it", as<ListBackedUpFilesResponse>(), "[[],false]",
       "invalid length 2, expected struct ListBackedUpFilesResponse with 4 elements at line 1 column 10"},
      {"a defaulted field in the middle counts its position", as<BackedUpFile>(), "[" + id() + ",[],[],[]]",
       "invalid length 5, expected struct BackedUpFile with 8 elements at line 1 column 49"},
      {"the array form of an optional encryption may end after two", as<ChunkObjectStoreMeta>(), "[\"k\",\"h\"]", "ok"},
      {"one element is too few", as<ChunkObjectStoreMeta>(), "[\"k\"]",
       "invalid length 1, expected struct ChunkObjectStoreMeta with 3 elements at line 1 column 5"},
      {"a missing comma between elements", as<ChunkObjectStoreMeta>(), "[\"k\" \"h\"]",
       "expected `,` or `]` at line 1 column 6"},
      {"the array form nests", as<GetBackupConfigResponse>(),
       "[[" + id() + "," + id() + "," + id() + "," + id() + ",[1],[2],[3],null]]", "ok"},
  });
}

// A number is first read at 64 bits and then fitted to the field. One that fits 64 bits but not
// the field is an invalid value, as 256 for u8. One beyond 64 bits has already become floating
// point and is an invalid type. That is why 9223372036854775808 is still an integer when refused
// for i64, since it fits u64, while -9223372036854775809 is not.
TEST(RecordRules, IntegerWidths) {
  // Floating point is refused for integer fields even when the value is whole, so 12.0, 1e3 and -0
  // do not read. The text shows the shortest digits that name the double, filled up with zeros:
  // 18446744073709551616 appears as 18446744073709552000.0. Range refusals point at the last
  // digit. Malformed numbers point at the offending character, so 012 stops at column 2, where the
  // digit after the leading zero stands.
  run({
      {"u8 top", as<std::uint8_t>(), "255", "ok"},
      {"u8 above", as<std::uint8_t>(), "256", "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {"u8 below", as<std::uint8_t>(), "-1", "invalid value: integer `-1`, expected u8 at line 1 column 2"},
      {"u16 top", as<std::uint16_t>(), "65535", "ok"},
      {"u16 above", as<std::uint16_t>(), "65536", "invalid value: integer `65536`, expected u16 at line 1 column 5"},
      {"i32 top", as<std::int32_t>(), "2147483647", "ok"},
      {"i32 bottom", as<std::int32_t>(), "-2147483648", "ok"},
      {"i32 above", as<std::int32_t>(), "2147483648",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
      {"i32 below", as<std::int32_t>(), "-2147483649",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
      {"u32 top", as<std::uint32_t>(), "4294967295", "ok"},
      {"u32 above", as<std::uint32_t>(), "4294967296",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"u32 below", as<std::uint32_t>(), "-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"i64 top", as<std::int64_t>(), "9223372036854775807", "ok"},
      {"i64 bottom", as<std::int64_t>(), "-9223372036854775808", "ok"},
      {"i64 above", as<std::int64_t>(), "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"i64 below is floating point", as<std::int64_t>(), "-9223372036854775809",
       "invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 column 20"},
      {"u64 top", as<std::uint64_t>(), "18446744073709551615", "ok"},
      {"u64 above is floating point", as<std::uint64_t>(), "18446744073709551616",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 20"},
      {"u64 below", as<std::uint64_t>(), "-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"a fraction, even .0", as<std::int32_t>(), "12.0",
       "invalid type: floating point `12.0`, expected i32 at line 1 column 4"},
      {"an exponent", as<std::uint64_t>(), "1e3",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 3"},
      {"minus zero", as<std::int64_t>(), "-0", "invalid type: floating point `-0.0`, expected i64 at line 1 column 2"},
      {"a small fraction", as<std::uint8_t>(), "1.5",
       "invalid type: floating point `1.5`, expected u8 at line 1 column 3"},
      {"a number in a string", as<std::int64_t>(), "\"12\"",
       "invalid type: string \"12\", expected i64 at line 1 column 4"},
      {"a boolean", as<std::int32_t>(), "true", "invalid type: boolean `true`, expected i32 at line 1 column 4"},
      {"a leading zero", as<std::int32_t>(), "012", "invalid number at line 1 column 2"},
      {"a minus alone", as<std::int32_t>(), "-", "EOF while parsing a value at line 1 column 1"},
      {"a point without digits", as<std::int32_t>(), "1.x", "invalid number at line 1 column 3"},
      {"an exponent without digits", as<std::int32_t>(), "1ex", "invalid number at line 1 column 3"},
      {"beyond the range of a float", as<std::int64_t>(), "1e400", "number out of range at line 1 column 5"},
      {"a byte string element", as<ByteString>(), "[12,0,256]",
       "invalid value: integer `256`, expected u8 at line 1 column 9"},
      {"a byte string as Base64 text", as<ByteString>(), "\"AAEC\"",
       "invalid type: string \"AAEC\", expected a sequence at line 1 column 6"},
      {"widths are per field: versions_deleted is u64 in the collect reply", as<GcCollectResponse>(),
       "{\"gc_run_id\":" + id() + ",\"versions_deleted\":18446744073709551615,\"orphaned_chunks\":[]}", "ok"},
      {"and i32 in a run summary", as<GcRunSummary>(),
       "{\"id\":" + id() + ",\"status\":\"Failed\",\"versions_deleted\":2147483648}",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 92"},
  });
}

// Both types are read from a complete JSON string, so a fault inside the text is reported at the
// closing quote and not at the faulty character. An identifier of 35 characters gives column 37,
// and the date-time without an offset, 19 characters, gives 21.
TEST(RecordRules, IdentifiersAndDateTimes) {
  // Two counts meet in the row with the bad hex digit: 36 is the place of g within the identifier,
  // counted from 1, and 38 is the column in the document, which includes both quotes. Groups are
  // counted from 0, so group 4 is the last one, with twelve digits.
  run({
      {"32 hex digits", as<Uuid>(), "\"0190f0c27a3b7c4d8e5f0123456789ab\"", "ok"},
      {"upper case", as<Uuid>(), "\"0190F0C2-7A3B-7C4D-8E5F-0123456789AB\"", "ok"},
      {"braces", as<Uuid>(), "\"{0190f0c2-7a3b-7c4d-8e5f-0123456789ab}\"", "ok"},
      {"urn prefix", as<Uuid>(), "\"urn:uuid:0190f0c2-7a3b-7c4d-8e5f-0123456789ab\"", "ok"},
      {"35 characters", as<Uuid>(), "\"0190f0c2-7a3b-7c4d-8e5f-0123456789a\"",
       "UUID parsing failed: invalid group length in group 4: expected 12, found 11 at line 1 column 37"},
      {"37 characters", as<Uuid>(), "\"0190f0c2-7a3b-7c4d-8e5f-0123456789abc\"",
       "UUID parsing failed: invalid group length in group 4: expected 12, found 13 at line 1 column 39"},
      {"a character that is not hex", as<Uuid>(), "\"0190f0c2-7a3b-7c4d-8e5f-0123456789ag\"",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found `g` at 36 at line 1 column 38"},
      {"not a string", as<Uuid>(), "5", "invalid type: integer `5`, expected a UUID string at line 1 column 1"},
      {"with an offset", as<DateTime>(), "\"2024-05-01 10:00:00+02:00\"", "ok"},
      {"offset without colon, lower-case t and z", as<DateTime>(), "\"2024-05-01t10:00:00.5+0200\"", "ok"},
      {"UTC in any case after a space", as<DateTime>(), "\"2024-05-01T08:00:00 utc\"", "ok"},
      {"without an offset", as<DateTime>(), "\"2024-05-01T08:00:00\"", "premature end of input at line 1 column 21"},
      {"followed by other text", as<DateTime>(), "\"2024-05-01T08:00:00Z x\"", "trailing input at line 1 column 24"},
      {"out of range", as<DateTime>(), "\"2024-02-30T08:00:00Z\"", "input is out of range at line 1 column 22"},
      {"a bad character", as<DateTime>(), "\"2024-05-01X08:00:00Z\"",
       "input contains invalid characters at line 1 column 22"},
      {"not a string", as<DateTime>(), "null",
       "invalid type: null, expected an RFC 3339 formatted date and time string at line 1 column 4"},
  });
}

// Covers enums written as a name or as a one-key object, and adjacently tagged ones with a tag key
// and a data key. For the latter, key order changes where a refusal lands. Data after the tag is
// read in place, so bad data for Internal is reported at column 27, where it begins. Data before
// the tag has to be held until its type is known: in {"data":{},"type":"NotFound"} the empty
// object ends at 10, yet the refusal stands at the closing brace, 29.
TEST(RecordRules, EnumsAndTags) {
  // Stops after the colon at column 71 so that the row can supply the value. An enum refuses null
  // at its first character, which gives 72, unlike a text field, which reports null at its end.
  std::string storage = "{\"id\":" + id() + ",\"name\":\"n\",\"storage_type\":";
  // The two enum forms differ in what they take for a struct variant. SftpAuthConfig looks into an
  // array and complains only about its length, while ApiError refuses an array as data outright.
  // The tag also depends on the form: within an object it may be a one-key object with null, but
  // as the first element of an array it must be a string.
  run({
      {"a unit variant as its name", as<RemoteStorageType>(), "\"LocalFilesystem\"", "ok"},
      {"or as a one-key object with null", as<RemoteStorageType>(), "{\"Sftp\":null}", "ok"},
      {"names are exact", as<RemoteStorageType>(), "\"aws\"",
       "unknown variant `aws`, expected one of `Aws`, `GoogleDrive`, `LocalFilesystem`, `Sftp`, `OneDrive` at line 1 "
       "column 5"},
      {"two names are joined by or", as<RemoteStorageStatus>(), "\"Gone\"",
       "unknown variant `Gone`, expected `Active` or `AuthTokenExpired` at line 1 column 6"},
      {"one name alone", as<EncryptionAlgorithm>(), "\"aes256gcm\"",
       "unknown variant `aes256gcm`, expected `Aes256Gcm` at line 1 column 11"},
      {"a unit variant's object holds null only", as<RemoteStorageStatus>(), "{\"Active\":{}}",
       "invalid type: map, expected unit at line 1 column 10"},
      {"a second key in the object", as<RemoteStorageStatus>(), "{\"Active\":null,\"x\":1}",
       "expected value at line 1 column 14"},
      {"an empty object", as<RemoteStorageStatus>(), "{}", "expected value at line 1 column 2"},
      {"null for an enum", as<RemoteStorageStatus>(), "null", "expected value at line 1 column 1"},
      {"null inside a record", as<RemoteStorageEntity>(), storage + "null}", "expected value at line 1 column 72"},
      {"a variant with content as a bare name", as<CleanupType>(), "\"DaysAfterLastBackup\"",
       "invalid type: unit variant, expected newtype variant at line 1 column 21"},
      {"a struct variant as a bare name", as<SftpAuthConfig>(), "\"Password\"",
       "invalid type: unit variant, expected struct variant at line 1 column 10"},
      {"the second name of a variant", as<ChunkStorageMeta>(), "{\"S3\":{\"key\":\"k\",\"hash\":\"h\"}}", "ok"},
      {"names listed with the second name", as<ChunkStorageMeta>(), "{\"Local\":{}}",
       "unknown variant `Local`, expected `ObjectStore` or `S3` at line 1 column 8"},
      {"a struct variant in array form", as<SftpAuthConfig>(), "{\"Password\":[]}",
       "invalid length 0, expected struct variant SftpAuthConfig::Password with 1 element at line 1 column 14"},
      {"adjacent: data before tag", as<ApiError>(), "{\"data\":{\"message\":\"m\"},\"type\":\"Validation\"}", "ok"},
      {"adjacent: tag as one-key object with null", as<ApiError>(), "{\"type\":{\"Forbidden\":null}}", "ok"},
      {"adjacent: tag object with other content", as<ApiError>(), "{\"type\":{\"Forbidden\":1}}",
       "invalid type: integer `1`, expected unit at line 1 column 22"},
      {"adjacent: missing data", as<ApiError>(), "{\"type\":\"NotFound\"}", "missing field `data` at line 1 column 19"},
      {"adjacent: neither key", as<ApiError>(), "{\"error\":\"x\"}", "missing field `type` at line 1 column 13"},
      {"adjacent: data first, no tag", as<ApiError>(), "{\"data\":null}", "missing field `type` at line 1 column 13"},
      {"adjacent: data first, then data again", as<ApiError>(), "{\"data\":null,\"data\":null}",
       "duplicate field `data` at line 1 column 19"},
      {"adjacent: tag twice", as<ApiError>(), "{\"type\":\"Internal\",\"type\":\"Internal\"}",
       "duplicate field `type` at line 1 column 25"},
      {"adjacent: held data refused where the object ends", as<ApiError>(), "{\"data\":{},\"type\":\"NotFound\"}",
       "missing field `resource` at line 1 column 29"},
      {"adjacent: held data with a bad name", as<BackupExclusionEntry>(), "{\"data\":\"Temp\",\"kind\":\"Preset\"}",
       "unknown variant `Temp`, expected one of `TemporaryAndCache`, `InstallersAndArchives`, `DeveloperDependencies`, "
       "`OsMetadata` at line 1 column 31"},
      {"adjacent: unit data other than null", as<ApiError>(), "{\"type\":\"Internal\",\"data\":{\"message\":\"m\"}}",
       "invalid type: map, expected unit variant ApiError::Internal at line 1 column 27"},
      {"adjacent: record data must be an object", as<ApiError>(), "{\"type\":\"Conflict\",\"data\":[\"m\"]}",
       "invalid type: sequence, expected struct variant ApiError::Conflict at line 1 column 27"},
      {"adjacent: array form", as<ApiError>(), "[\"Forbidden\",null]", "ok"},
      {"adjacent: array form without data", as<ApiError>(), "[\"Forbidden\"]",
       "invalid length 1, expected adjacently tagged enum ApiError at line 1 column 13"},
      {"adjacent: array form tag must be a string", as<BackupExclusionEntry>(), "[{\"Preset\":null},\"OsMetadata\"]",
       "invalid type: map, expected variant identifier at line 1 column 1"},
      {"adjacent: a value of another kind", as<ApiError>(), "\"Internal\"",
       "invalid type: string \"Internal\", expected adjacently tagged enum ApiError at line 1 column 10"},
  });
}

// Holds the limits that keep deep input from exhausting the stack, and the rules for text. Text
// columns count bytes, not characters: the three bytes of the encoded surrogate fill columns 2 to
// 4, so its refusal stands at the closing quote, 5.
TEST(RecordRules, TextAndNesting) {
  // Gives levels opening brackets followed by as many closing ones, so nested(2) is [[]]. The text
  // is twice as long as the depth, and the column of an opening bracket equals its level.
  auto nested = [](int levels) {
    // The parentheses matter: with braces, the count and the character would be taken as a list of
    // two characters. The casts are for the unsigned count of the constructor, so levels must not
    // be negative.
    return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
  };
  // At most 127 levels may be open. In the ApiError rows the outer object is level 1 and {"data":
  // takes 8 columns, so the 127th bracket is level 128 and stands at 8 + 127 = 135. With 126
  // brackets the depth is allowed, and the held data is refused for its type only at the closing
  // brace, column 279. Values of unknown keys are skipped without counting levels, so 500 pass.
  run({
      {"127 open levels read", as<json::Value>(), nested(127), "ok"},
      {"the 128th is refused", as<json::Value>(), nested(128), "recursion limit exceeded at line 1 column 128"},
      {"the outermost record counts, and data held for later", as<ApiError>(),
       "{\"data\":" + nested(127) + ",\"type\":\"Internal\"}", "recursion limit exceeded at line 1 column 135"},
      {"one level less is read", as<ApiError>(), "{\"data\":" + nested(126) + ",\"type\":\"Internal\"}",
       "invalid type: sequence, expected unit variant ApiError::Internal at line 1 column 279"},
      {"skipped values do not count", as<CreateBackupConfigResponse>(),
       "{\"skip\":" + nested(500) + ",\"id\":" + id() + "}", "ok"},
      {"invalid UTF-8 in a value", as<DeviceSummary>(), "{\"platform\":\"\xff\"}",
       "invalid unicode code point at line 1 column 15"},
      {"invalid UTF-8 in a key", as<DeviceSummary>(), "{\"\xc3\x28\":1}",
       "invalid unicode code point at line 1 column 5"},
      {"an encoded surrogate is not UTF-8", as<std::string>(), "\"\xed\xa0\x80\"",
       "invalid unicode code point at line 1 column 5"},
      {"a lone surrogate escape", as<std::string>(), "\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"a surrogate pair escape", as<std::string>(), "\"\\ud83d\\ude00\"", "ok"},
      {"a control character in a string", as<std::string>(), "\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"a bad escape", as<std::string>(), "\"\\x\"", "invalid escape at line 1 column 3"},
      {"a string cut short", as<std::string>(), "\"abc", "EOF while parsing a string at line 1 column 4"},
  });
}

// Reading accepts several spellings, writing has one. This test goes through both directions, so
// it notices a value that was accepted but altered, which the tables cannot show.
TEST(RecordRules, ReadValuesComeBackInTheirWrittenForms) {
  // Each field uses an unusual spelling: braces and upper case, a one-key object for the status, a
  // space and an offset in the time. The time moves from 10:00 at +02:00 to 08:00 in UTC, and
  // .0000005 is 500 nanoseconds, written with nine digits. The unknown key other is skipped and so
  // is absent from the output.
  auto summary = json::from_json_bytes<FileVersionSummary>(
      "{\"version_id\":\"{0190F0C2-7A3B-7C4D-8E5F-0123456789AB}\",\"version\":1,\"size\":-1,"
      "\"status\":{\"MovedToBin\":null},\"created_at\":\"2024-05-01 10:00:00.0000005+02:00\",\"other\":[{}]}");
  // Must stop the test here, because the next statement dereferences the result.
  ASSERT_TRUE(summary) << summary.error().to_string();
  EXPECT_EQ(json::to_json(*summary),
            "{\"version_id\":\"0190f0c2-7a3b-7c4d-8e5f-0123456789ab\",\"version\":1,\"size\":-1,"
            "\"status\":\"MovedToBin\",\"created_at\":\"2024-05-01T08:00:00.000000500Z\"}");
  auto text = json::from_json_bytes<std::string>("\"tab\\there \\u00e9\\/ \\\"q\\\" \\u0001\"");
  ASSERT_TRUE(text);
  // Only what JSON requires stays escaped. The accented letter comes out as its two UTF-8 bytes
  // and the slash plain, while tab, quotes and the control character are escaped again. In this
  // literal \xa9 must not be followed by a hex digit, which would be taken into the escape.
  EXPECT_EQ(json::to_json(*text), "\"tab\\there \xc3\xa9/ \\\"q\\\" \\u0001\"");
}

}  // namespace
}  // namespace vm::api
