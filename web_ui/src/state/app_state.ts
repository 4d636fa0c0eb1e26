// Where the user is and what the native side is doing. Nothing here is persisted: a reload
// starts again from these defaults and asks the native side for the session it had.

export type SetupStep = "Encryption" | "Device" | "Storage" | "Backup";
export const SETUP_STEPS: readonly SetupStep[] = ["Encryption", "Device", "Storage", "Backup"];

export type MainView = "Dashboard" | "Files" | "Backup" | "Reports" | "Settings";

export type AppPhase =
  | { kind: "Auth" }
  | { kind: "EmailVerification" }
  | { kind: "Setup"; step: SetupStep }
  | { kind: "PolicyAcceptance" }
  | { kind: "Main"; view: MainView };

export const Phase = {
  auth: (): AppPhase => ({ kind: "Auth" }),
  verification: (): AppPhase => ({ kind: "EmailVerification" }),
  setup: (step: SetupStep): AppPhase => ({ kind: "Setup", step }),
  policies: (): AppPhase => ({ kind: "PolicyAcceptance" }),
  main: (view: MainView): AppPhase => ({ kind: "Main", view }),
};

export type AuthMode = "Login" | "Signup" | "ForgotPassword" | "Unlock";

// The service's tokens are never held here: they stay on the native side.
export interface SessionInfo {
  user_id?: string;
  name: string;
  email: string;
  machine_id: string;
  device_name?: string;
  platform: string;
  device_id?: string;
  storage_id?: string;
  config_id?: string;
  source_directory?: string;
  storage_type?: string;
  device_registered: boolean;
  has_backup_config: boolean;
  device_setup_pending: boolean;
  email_verified: boolean;
  encryption_ready: boolean;
  // Kept only while the e-mail still has to be verified, so the verification screen can sign in.
  pending_password: string;
}

export const default_session = (): SessionInfo => ({
  name: "",
  email: "",
  machine_id: "",
  platform: "",
  device_registered: false,
  has_backup_config: false,
  device_setup_pending: false,
  email_verified: false,
  encryption_ready: false,
  pending_password: "",
});

export interface BackupProgress {
  phase: string;
  current_file: string;
  total_files: number;
  files_completed: number;
  files_failed: number;
  // Entries the scan skipped with an error (a name that is not UTF-8, a dangling link, a
  // folder that cannot be read): not backed up either.
  entries_skipped: number;
  total_bytes: number;
  uploaded_bytes: number;
  deduplicated_bytes: number;
  finished_uploaded_bytes: number;
  finished_file_bytes: number;
  current_file_size: number;
  current_file_bytes: number;
  is_running: boolean;
  job_config_id?: string;
}

export const default_backup_progress = (): BackupProgress => ({
  phase: "Idle",
  current_file: "",
  total_files: 0,
  files_completed: 0,
  files_failed: 0,
  entries_skipped: 0,
  total_bytes: 0,
  uploaded_bytes: 0,
  deduplicated_bytes: 0,
  finished_uploaded_bytes: 0,
  finished_file_bytes: 0,
  current_file_size: 0,
  current_file_bytes: 0,
  is_running: false,
});

export interface RestoreProgress {
  phase: string;
  current_file: string;
  total_files: number;
  // Files that ended restored or skipped; of them, the skipped ones apart. Failed files
  // count in neither.
  files_completed: number;
  files_skipped: number;
  files_failed: number;
  total_bytes: number;
  restored_bytes: number;
  current_file_size: number;
  current_file_bytes: number;
  is_running: boolean;
}

export const default_restore_progress = (): RestoreProgress => ({
  phase: "Idle",
  current_file: "",
  total_files: 0,
  files_completed: 0,
  files_skipped: 0,
  files_failed: 0,
  total_bytes: 0,
  restored_bytes: 0,
  current_file_size: 0,
  current_file_bytes: 0,
  is_running: false,
});

export interface SchedulerState {
  enabled: boolean;
  interval_minutes: number;
  // The next run time exactly as the event sent it.
  next_backup_at?: string;
}

export const default_scheduler = (): SchedulerState => ({ enabled: false, interval_minutes: 60 });
