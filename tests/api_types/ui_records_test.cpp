// The records of the command interface as the window's fixtures pin them
// (tests/fixtures/ui_records): every reply the native side writes must be byte-equal to its
// fixture, every argument object the page sends must read, and every form marked as refused
// must be refused. The page's own tests read the same files, so both sides hold one contract.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api_types/auth.h"
#include "api_types/auto_backup.h"
#include "api_types/backup.h"
#include "api_types/backup_config.h"
#include "api_types/backup_job.h"
#include "api_types/dashboard.h"
#include "api_types/download.h"
#include "api_types/encryption.h"
#include "api_types/exclusion_preview.h"
#include "api_types/gc.h"
#include "api_types/job_requests.h"
#include "api_types/json/value.h"
#include "api_types/local_device.h"
#include "api_types/policy.h"
#include "api_types/remote_file_version.h"
#include "api_types/remote_storage.h"
#include "api_types/restore.h"
#include "api_types/restore_job.h"
#include "api_types/scheduler.h"
#include "api_types/session.h"
#include "api_types/storage_commands.h"
#include "api_types/tray.h"
#include "api_types/updates.h"
#include "applications/gc/garbage_collection.h"

namespace vm::api {
namespace {

using json::Value;

// Argument objects of commands that take plain values: the router reads them key by key with
// the parameter types the commands declare (set_tray_status, set_tray_configs).
struct SetTrayStatusArgs {
  std::string label;
  bool operator==(const SetTrayStatusArgs&) const = default;
};
// Declares the struct to the JSON reader and writer, which side<SetTrayStatusArgs>() needs in
// order to instantiate from_json_text and to_json for it.
VM_JSON_RECORD(SetTrayStatusArgs, field("label", &Self::label))
struct SetTrayConfigsArgs {
  std::vector<TrayConfigItem> configs;
  bool operator==(const SetTrayConfigsArgs&) const = default;
};
// Reading configs goes through the record declaration of TrayConfigItem, so a malformed item makes
// the whole argument object fail to read.
VM_JSON_RECORD(SetTrayConfigsArgs, field("configs", &Self::configs))

struct RecordSide {
  // Reads the text and writes the value back; the error text when it does not read.
  std::function<std::string(std::string_view)> round_trip;
};

// Hides the record type T behind a plain function from text to text, so that records of unrelated
// types can sit in one table and be looked up by the name a fixture gives.
template <class T>
RecordSide side() {
  return {[](std::string_view text) {
    // Reading into T and writing back from T shows what the type really holds: a field that T does
    // not know cannot come out again on the other side.
    auto v = json::from_json_text<T>(text);
    // The "refused: " prefix is how the test below tells a failed read from a written value. The
    // two cannot be confused, because no JSON text begins with the letter r.
    return v ? json::to_json(*v) : "refused: " + v.error().to_string();
  }};
}

// The records this tree declares; the command groups add theirs as they land.
const std::map<std::string, RecordSide>& native_records() {
  // Built on the first call and shared by later ones. The key is the record name used in the
  // fixtures, which need not be the C++ type name: MoveAllVersionsToBinArgs is read as
  // MoveAllToBinRequest. Keys must be unique, since the map keeps one entry per key and drops a
  // second one without an error. A record missing here is reported by the test but does not fail
  // it.
  static const std::map<std::string, RecordSide> table = {
      {"LoginRequest", side<LoginRequest>()},
      {"LoginResponse", side<LoginResponse>()},
      {"VerifyEmailRequest", side<VerifyEmailRequest>()},
      {"VerifyEmailResponse", side<VerifyEmailResponse>()},
      {"ResendVerificationRequest", side<ResendVerificationRequest>()},
      {"ResendVerificationResponse", side<ResendVerificationResponse>()},
      {"SignupAndLoginRequest", side<SignupAndLoginRequest>()},
      {"SignupAndLoginResponse", side<SignupAndLoginResponse>()},
      {"SetupEncryptionRequest", side<SetupEncryptionRequest>()},
      {"UnlockEncryptionRequest", side<UnlockEncryptionRequest>()},
      {"UnlockWithRecoveryKeyRequest", side<UnlockWithRecoveryKeyRequest>()},
      {"ChangePasswordAfterRecoveryRequest", side<ChangePasswordAfterRecoveryRequest>()},
      {"ChangeEncryptionPasswordRequest", side<ChangeEncryptionPasswordRequest>()},
      {"ExportRecoveryKeyResponse", side<ExportRecoveryKeyResponse>()},
      {"BiometricStatusResponse", side<BiometricStatusResponse>()},
      {"DeviceResolutionResult", side<DeviceResolutionResult>()},
      {"DeviceSummary", side<DeviceSummary>()},
      {"GetOrCreateLocalDeviceResponse", side<GetOrCreateLocalDeviceResponse>()},
      {"ListAllDevicesResponse", side<ListAllDevicesResponse>()},
      {"GetPendingPoliciesResponse", side<GetPendingPoliciesResponse>()},
      {"AcceptPolicyRequest", side<AcceptPolicyRequest>()},
      {"SkipPolicyRequest", side<SkipPolicyRequest>()},
      {"AcceptPolicyResponse", side<AcceptPolicyResponse>()},
      {"SkipPolicyResponse", side<SkipPolicyResponse>()},
      {"CreateRemoteStorageResponse", side<CreateRemoteStorageResponse>()},
      {"ReauthRemoteStorageResponse", side<ReauthRemoteStorageResponse>()},
      {"ListRemoteStoragesResponse", side<ListRemoteStoragesResponse>()},
      {"TestLocalConnectionRequest", side<TestLocalConnectionRequest>()},
      {"AddLocalStorageRequest", side<AddLocalStorageRequest>()},
      {"TestS3ConnectionRequest", side<TestS3ConnectionRequest>()},
      {"AddRemoteStorageRequest", side<AddRemoteStorageRequest>()},
      {"TestSftpConnectionRequest", side<TestSftpConnectionRequest>()},
      {"AddSftpStorageRequest", side<AddSftpStorageRequest>()},
      {"TestSftpConnectionResponse", side<TestSftpConnectionResponse>()},
      {"CreateBackupConfigUiRequest", side<CreateBackupConfigUiRequest>()},
      {"CreateBackupConfigResponse", side<CreateBackupConfigResponse>()},
      {"DecryptedBackupConfigWithRemoteStorage", side<DecryptedBackupConfigWithRemoteStorage>()},
      {"BackupResult", side<BackupResult>()},
      {"RestoreResult", side<RestoreResult>()},
      {"SchedulerEvent", side<SchedulerEvent>()},
      {"DownloadOutcome", side<DownloadOutcome>()},
      // settings: configuration editors, retention and clean-up
      {"CleanupType", side<CleanupType>()},
      {"BackupExclusionConfig", side<BackupExclusionConfig>()},
      {"RenameBackupConfigRequest", side<RenameBackupConfigRequest>()},
      {"ToggleBackupConfigRequest", side<ToggleBackupConfigRequest>()},
      {"UpdateCleanupTypeRequest", side<UpdateCleanupTypeRequest>()},
      {"RenameBackupConfigResponse", side<RenameBackupConfigResponse>()},
      {"ToggleBackupConfigResponse", side<ToggleBackupConfigResponse>()},
      {"UpdateCleanupTypeResponse", side<UpdateCleanupTypeResponse>()},
      {"UpdateExclusionConfigResponse", side<UpdateExclusionConfigResponse>()},
      {"GetRetentionSettingsResponse", side<GetRetentionSettingsResponse>()},
      {"ListGcRunsResponse", side<ListGcRunsResponse>()},
      {"GcRunDetailResponse", side<GcRunDetailResponse>()},
      // Backup jobs, statistics, restores and the file catalogue
      {"BackupJobSummary", side<BackupJobSummary>()},
      {"ListBackupJobsRequest", side<ListBackupJobsRequest>()},
      {"ListBackupJobsResponse", side<ListBackupJobsResponse>()},
      {"GetBackupJobDetailRequest", side<GetBackupJobDetailRequest>()},
      {"DecryptedBackupJobDetailResponse", side<DecryptedBackupJobDetailResponse>()},
      {"GetLatestBackupJobResponse", side<GetLatestBackupJobResponse>()},
      {"GetResumableBackupJobRequest", side<GetResumableBackupJobRequest>()},
      {"GetResumableBackupJobResponse", side<GetResumableBackupJobResponse>()},
      {"AbandonStaleJobsResponse", side<AbandonStaleJobsResponse>()},
      {"GetDashboardStatsResponse", side<GetDashboardStatsResponse>()},
      {"RestoreDestination", side<RestoreDestination>()},
      {"OverwriteBehavior", side<OverwriteBehavior>()},
      {"RestoreJobSummary", side<RestoreJobSummary>()},
      {"ListRestoreJobsRequest", side<ListRestoreJobsRequest>()},
      {"ListRestoreJobsResponse", side<ListRestoreJobsResponse>()},
      {"GetLatestRestoreJobResponse", side<GetLatestRestoreJobResponse>()},
      {"GetRestoreJobDetailRequest", side<GetRestoreJobDetailRequest>()},
      {"DecryptedRestoreJobDetailResponse", side<DecryptedRestoreJobDetailResponse>()},
      {"FileVersionStatus", side<FileVersionStatus>()},
      {"FileVersionSummary", side<FileVersionSummary>()},
      {"BackedUpFile", side<BackedUpFile>()},
      {"ListBackedUpFilesResponse", side<ListBackedUpFilesResponse>()},
      {"ListBinVersionsResponse", side<ListBinVersionsResponse>()},
      {"MoveAllVersionsToBinArgs", side<MoveAllToBinRequest>()},
      // jobs: the exclusion preview and the requests that start jobs
      {"PreviewBackupExclusionsRequest", side<PreviewBackupExclusionsRequest>()},
      {"PreviewBackupExclusionsResponse", side<PreviewBackupExclusionsResponse>()},
      {"StartBackupRequest", side<StartBackupRequest>()},
      {"StartRestoreRequest", side<StartRestoreRequest>()},
      {"RestoreFileSelectionDto", side<RestoreFileSelectionDto>()},
      // settings: automatic backup, clean-up, tray and updates
      {"AutoBackupSettings", side<AutoBackupSettings>()},
      {"SessionState", side<SessionState>()},
      {"SchedulerStatus", side<SchedulerStatus>()},
      {"GcSummary", side<vm::GcSummary>()},
      {"TrayConfigItem", side<TrayConfigItem>()},
      {"NavigateToConfigPayload", side<NavigateToConfigPayload>()},
      {"UpdateInfo", side<UpdateInfo>()},
      {"SetTrayStatusArgs", side<SetTrayStatusArgs>()},
      {"SetTrayConfigsArgs", side<SetTrayConfigsArgs>()},
  };
  return table;
}

// One fixture entry, flattened. The kind is the name of the list it came from: replies, arguments
// or native_refuses. For a file that does not parse, the kind is "unreadable", name holds the
// parse error, and record and json stay empty.
struct Case {
  std::string file, record, kind, name, json;
};

// Turns the fixture files into one flat list, ordered by file, then by record, then by kind. The
// test relies on the cases of one record within a file standing next to each other.
std::vector<Case> load_cases() {
  std::vector<Case> cases;
  // The directory is found from the source tree, not the working directory, so the test can be
  // started from anywhere. If it does not exist, directory_iterator throws.
  const auto dir = std::filesystem::path(VAULTMERE_SOURCE_DIR) / "tests/fixtures/ui_records";
  std::vector<std::filesystem::path> files;
  // Looks at this directory alone, not at subdirectories, and passes over files with other
  // extensions.
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".json") files.push_back(e.path());
  // The iteration order of a directory is unspecified. Sorting gives the same order of cases, and
  // so of messages, on every run.
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    // Binary mode hands over the bytes as they are stored, without line-end translation on
    // platforms that do it.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // Parsed as a generic Value first, because which record type a case belongs to is known only
    // after its record name has been read.
    auto doc = json::from_json_text<Value>(text.str());
    if (!doc) {
      // A parse failure becomes a case of its own instead of an assertion, since ASSERT macros
      // work only in functions returning void. The other files are still loaded.
      cases.push_back({path.filename().string(), "", "unreadable", doc.error().to_string(), ""});
      continue;
    }
    // The layout a readable fixture must have: a top-level records array, whose entries have a
    // record name and lists of cases with name and json.
    for (const auto& rec : doc->find("records")->as_array()) {
      const std::string record = rec.find("record")->as_string();
      // A list may be absent: a record that only travels from the page to the native side has no
      // need of replies.
      for (const char* kind : {"replies", "arguments", "native_refuses"}) {
        const Value* list = rec.find(kind);
        if (!list) continue;
        // The json member is written out again from its parsed Value, so indentation and line
        // breaks in the fixture file play no part in the later comparison.
        for (const auto& c : list->as_array())
          cases.push_back(
              {path.filename().string(), record, kind, c.find("name")->as_string(), json::to_json(*c.find("json"))});
      }
    }
  }
  return cases;
}

// Sends each case of a declared record through round_trip once and judges the resulting text by
// the kind of the case.
TEST(UiRecordFixtures, NativeWritersReproduceEveryReplyAndReadEveryArgument) {
  const auto cases = load_cases();
  // Without this, an empty directory would let the test pass with nothing checked.
  ASSERT_FALSE(cases.empty());
  std::vector<std::string> not_declared;
  for (const auto& c : cases) {
    // Adds the file, record and case name to each failure message below, which would otherwise
    // show two JSON texts without their origin.
    SCOPED_TRACE(c.file + ": " + c.record + " / " + c.name);
    // Stops the test at the first unreadable file. In such a case name holds the parse error,
    // which is why it is printed here.
    ASSERT_NE(c.kind, "unreadable") << c.name;
    auto it = native_records().find(c.record);
    if (it == native_records().end()) {
      // Cases of one record follow each other, so a look at the last entry is enough to avoid
      // repeats: three cases of an undeclared record in one file give one name.
      if (not_declared.empty() || not_declared.back() != c.record) not_declared.push_back(c.record);
      continue;
    }
    const std::string written = it->second.round_trip(c.json);
    if (c.kind == "replies") {
      // The strict check: a field that is dropped, added, renamed or moved changes the text. A
      // reply that does not read fails here too, as its text begins with "refused: ".
      EXPECT_EQ(written, c.json);
    } else if (c.kind == "native_refuses") {
      // If a form that should be refused does read, the message shows what it was taken for.
      EXPECT_TRUE(written.starts_with("refused: ")) << written;
    } else {
      // Arguments need only be readable. The text written back is not compared, so the page may
      // send a form that the native writer would not produce itself.
      EXPECT_FALSE(written.starts_with("refused: ")) << written;
    }
  }
  // Undeclared records are printed and leave the test result alone, so a fixture may exist before
  // its record does.
  if (!not_declared.empty()) {
    std::string names;
    for (const auto& n : not_declared) names += " " + n;
    std::cout << "fixtures whose records are not declared here yet:" << names << "\n";
  }
}

}  // namespace
}  // namespace vm::api
