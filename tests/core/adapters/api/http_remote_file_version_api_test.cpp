/*
 * Checks the file version client against a scripted service: creating a version, changing its
 * status, paging through backed-up files and moving versions into and out of the bin. One table
 * drives it all through the shared runner, pairing each call with the request it must produce and
 * the reply it must hand back. Several values lie at the edges, such as a negative size and limit,
 * an empty byte string and the largest 32-bit version, to show that the client sends them on
 * unaltered.
 */
#include "adapters/api/http_remote_file_version_api.h"

#include "area_fixture.h"

namespace vm {
namespace {

using test::fill;
using test::id;
using Status = api::FileVersionStatus;

// The service leaves "path" out; it reads as empty.
const std::string kFile =
    fill(R"({"file_id":"$F","encrypted_name":[1],"name_nonce":[2],"blind_index":[3],"path":"","size":10,)"
         R"("file_updated_at":"2025-01-02T03:04:05Z","versions":[{"version_id":"$V","version":1,"size":10,)"
         R"("status":"MovedToBin","created_at":"2025-01-02T03:04:06Z"}]})");

TEST(HttpRemoteFileVersionApi, EachOperationSendsItsRequestAndPassesTheReplyThrough) {
  test::AreaService s;
  HttpRemoteFileVersionApi versions(s.connection());
  // The time is 1735787045 seconds plus 1000 nanoseconds, which must be written as
  // 2025-01-02T03:04:05.000001Z, one microsecond with no trailing digits. The status left as {}
  // goes out as "Uploading", and 4294967295 would turn negative if the version passed through a
  // signed 32-bit type.
  api::CreateFileVersionRequest create{.backup_config_id = id('B'),
                                       .device_id = id('D'),
                                       .storage_id = id('S'),
                                       .size = -1,
                                       .status = {},
                                       .local_file_updated_at = DateTime::from_unix(1735787045, 1000),
                                       .version = 4294967295u,
                                       .encrypted_name = {},
                                       .name_nonce = {1},
                                       .name_blind_index = {2}};
  // Takes just the status, as the version is the same in both update cases. A plain status is
  // written as a string, while UploadFailed becomes an object holding its reason.
  auto status = [&](Status st) { return test::outcome(versions.update_status({.id = id('V'), .status = st})); };

  // Byte strings appear in JSON as arrays of numbers, so an empty one is [] and not null. The
  // cases with an empty reply body set the trailing flag to true.
  std::vector<test::OperationCase> cases = {
      {"create", [&] { return test::outcome(versions.create(create)); }, "POST", "/api/remote_file_version/create",
       fill(R"({"backup_config_id":"$B","device_id":"$D","storage_id":"$S","size":-1,"status":"Uploading",)"
            R"("local_file_updated_at":"2025-01-02T03:04:05.000001Z","version":4294967295,"encrypted_name":[],)"
            R"("name_nonce":[1],"name_blind_index":[2]})"),
       fill(R"({"id":"$V"})")},
      {"update_status to a plain value", [&] { return status({.kind = Status::Kind::VerifiedOnRemoteStorage}); },
       "POST", "/api/remote_file_version/update_status", fill(R"({"id":"$V","status":"VerifiedOnRemoteStorage"})"), "",
       true},
      {"update_status to a failure with its text",
       [&] { return status({.kind = Status::Kind::UploadFailed, .reason = "disk \"full\""}); }, "POST",
       "/api/remote_file_version/update_status", fill(R"({"id":"$V","status":{"UploadFailed":"disk \"full\""}})"), "",
       true},
      {"list_backed_up_files, first page",
       [&] { return test::outcome(versions.list_backed_up_files({.backup_config_id = id('B'), .limit = 50})); }, "POST",
       "/api/remote_file_version/list_backed_up_files", fill(R"({"backup_config_id":"$B","cursor":null,"limit":50})"),
       R"({"files":[)" + kFile + R"(],"has_more":true,"next_cursor":[0,1],"total_files":3})"},
      {"list_backed_up_files, next page",
       [&] {
         // The cursor is the next_cursor of the first page, handed back as it came. It starts with
         // a zero byte, which must not be taken for the end of the data.
         return test::outcome(versions.list_backed_up_files(
             {.backup_config_id = id('B'), .cursor = api::ByteString{0, 1}, .limit = -5}));
       },
       "POST", "/api/remote_file_version/list_backed_up_files",
       fill(R"({"backup_config_id":"$B","cursor":[0,1],"limit":-5})"),
       R"({"files":[],"has_more":false,"next_cursor":null,"total_files":null})"},
      {"move_to_bin", [&] { return test::outcome(versions.move_to_bin(id('V'))); }, "POST",
       "/api/remote_file_version/move_to_bin", fill(R"({"version_id":"$V"})"), "", true},
      {"move_all_to_bin",
       [&] { return test::outcome(versions.move_all_to_bin({.backup_config_id = id('B'), .name_blind_index = {3}})); },
       "POST", "/api/remote_file_version/move_all_to_bin", fill(R"({"backup_config_id":"$B","name_blind_index":[3]})"),
       "", true},
      {"restore_from_bin", [&] { return test::outcome(versions.restore_from_bin(id('V'))); }, "POST",
       "/api/remote_file_version/restore_from_bin", fill(R"({"version_id":"$V"})"), "", true},
      {"list_bin", [&] { return test::outcome(versions.list_bin(id('B'))); }, "POST",
       "/api/remote_file_version/list_bin", fill(R"({"backup_config_id":"$B"})"), R"({"files":[)" + kFile + "]}"},
  };
  test::run_operation_table(s, cases);
}

}  // namespace
}  // namespace vm
