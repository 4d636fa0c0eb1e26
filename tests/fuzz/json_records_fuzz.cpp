// Random bytes into the record readers: every reply of the service and of the outside
// providers the program reads, and the stored records it reads back. The first byte picks
// the reader, the rest is the body. A read that fails must say where; a read that succeeds
// must write JSON that reads back to the same record and is written again unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api_types/auth.h"
#include "api_types/backup_config.h"
#include "api_types/backup_job.h"
#include "api_types/common.h"
#include "api_types/dashboard.h"
#include "api_types/gc.h"
#include "api_types/local_device.h"
#include "api_types/policy.h"
#include "api_types/providers.h"
#include "api_types/remote_file_version.h"
#include "api_types/remote_storage.h"
#include "api_types/restore_job.h"
#include "api_types/storage_lock.h"
#include "api_types/user.h"

namespace {

using namespace vm::api;
namespace json = vm::json;

template <class T>
void check(std::string_view body) {
  auto read = json::from_json_bytes<T>(body);
  if (!read) {
    if (!read.error().has_position() || read.error().message().empty()) __builtin_trap();
    return;
  }
  std::string written = json::to_json(*read);
  auto again = json::from_json_bytes<T>(written);
  if (!again) __builtin_trap();
  if constexpr (!std::is_same_v<T, json::Value>) {
    // Floating-point numbers of a Value may move by a unit in the last place on the way.
    if (!(*again == *read)) __builtin_trap();
    if (json::to_json(*again) != written) __builtin_trap();
  }
}

using Reader = void (*)(std::string_view);

constexpr Reader kReaders[] = {
    check<ApiError>,
    check<StorageCredentials>,
    check<BackupExclusionConfig>,
    check<GetBackupConfigResponse>,
    check<ListBackupConfigWithRemoteStorageResponse>,
    check<GetBackupJobDetailResponse>,
    check<GetResumableBackupJobResponse>,
    check<ListBackupJobsResponse>,
    check<GetRestoreJobDetailResponse>,
    check<ListRestoreJobsResponse>,
    check<GetLatestRestoreJobResponse>,
    check<GetFileVersionChunksResponse>,
    check<ListBackedUpFilesResponse>,
    check<ListBinVersionsResponse>,
    check<GcCollectResponse>,
    check<GcRunDetailResponse>,
    check<ListGcRunsResponse>,
    check<GetOrCreateLocalDeviceResponse>,
    check<ListAllDevicesResponse>,
    check<GetPendingPoliciesResponse>,
    check<GetDashboardStatsResponse>,
    check<LoginResponse>,
    check<GetEncryptedDekResponse>,
    check<GetRemoteStorageResponse>,
    check<ListRemoteStoragesResponse>,
    check<CreateChunkRequest>,
    check<CreateRestoreJobRequest>,
    check<AcceptPolicyRequest>,
    check<onedrive_storage_adaptor::DriveChildrenResponse>,
    check<google_drive_storage_adaptor::PagedResponse>,
    check<onedrive_auth::MicrosoftUserInfo>,
    check<json::Value>,
    // Append only: a seed begins with its reader's index.
    check<AbandonStaleJobsResponse>,
    check<AcceptPolicyResponse>,
    check<ConfirmChunkDeletionsResponse>,
    check<CreateBackupConfigResponse>,
    check<CreateBackupJobFileResponse>,
    check<CreateBackupJobResponse>,
    check<CreateChunkResponse>,
    check<CreateFileVersionResponse>,
    check<CreateLocalDeviceResponse>,
    check<CreateRemoteStorageResponse>,
    check<CreateRestoreJobFileResponse>,
    check<CreateRestoreJobResponse>,
    check<GetLatestBackupJobResponse>,
    check<GetLocalDeviceByPhysicalIdResponse>,
    check<GetRetentionSettingsResponse>,
    check<ListAllBackupConfigsResponse>,
    check<ListDevicesByPlatformResponse>,
    check<ReauthRemoteStorageResponse>,
    check<RenameBackupConfigResponse>,
    check<ResendVerificationResponse>,
    check<SkipPolicyResponse>,
    check<StoreEncryptedDekResponse>,
    check<ToggleBackupConfigResponse>,
    check<UpdateCleanupTypeResponse>,
    check<UpdateExclusionConfigResponse>,
    check<UpdateRemoteStorageStatusResponse>,
    check<UserCreateResponse>,
    check<VerifyEmailResponse>,
    check<Tokens>,
    check<oauth::TokenResponse>,
    check<google_auth::GoogleUserInfo>,
    check<google_auth::FileListResponse>,
    check<google_auth::CreateFileResponse>,
    check<google_drive_storage_adaptor::TokenResponse>,
    check<google_drive_storage_adaptor::FileListResponse>,
    check<google_drive_storage_adaptor::CreateFileResponse>,
    check<onedrive_storage_adaptor::DriveItem>,
    check<StorageLockRecord>,
    check<onedrive_storage_adaptor::UploadSession>,
    check<google_drive_storage_adaptor::ListedFilesPage>,
    check<onedrive_storage_adaptor::ChildEntriesResponse>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::size_t n = sizeof kReaders / sizeof kReaders[0];
  kReaders[data[0] % n](std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
