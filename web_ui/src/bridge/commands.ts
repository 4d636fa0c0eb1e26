// The native commands this page invokes, one typed function each, with the argument form the
// native dispatcher expects: "request" for records, the scalar's own key otherwise, a record
// as the whole argument object for set_tray_status / set_tray_configs.
import * as A from "../records/account";
import * as C from "../records/backup_config";
import * as F from "../records/files";
import * as J from "../records/jobs";
import * as M from "../records/maintenance";
import * as R from "../records/restores";
import * as SE from "../records/session";
import * as S from "../records/storage";
import { bool, i32, nothing, nullable, text, u64, uuid, type ValueOf } from "../records/codec";
import { ipc_invoke, ipc_invoke_no_args, ipc_invoke_with_args } from "./ipc";

type V<C> = ValueOf<C>;

// Root
export const check_for_updates = () => ipc_invoke_no_args("check_for_updates", nullable(A.UpdateInfo));
export const get_machine_id = () => ipc_invoke_no_args("get_machine_id", text);
export const get_platform = () => ipc_invoke_no_args("get_platform", text);
export const set_tray_status = (args: V<typeof A.SetTrayStatusArgs>) =>
  ipc_invoke_with_args("set_tray_status", A.SetTrayStatusArgs, args, nothing);
export const set_tray_configs = (args: V<typeof A.SetTrayConfigsArgs>) =>
  ipc_invoke_with_args("set_tray_configs", A.SetTrayConfigsArgs, args, nothing);

// Account
export const login = (r: V<typeof A.LoginRequest>) => ipc_invoke("login", "request", A.LoginRequest, r, A.LoginResponse);
export const signup_and_login = (r: V<typeof A.SignupAndLoginRequest>) =>
  ipc_invoke("signup_and_login", "request", A.SignupAndLoginRequest, r, A.SignupAndLoginResponse);
export const verify_email = (r: V<typeof A.VerifyEmailRequest>) =>
  ipc_invoke("verify_email", "request", A.VerifyEmailRequest, r, A.VerifyEmailResponse);
export const resend_verification = (r: V<typeof A.ResendVerificationRequest>) =>
  ipc_invoke("resend_verification", "request", A.ResendVerificationRequest, r, A.ResendVerificationResponse);
export const sign_out = () => ipc_invoke_no_args("sign_out", nothing);
export const get_session_state = () => ipc_invoke_no_args("get_session_state", SE.SessionState);
export const lock_window = () => ipc_invoke_no_args("lock_window", nothing);

// Encryption
export const setup_encryption = (r: V<typeof A.SetupEncryptionRequest>) =>
  ipc_invoke("setup_encryption", "request", A.SetupEncryptionRequest, r, nothing);
export const unlock_encryption = (r: V<typeof A.UnlockEncryptionRequest>) =>
  ipc_invoke("unlock_encryption", "request", A.UnlockEncryptionRequest, r, nothing);
export const unlock_with_recovery_key = (r: V<typeof A.UnlockWithRecoveryKeyRequest>) =>
  ipc_invoke("unlock_with_recovery_key", "request", A.UnlockWithRecoveryKeyRequest, r, nothing);
export const change_password_after_recovery = (r: V<typeof A.ChangePasswordAfterRecoveryRequest>) =>
  ipc_invoke("change_password_after_recovery", "request", A.ChangePasswordAfterRecoveryRequest, r, nothing);
export const is_biometric_available = () => ipc_invoke_no_args("is_biometric_available", A.BiometricStatusResponse);
export const is_biometric_enabled = () => ipc_invoke_no_args("is_biometric_enabled", bool);
export const biometric_unlock = () => ipc_invoke_no_args("biometric_unlock", nothing);

// Devices
export const get_hostname = () => ipc_invoke_no_args("get_hostname", text);
export const get_or_create_device = (display_name: string) =>
  ipc_invoke("get_or_create_device", "display_name", text, display_name, A.GetOrCreateLocalDeviceResponse);
export const resolve_mobile_device = () => ipc_invoke_no_args("resolve_mobile_device", A.DeviceResolutionResult);
export const confirm_mobile_device = (physical_device_id: string) =>
  ipc_invoke("confirm_mobile_device", "physical_device_id", text, physical_device_id, nothing);

// Policies
export const get_pending_policies = () => ipc_invoke_no_args("get_pending_policies", A.GetPendingPoliciesResponse);
export const accept_policy = (r: V<typeof A.AcceptPolicyRequest>) =>
  ipc_invoke("accept_policy", "request", A.AcceptPolicyRequest, r, A.AcceptPolicyResponse);
export const skip_policy = (r: V<typeof A.SkipPolicyRequest>) =>
  ipc_invoke("skip_policy", "request", A.SkipPolicyRequest, r, A.SkipPolicyResponse);

// Storages
export const test_s3_connection = (r: V<typeof S.TestS3ConnectionRequest>) =>
  ipc_invoke("test_s3_connection", "request", S.TestS3ConnectionRequest, r, bool);
export const add_remote_storage = (r: V<typeof S.AddRemoteStorageRequest>) =>
  ipc_invoke("add_remote_storage", "request", S.AddRemoteStorageRequest, r, S.CreateRemoteStorageResponse);
export const test_local_connection = (r: V<typeof S.TestLocalConnectionRequest>) =>
  ipc_invoke("test_local_connection", "request", S.TestLocalConnectionRequest, r, bool);
export const add_local_storage = (r: V<typeof S.AddLocalStorageRequest>) =>
  ipc_invoke("add_local_storage", "request", S.AddLocalStorageRequest, r, S.CreateRemoteStorageResponse);
export const test_sftp_connection = (r: V<typeof S.TestSftpConnectionRequest>) =>
  ipc_invoke("test_sftp_connection", "request", S.TestSftpConnectionRequest, r, S.TestSftpConnectionResponse);
export const add_sftp_storage = (r: V<typeof S.AddSftpStorageRequest>) =>
  ipc_invoke("add_sftp_storage", "request", S.AddSftpStorageRequest, r, S.CreateRemoteStorageResponse);
export const add_google_drive_storage = (storage_name: string) =>
  ipc_invoke("add_google_drive_storage", "storage_name", text, storage_name, S.CreateRemoteStorageResponse);
export const add_onedrive_storage = (storage_name: string) =>
  ipc_invoke("add_onedrive_storage", "storage_name", text, storage_name, S.CreateRemoteStorageResponse);
export const list_remote_storages = () => ipc_invoke_no_args("list_remote_storages", S.ListRemoteStoragesResponse);

// Configurations and folders
export const pick_directory = () => ipc_invoke_no_args("pick_directory", nullable(text));
export const abandon_stale_backup_jobs = () => ipc_invoke_no_args("abandon_stale_backup_jobs", nothing);
export const list_backup_configs = (physical_device_id: string) =>
  ipc_invoke("list_backup_configs", "physical_device_id", text, physical_device_id, C.BackupConfigList);
export const create_backup_config = (r: V<typeof C.CreateBackupConfigUiRequest>) =>
  ipc_invoke("create_backup_config", "request", C.CreateBackupConfigUiRequest, r, C.CreateBackupConfigResponse);

// ---- settings

// Automatic backup
export const get_auto_backup_settings = () => ipc_invoke_no_args("get_auto_backup_settings", M.AutoBackupSettings);
export const enable_auto_backup = (interval_minutes: number) =>
  ipc_invoke("enable_auto_backup", "interval_minutes", u64, interval_minutes, nothing);
export const disable_auto_backup = () => ipc_invoke_no_args("disable_auto_backup", nothing);
export const get_scheduler_status = () => ipc_invoke_no_args("get_scheduler_status", SE.SchedulerStatus);

// Configurations and exclusions
export const list_all_backup_configs = () => ipc_invoke_no_args("list_all_backup_configs", C.BackupConfigList);
export const resolve_standard_dir = (dir: string) => ipc_invoke("resolve_standard_dir", "dir", text, dir, text);
export const rename_backup_config = (r: V<typeof C.RenameBackupConfigRequest>) =>
  ipc_invoke("rename_backup_config", "request", C.RenameBackupConfigRequest, r, C.RenameBackupConfigResponse);
export const toggle_backup_config = (r: V<typeof C.ToggleBackupConfigRequest>) =>
  ipc_invoke("toggle_backup_config", "request", C.ToggleBackupConfigRequest, r, C.ToggleBackupConfigResponse);
export const update_cleanup_type = (r: V<typeof C.UpdateCleanupTypeRequest>) =>
  ipc_invoke("update_cleanup_type", "request", C.UpdateCleanupTypeRequest, r, C.UpdateCleanupTypeResponse);
export const update_backup_exclusions = (args: V<typeof C.UpdateBackupExclusionsArgs>) =>
  ipc_invoke_with_args("update_backup_exclusions", C.UpdateBackupExclusionsArgs, args, C.UpdateExclusionConfigResponse);
export const preview_backup_exclusions = (r: V<typeof C.PreviewBackupExclusionsRequest>) =>
  ipc_invoke("preview_backup_exclusions", "request", C.PreviewBackupExclusionsRequest, r, C.PreviewBackupExclusionsResponse);

// Devices and storages
export const list_all_devices = () => ipc_invoke_no_args("list_all_devices", A.ListAllDevicesResponse);
export const reauth_google_drive_storage = (storage_id: string) =>
  ipc_invoke("reauth_google_drive_storage", "storage_id", text, storage_id, S.ReauthRemoteStorageResponse);
export const reauth_onedrive_storage = (storage_id: string) =>
  ipc_invoke("reauth_onedrive_storage", "storage_id", text, storage_id, S.ReauthRemoteStorageResponse);

// Security
export const get_dashboard_stats = () => ipc_invoke_no_args("get_dashboard_stats", M.GetDashboardStatsResponse);
export const has_recovery_key = () => ipc_invoke_no_args("has_recovery_key", bool);
export const export_recovery_key = () => ipc_invoke_no_args("export_recovery_key", A.ExportRecoveryKeyResponse);
export const rotate_recovery_key = () => ipc_invoke_no_args("rotate_recovery_key", A.ExportRecoveryKeyResponse);
export const change_encryption_password = (r: V<typeof A.ChangeEncryptionPasswordRequest>) =>
  ipc_invoke("change_encryption_password", "request", A.ChangeEncryptionPasswordRequest, r, nothing);
export const enable_biometric_unlock = () => ipc_invoke_no_args("enable_biometric_unlock", nothing);
export const disable_biometric_unlock = () => ipc_invoke_no_args("disable_biometric_unlock", nothing);

// Retention and clean-up
export const get_retention_settings = () => ipc_invoke_no_args("get_retention_settings", M.GetRetentionSettingsResponse);
export const update_retention_settings = (bin_retention_days: number) =>
  ipc_invoke("update_retention_settings", "bin_retention_days", i32, bin_retention_days, nothing);
export const run_garbage_collection = () => ipc_invoke_no_args("run_garbage_collection", M.GcSummary);
export const list_gc_runs = (limit: number) => ipc_invoke("list_gc_runs", "limit", i32, limit, M.ListGcRunsResponse);

// Updates
export const install_update = () => ipc_invoke_no_args("install_update", nothing);

// ---- main views: jobs and reports, restores, the file catalogue and its bin (the
// configurations of every device and the statistics are listed with the settings)

export const get_latest_backup_job = () => ipc_invoke_no_args("get_latest_backup_job", J.GetLatestBackupJobResponse);
export const get_latest_restore_job = () => ipc_invoke_no_args("get_latest_restore_job", R.GetLatestRestoreJobResponse);
export const start_backup_command = (r: V<typeof J.StartBackupRequest>) =>
  ipc_invoke("start_backup_command", "request", J.StartBackupRequest, r, nothing);
export const get_resumable_job_for_config = (r: V<typeof J.GetResumableBackupJobRequest>) =>
  ipc_invoke("get_resumable_job_for_config", "request", J.GetResumableBackupJobRequest, r, J.GetResumableBackupJobResponse);
export const list_backup_jobs = (r: V<typeof J.ListBackupJobsRequest>) =>
  ipc_invoke("list_backup_jobs", "request", J.ListBackupJobsRequest, r, J.ListBackupJobsResponse);
export const get_backup_job_detail = (r: V<typeof J.GetBackupJobDetailRequest>) =>
  ipc_invoke("get_backup_job_detail", "request", J.GetBackupJobDetailRequest, r, J.DecryptedBackupJobDetailResponse);
export const list_restore_jobs = (r: V<typeof R.ListRestoreJobsRequest>) =>
  ipc_invoke("list_restore_jobs", "request", R.ListRestoreJobsRequest, r, R.ListRestoreJobsResponse);
export const get_restore_job_detail = (r: V<typeof R.GetRestoreJobDetailRequest>) =>
  ipc_invoke("get_restore_job_detail", "request", R.GetRestoreJobDetailRequest, r, R.DecryptedRestoreJobDetailResponse);
export const start_restore_command = (r: V<typeof R.StartRestoreRequest>) =>
  ipc_invoke("start_restore_command", "request", R.StartRestoreRequest, r, nothing);
export const open_restored_file = (args: V<typeof R.OpenRestoredFileArgs>) =>
  ipc_invoke_with_args("open_restored_file", R.OpenRestoredFileArgs, args, nothing);
export const list_backed_up_files = (args: V<typeof F.ListFilesArgs>) =>
  ipc_invoke_with_args("list_backed_up_files", F.ListFilesArgs, args, F.ListBackedUpFilesResponse);
export const list_bin_versions = (backup_config_id: string) =>
  ipc_invoke("list_bin_versions", "backup_config_id", uuid, backup_config_id, F.ListBinVersionsResponse);
export const move_version_to_bin = (version_id: string) => ipc_invoke("move_version_to_bin", "version_id", uuid, version_id, nothing);
export const restore_version_from_bin = (version_id: string) =>
  ipc_invoke("restore_version_from_bin", "version_id", uuid, version_id, nothing);
export const move_all_versions_to_bin = (args: V<typeof F.MoveAllVersionsToBinArgs>) =>
  ipc_invoke_with_args("move_all_versions_to_bin", F.MoveAllVersionsToBinArgs, args, nothing);
