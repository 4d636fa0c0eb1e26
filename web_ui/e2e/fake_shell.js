// The walks' stand-in for the native shell: installed into the page before any of its
// scripts (Playwright's init script), it offers the same global object the native bridge
// offers and answers from a small stateful model of the accounts a walk starts with. Replies
// are built on the record fixtures the native writers must reproduce, so their keys and order
// are the native ones.
//
// Every call is reported to the harness (`__vm_log_call`); an unknown command, or arguments
// the native dispatcher would refuse, are reported as walk failures (`__vm_fail`) and
// rejected with the shell's own texts.
//
// This file is plain script: it is serialised into the page as `(install)(config)`.

// eslint-disable-next-line no-unused-vars
function install_fake_shell(config) {
  "use strict";
  const T = config.templates;
  const log = (entry) => window.__vm_log_call && window.__vm_log_call(entry);
  const fail = (message) => window.__vm_fail && window.__vm_fail(message);
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const uuid = (n) => {
    const hex = (n >>> 0).toString(16).padStart(12, "0");
    return `00000000-0000-4000-8000-${hex}`;
  };
  let next_id = 1;
  const fresh_id = () => uuid(0x5e0000 + next_id++);

  // A record built on its fixture: the fixture's keys in their order, values overridden.
  const build = (template, values) => {
    const out = {};
    for (const key of Object.keys(template)) out[key] = key in values ? values[key] : template[key];
    return out;
  };
  const command_error = (code, message) => ({ code, message });
  // A fault of the scenario itself (no reply planned for this call): fails the walk.
  const fault = (message) => new Error(message);

  const state = {
    accounts: clone(config.accounts),
    signed_in: null,
    unlocked: false,
    platform: config.platform || "linux",
    hostname: config.hostname || "work-laptop",
    machine_id: config.machine_id,
    picks: clone(config.picks || []),
    tray: { status: null, configs: [] },
    listeners: {},
    event_id: 1,
  };
  const account = () => state.accounts.find((a) => a.email === state.signed_in);
  const need_account = () => {
    const a = account();
    if (!a) throw command_error("unauthorized", "Not authenticated");
    return a;
  };
  const need_key = () => {
    if (!state.unlocked) throw command_error("internal", "Encryption not unlocked. Please enter your encryption password first.");
  };

  const device_summary = (d) =>
    build(T.DeviceSummary, {
      id: d.id,
      physical_device_id: d.physical_device_id,
      display_name: d.display_name,
      platform: d.platform,
      created_at: d.created_at,
    });

  // Argument shapes the native dispatcher checks before a command runs: the top-level keys,
  // and for records the required fields.
  const REQUIRED = {
    login: { request: ["email", "password"] },
    signup_and_login: { request: ["name", "email", "password"] },
    verify_email: { request: ["email", "code"] },
    resend_verification: { request: ["email"] },
    setup_encryption: { request: ["password"] },
    unlock_encryption: { request: ["password"] },
    unlock_with_recovery_key: { request: ["recovery_key"] },
    change_password_after_recovery: { request: ["new_password"] },
    get_or_create_device: { display_name: null },
    confirm_mobile_device: { physical_device_id: null },
    accept_policy: { request: ["policy_version_id"] },
    skip_policy: { request: ["policy_version_id"] },
    test_s3_connection: { request: ["s3_access_key", "s3_secret", "s3_region", "s3_bucket"] },
    add_remote_storage: { request: ["storage_name", "s3_access_key", "s3_secret", "s3_region", "s3_bucket"] },
    test_local_connection: { request: ["root_path"] },
    add_local_storage: { request: ["storage_name", "root_path"] },
    test_sftp_connection: { request: ["host", "port", "username", "auth_method", "remote_root_path"] },
    add_sftp_storage: { request: ["storage_name", "host", "port", "username", "auth_method", "remote_root_path"] },
    add_google_drive_storage: { storage_name: null },
    add_onedrive_storage: { storage_name: null },
    list_backup_configs: { physical_device_id: null },
    create_backup_config: { request: ["storage_id", "display_name", "local_device_id", "source_directory"] },
    set_tray_status: { label: null },
    set_tray_configs: { configs: null },
  };

  function check_args(cmd, args) {
    if (args === null || typeof args !== "object" || Array.isArray(args)) return `invalid args for command \`${cmd}\`: expected an object`;
    for (const [key, fields] of Object.entries(REQUIRED[cmd] || {})) {
      if (!(key in args) || args[key] === null)
        return `invalid args \`${key}\` for command \`${cmd}\`: command ${cmd} missing required key ${key}`;
      if (fields) {
        const rec = args[key];
        if (rec === null || typeof rec !== "object") return `invalid args \`${key}\` for command \`${cmd}\`: invalid type`;
        for (const f of fields)
          if (!(f in rec) || rec[f] === null) return `invalid args \`${key}\` for command \`${cmd}\`: missing field \`${f}\``;
      }
    }
    return null;
  }

  const policy_of = (a, id) => a.policies.find((p) => p.policy_version_id === id);

  const COMMANDS = {
    check_for_updates: () => config.update || null,
    get_machine_id: () => state.machine_id,
    get_platform: () => state.platform,
    get_hostname: () => state.hostname,
    set_tray_status: (a) => {
      state.tray.status = a.label;
      return null;
    },
    set_tray_configs: (a) => {
      state.tray.configs = a.configs;
      return null;
    },

    login: ({ request: r }) => {
      const a = state.accounts.find((x) => x.email === r.email);
      if (!a || a.password !== r.password) throw command_error("unauthorized", "Invalid credentials");
      if (!a.verified) throw command_error("validation", "Email address is not verified");
      state.signed_in = a.email;
      state.unlocked = false;
      return build(T.LoginResponse, {
        access_token: "",
        refresh_token: "",
        user_id: a.user_id,
        name: a.name,
        email: a.email,
        role: "USER",
        encryption_setup_required: a.encryption_password === null,
      });
    },
    signup_and_login: ({ request: r }) => {
      if (state.accounts.some((x) => x.email === r.email)) throw command_error("validation", "An account with this email already exists");
      const a = {
        user_id: fresh_id(),
        name: r.name,
        email: r.email,
        password: r.password,
        verified: false,
        verification_code: config.new_account_code,
        encryption_password: null,
        recovery_key: null,
        policies: clone(config.new_account_policies || []),
        devices: [],
        storages: [],
        configs: [],
      };
      state.accounts.push(a);
      return build(T.SignupAndLoginResponse, { user_id: a.user_id, email_verified: false });
    },
    verify_email: ({ request: r }) => {
      const a = state.accounts.find((x) => x.email === r.email);
      if (!a) throw command_error("not_found", "No account with this email");
      if (a.verification_code !== r.code) return build(T.VerifyEmailResponse, { message: "Invalid code", verified: false });
      a.verified = true;
      return build(T.VerifyEmailResponse, { message: "Email verified", verified: true });
    },
    resend_verification: ({ request: r }) => {
      if (!state.accounts.some((x) => x.email === r.email)) throw command_error("not_found", "No account with this email");
      return build(T.ResendVerificationResponse, { message: "A new code is on its way." });
    },
    sign_out: () => {
      state.signed_in = null;
      state.unlocked = false;
      return null;
    },
    // The session as a page loaded again finds it; no job of a walk outlives its page.
    get_session_state: () => {
      const a = account();
      if (!a)
        return build(T.SessionState, {
          signed_in: false,
          user_id: null,
          name: null,
          email: null,
          encryption_setup_required: false,
          unlocked: false,
          backup: null,
          restore: null,
        });
      return build(T.SessionState, {
        signed_in: true,
        user_id: a.user_id,
        name: a.name,
        email: a.email,
        encryption_setup_required: a.encryption_password === null,
        unlocked: state.unlocked,
        backup: null,
        restore: null,
      });
    },
    lock_window: () => {
      state.unlocked = false;
      return null;
    },

    setup_encryption: ({ request: r }) => {
      const a = need_account();
      if (a.encryption_password !== null) throw command_error("validation", "Encryption is already set up for this account");
      a.encryption_password = r.password;
      state.unlocked = true;
      return null;
    },
    unlock_encryption: ({ request: r }) => {
      const a = need_account();
      if (a.encryption_password === null) throw command_error("not_found", "No encryption key stored for this account");
      if (a.encryption_password !== r.password) throw command_error("internal", "Encryption failed");
      state.unlocked = true;
      return null;
    },
    unlock_with_recovery_key: ({ request: r }) => {
      const a = need_account();
      if (!r.recovery_key.startsWith("TQRW")) throw command_error("internal", "Recovery key must start with TQRW prefix");
      if (a.recovery_key !== r.recovery_key) throw command_error("internal", "Recovery key checksum verification failed");
      state.unlocked = true;
      return null;
    },
    change_password_after_recovery: ({ request: r }) => {
      const a = need_account();
      need_key();
      a.encryption_password = r.new_password;
      return null;
    },
    is_biometric_available: () => build(T.BiometricStatusResponse, { is_available: false, biometry_type: "none" }),
    is_biometric_enabled: () => false,

    get_or_create_device: ({ display_name }) => {
      const a = need_account();
      let d = a.devices.find((x) => x.physical_device_id === state.machine_id);
      const was_created = !d;
      if (!d) {
        d = {
          id: fresh_id(),
          physical_device_id: state.machine_id,
          display_name,
          platform: state.platform,
          created_at: config.now_text,
        };
        a.devices.push(d);
      }
      return build(T.GetOrCreateLocalDeviceResponse, { ...device_summary(d), was_created });
    },
    resolve_mobile_device: () => {
      const a = need_account();
      const mine = a.devices.filter((d) => d.platform === state.platform);
      if (mine.length === 1) return { type: "Resolved", device: device_summary(mine[0]) };
      if (mine.length > 1) return { type: "MultipleFound", devices: mine.map(device_summary) };
      return { type: "NoneFound" };
    },
    confirm_mobile_device: () => null,

    get_pending_policies: () => {
      const a = need_account();
      return build(T.GetPendingPoliciesResponse, {
        list: a.policies.map((p) => build(T.PendingPolicyResponse, p)),
      });
    },
    accept_policy: ({ request: r }) => {
      const a = need_account();
      if (!policy_of(a, r.policy_version_id)) throw command_error("not_found", "Policy version not found");
      a.policies = a.policies.filter((p) => p.policy_version_id !== r.policy_version_id);
      return build(T.AcceptPolicyResponse, { id: fresh_id() });
    },
    skip_policy: ({ request: r }) => {
      const a = need_account();
      const p = policy_of(a, r.policy_version_id);
      if (!p) throw command_error("not_found", "Policy version not found");
      if (p.times_skipped >= p.max_skips) throw command_error("validation", "This policy can no longer be skipped");
      p.times_skipped += 1;
      a.policies = a.policies.filter((q) => q.policy_version_id !== r.policy_version_id);
      return build(T.SkipPolicyResponse, { id: fresh_id(), remaining_skips: p.max_skips - p.times_skipped });
    },

    test_s3_connection: ({ request: r }) => {
      const known = (config.s3_buckets || []).includes(r.s3_bucket);
      if (!known) throw command_error("internal", "unexpected s3 error: NoSuchBucket: The specified bucket does not exist");
      return true;
    },
    add_remote_storage: ({ request: r }) => add_storage("Aws", r.storage_name),
    test_local_connection: ({ request: r }) => {
      if (!(config.writable_folders || []).includes(r.root_path))
        throw command_error("internal", `Directory is not writable: ${r.root_path} (Permission denied)`);
      return true;
    },
    add_local_storage: ({ request: r }) => {
      need_key();
      if (!(config.writable_folders || []).includes(r.root_path))
        throw command_error("internal", `Directory does not exist: ${r.root_path}`);
      return add_storage("LocalFilesystem", r.storage_name);
    },
    test_sftp_connection: ({ request: r }) => {
      const server = (config.sftp_servers || []).find((s) => s.host === r.host && s.port === r.port);
      if (!server) throw command_error("internal", "SFTP connection timed out");
      if (r.auth_method === "password" && !r.password)
        throw command_error("internal", "Password is required for SFTP password authentication.");
      const fingerprint = server.fingerprint;
      if (r.known_host_key === undefined)
        return build(T.TestSftpConnectionResponse, { host_key_fingerprint: fingerprint, root_exists: false, root_writable: false });
      if (r.known_host_key !== fingerprint) throw command_error("internal", "SFTP host key does not match the pinned fingerprint");
      if (server.username !== r.username || server.password !== r.password) throw command_error("internal", "SFTP authentication failed");
      return build(T.TestSftpConnectionResponse, { host_key_fingerprint: fingerprint, root_exists: true, root_writable: true });
    },
    add_sftp_storage: ({ request: r }) => {
      if (!r.known_host_key) throw command_error("internal", "Confirm the server fingerprint before saving this SFTP storage.");
      need_key();
      return add_storage("Sftp", r.storage_name);
    },
    add_google_drive_storage: ({ storage_name }) => add_storage("GoogleDrive", storage_name),
    add_onedrive_storage: ({ storage_name }) => add_storage("OneDrive", storage_name),

    pick_directory: () => (state.picks.length > 0 ? state.picks.shift() : null),
    abandon_stale_backup_jobs: () => ({ count: 0 }),
    list_backup_configs: ({ physical_device_id }) => {
      const a = need_account();
      return a.configs.filter((c) => c.physical_device_id === physical_device_id);
    },
    create_backup_config: ({ request: r }) => {
      const a = need_account();
      need_key();
      const storage = a.storages.find((s) => s.id === r.storage_id);
      if (!storage) throw command_error("not_found", "Remote storage not found");
      const device = a.devices.find((d) => d.id === r.local_device_id);
      const id = fresh_id();
      a.configs.push(
        build(T.DecryptedBackupConfigWithRemoteStorage, {
          storage_id: r.storage_id,
          source_directory: r.source_directory,
          config_id: id,
          display_name: r.display_name,
          storage_type: storage.storage_type,
          local_device_id: r.local_device_id,
          physical_device_id: device ? device.physical_device_id : null,
          is_active: true,
          cleanup_type: r.cleanup_type || "NoCleanup",
          exclusion_config: r.exclusion_config || { entries: [] },
        }),
      );
      return build(T.CreateBackupConfigResponse, { id });
    },
  };

  // ---- main views: jobs and reports, restores, the file catalogue and its bin (the
  // configurations, storages and statistics are answered with the settings). An account may hold `backup_jobs` and `restore_jobs` (summaries,
  // newest first, with optional `files` for their details), `files` by configuration id
  // (catalogue entries whose versions may carry `in_bin`) and `resumable` configuration ids;
  // `config.bin_failures` names paths whose bulk move the service refuses.
  const invalid = (cmd, message) => {
    const text = `invalid args for command \`${cmd}\`: ${message}`;
    fail(`refused arguments: ${text}`);
    return command_error("validation", text);
  };
  const is_uuid = (v) => typeof v === "string" && /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i.test(v);
  const is_bytes = (v) => Array.isArray(v) && v.every((b) => Number.isInteger(b) && b >= 0 && b <= 255);
  const now = () => new Date().toISOString().replace(/\.\d+Z$/, "Z");
  const page_of = (list, r) => list.slice((r.page - 1) * r.page_size, r.page * r.page_size);
  const catalogue = (a, config_id) => (a.files && a.files[config_id]) || [];
  const live_versions = (f) => f.versions.filter((v) => !v.in_bin);
  const bin_versions = (f) => f.versions.filter((v) => v.in_bin);
  const version_out = (v) => build(T.FileVersionSummary, { ...v, status: v.in_bin ? "MovedToBin" : v.status });
  const file_out = (f, versions) => build(T.BackedUpFile, { ...f, versions: versions.map(version_out) });
  const need_config = (a, id) => {
    const c = a.configs.find((x) => x.config_id === id);
    if (!c) throw command_error("not_found", "Backup config not found");
    return c;
  };
  const find_version = (a, version_id) => {
    for (const list of Object.values(a.files || {}))
      for (const f of list) for (const v of f.versions) if (v.version_id === version_id) return v;
    throw command_error("not_found", "File version not found");
  };
  const cursor_of = (ord) => [(ord >>> 24) & 255, (ord >>> 16) & 255, (ord >>> 8) & 255, ord & 255];
  const ord_of = (cursor) => cursor.reduce((n, b) => n * 256 + b, 0);
  const running = { backup: null, restore: null };

  const MAIN_VIEWS = {
    get_latest_backup_job: () => ({ job: job_summary((need_account().backup_jobs || [])[0]) }),
    get_latest_restore_job: () => ({ job: restore_summary((need_account().restore_jobs || [])[0]) }),
    get_resumable_job_for_config: ({ request: r }) => {
      const a = need_account();
      if (!(a.resumable || []).includes(r.backup_config_id)) return { job: null };
      const job = (a.backup_jobs || []).find((j) => j.backup_config_id === r.backup_config_id && j.status === "interrupted");
      return { job: job ? { job: job_summary(job), completed_blind_indexes: [] } : null };
    },
    start_backup_command: ({ request: r }) => {
      const a = need_account();
      if (!state.unlocked) throw command_error("internal", "Encryption not unlocked. Please enter your encryption password first.");
      need_config(a, r.config_id);
      const job = {
        id: fresh_id(),
        backup_config_id: r.config_id,
        status: "running",
        total_files: 0,
        original_bytes: 0,
        uploaded_bytes: 0,
        deduplicated_bytes: 0,
        started_at: now(),
        completed_at: null,
        files: [],
      };
      a.backup_jobs = [job, ...(a.backup_jobs || [])];
      running.backup = job;
      return null;
    },
    list_backup_jobs: ({ request: r }) => {
      const jobs = need_account().backup_jobs || [];
      return build(T.ListBackupJobsResponse, { jobs: page_of(jobs, r).map(job_summary), total_count: jobs.length });
    },
    get_backup_job_detail: ({ request: r }) => {
      const a = need_account();
      need_key();
      const job = (a.backup_jobs || []).find((j) => j.id === r.id);
      if (!job) throw command_error("not_found", "Backup job not found");
      const files = (job.files || []).map((f) => build(T.DecryptedBackupJobFileSummary, f));
      const failed = files.filter((f) => f.status === "failed").length;
      return {
        job: build(T.DecryptedBackupJobDetail, {
          ...job_summary(job),
          total_files_succeeded: files.filter((f) => f.status === "completed").length,
          total_files_failed: failed,
          deduplicated_chunks: files.reduce((n, f) => n + f.deduplicated_chunks, 0),
          error_message: job.error_message || null,
          files,
        }),
      };
    },
    list_restore_jobs: ({ request: r }) => {
      const jobs = need_account().restore_jobs || [];
      return build(T.ListRestoreJobsResponse, { jobs: page_of(jobs, r).map(restore_summary), total_count: jobs.length });
    },
    get_restore_job_detail: ({ request: r }) => {
      const a = need_account();
      need_key();
      const job = (a.restore_jobs || []).find((j) => j.id === r.id);
      if (!job) throw command_error("not_found", "Restore job not found");
      const files = (job.files || []).map((f) => build(T.DecryptedRestoreJobFileSummary, f));
      return {
        job: build(T.DecryptedRestoreJobDetail, {
          ...restore_summary(job),
          total_files_succeeded: files.filter((f) => f.status === "completed").length,
          total_files_failed: files.filter((f) => f.status === "failed").length,
          error_message: job.error_message || null,
          files,
        }),
      };
    },
    start_restore_command: ({ request: r }) => {
      const a = need_account();
      if (!state.unlocked) throw command_error("internal", "Encryption not unlocked. Please enter your encryption password first.");
      need_config(a, r.config_id);
      if (!Array.isArray(r.file_selections)) throw invalid("start_restore_command", "file_selections must be a list");
      for (const sel of r.file_selections)
        if (
          !is_uuid(sel.version_id) ||
          typeof sel.file_path !== "string" ||
          !Number.isInteger(sel.size) ||
          !Number.isInteger(sel.version) ||
          sel.version < 0
        )
          throw invalid("start_restore_command", "struct RestoreFileSelectionDto");
      const d = r.destination;
      const kind = typeof d === "string" ? d : d && typeof d === "object" && Object.keys(d).length === 1 ? Object.keys(d)[0] : null;
      const types = {
        OriginalPath: "original_path",
        DownloadFolder: "download_folder",
        CustomPath: "custom_path",
        RemoteStorage: "configured_storage",
      };
      const content_ok =
        kind === "OriginalPath" || kind === "DownloadFolder"
          ? typeof d === "string" || d[kind] === null
          : kind === "CustomPath"
            ? typeof d[kind] === "string"
            : kind === "RemoteStorage"
              ? d[kind] && is_uuid(d[kind].storage_id)
              : false;
      if (!content_ok)
        throw invalid(
          "start_restore_command",
          "unknown variant of RestoreDestination, expected one of `OriginalPath`, `DownloadFolder`, `CustomPath`, `RemoteStorage`",
        );
      if (!["Overwrite", "KeepBoth", "SkipIfExists"].includes(r.overwrite_behavior))
        throw invalid(
          "start_restore_command",
          "unknown variant of OverwriteBehavior, expected one of `Overwrite`, `KeepBoth`, `SkipIfExists`",
        );
      const job = {
        id: fresh_id(),
        backup_config_id: r.config_id,
        overwrite_behavior: r.overwrite_behavior,
        destination_type: types[kind],
        destination_storage_id: kind === "RemoteStorage" ? d.RemoteStorage.storage_id : null,
        destination_prefix: kind === "CustomPath" ? d.CustomPath : kind === "RemoteStorage" ? `vaultmere-restored/${a.user_id}` : null,
        status: "running",
        total_files: r.file_selections.length,
        original_bytes: r.file_selections.reduce((n, x) => n + x.size, 0),
        restored_bytes: 0,
        started_at: now(),
        completed_at: null,
        files: [],
      };
      a.restore_jobs = [job, ...(a.restore_jobs || [])];
      running.restore = job;
      return null;
    },
    open_restored_file: (args) => {
      if (typeof args.destination_type !== "string" || typeof args.destination_path !== "string")
        throw invalid("open_restored_file", "missing required key");
      if (args.destination_type === "configured_storage" && !args.destination_storage_id)
        throw command_error("internal", "Restore report is missing the destination storage id");
      state.opened = [...(state.opened || []), args.destination_path];
      return null;
    },
    list_backed_up_files: (args) => {
      const a = need_account();
      if (!state.unlocked) throw command_error("internal", "Encryption not unlocked");
      if (!is_uuid(args.backup_config_id)) throw invalid("list_backed_up_files", "backup_config_id is no UUID");
      if (args.cursor !== undefined && args.cursor !== null && !is_bytes(args.cursor))
        throw invalid("list_backed_up_files", "cursor: invalid type: expected a sequence");
      if (args.limit !== undefined && args.limit !== null && !Number.isInteger(args.limit))
        throw invalid("list_backed_up_files", "limit: invalid type: floating point");
      need_config(a, args.backup_config_id);
      const listed = catalogue(a, args.backup_config_id).filter((f) => live_versions(f).length > 0);
      const after = args.cursor ? ord_of(args.cursor) : -1;
      const rest = listed.filter((f) => f.ord > after);
      const size = args.limit == null ? config.default_page_size || 50 : args.limit;
      const page = rest.slice(0, size);
      const has_more = rest.length > page.length;
      return build(T.ListBackedUpFilesResponse, {
        files: page.map((f) => file_out(f, live_versions(f))),
        has_more,
        next_cursor: has_more ? cursor_of(page[page.length - 1].ord) : null,
        total_files: listed.length,
      });
    },
    list_bin_versions: ({ backup_config_id }) => {
      const a = need_account();
      if (!state.unlocked) throw command_error("internal", "Encryption not unlocked");
      need_config(a, backup_config_id);
      return build(T.ListBinVersionsResponse, {
        files: catalogue(a, backup_config_id)
          .filter((f) => bin_versions(f).length > 0)
          .map((f) => file_out(f, bin_versions(f))),
      });
    },
    move_version_to_bin: ({ version_id }) => {
      find_version(need_account(), version_id).in_bin = true;
      return null;
    },
    restore_version_from_bin: ({ version_id }) => {
      const v = find_version(need_account(), version_id);
      if (!v.in_bin) throw command_error("validation", "Version is not in the bin");
      v.in_bin = false;
      return null;
    },
    move_all_versions_to_bin: (args) => {
      const a = need_account();
      if (!is_bytes(args.name_blind_index)) throw invalid("move_all_versions_to_bin", "name_blind_index: invalid type");
      const key = JSON.stringify(args.name_blind_index);
      const f = catalogue(a, args.backup_config_id).find((x) => JSON.stringify(x.blind_index) === key);
      if (!f) throw command_error("not_found", "File not found");
      if ((config.bin_failures || []).includes(f.path)) throw command_error("internal", "Service unavailable, try again later");
      for (const v of f.versions) v.in_bin = true;
      return null;
    },
  };
  Object.assign(COMMANDS, MAIN_VIEWS);
  Object.assign(REQUIRED, {
    start_backup_command: { request: ["config_id"] },
    get_resumable_job_for_config: { request: ["backup_config_id"] },
    list_backup_jobs: { request: ["page", "page_size"] },
    get_backup_job_detail: { request: ["id"] },
    list_restore_jobs: { request: ["page", "page_size"] },
    get_restore_job_detail: { request: ["id"] },
    start_restore_command: { request: ["config_id", "file_selections", "destination", "overwrite_behavior"] },
    open_restored_file: { destination_type: null, destination_path: null },
    list_backed_up_files: { backup_config_id: null },
    list_bin_versions: { backup_config_id: null },
    move_version_to_bin: { version_id: null },
    restore_version_from_bin: { version_id: null },
    move_all_versions_to_bin: { backup_config_id: null, name_blind_index: null },
  });

  function job_summary(j) {
    return j ? build(T.BackupJobSummary, j) : null;
  }
  function restore_summary(j) {
    return j ? build(T.RestoreJobSummary, j) : null;
  }
  for (const acc of state.accounts) for (const list of Object.values(acc.files || {})) list.forEach((f, i) => (f.ord = i));

  // The running jobs follow the events a walk emits, as the native jobs report to the service.
  function follow_backup(p) {
    const job = running.backup;
    if (!job || !p || typeof p !== "object") return;
    const [kind] = Object.keys(p);
    const e = p[kind];
    const file = (status, extra) =>
      job.files.push({
        id: fresh_id(),
        file_path: e.file_path,
        original_size: 0,
        uploaded_size: 0,
        deduplicated_size: 0,
        total_chunks: 0,
        deduplicated_chunks: 0,
        status,
        error_message: null,
        ...extra,
      });
    if (kind === "CandidatesFound") Object.assign(job, { total_files: e.total_files, original_bytes: e.total_bytes });
    if (kind === "FileStarted") (job.sizes = job.sizes || {})[e.file_path] = e.file_size;
    if (kind === "FileCompleted") {
      const original_size = (job.sizes || {})[e.file_path] || 0;
      const chunks = { total_chunks: e.total_chunks, deduplicated_chunks: e.deduplicated_bytes > 0 ? 1 : 0 };
      file("completed", { original_size, uploaded_size: e.uploaded_bytes, deduplicated_size: e.deduplicated_bytes, ...chunks });
      job.uploaded_bytes += e.uploaded_bytes;
      job.deduplicated_bytes += e.deduplicated_bytes;
    }
    if (kind === "FileFailed") file("failed", { error_message: e.reason });
    if (kind === "Completed" || kind === "Failed") {
      const failed = job.files.some((f) => f.status === "failed");
      job.status = kind === "Failed" ? "failed" : failed ? "completed_with_errors" : "completed";
      job.completed_at = now();
      if (kind === "Failed") job.error_message = e.reason;
      running.backup = null;
    }
  }
  function follow_restore(p) {
    const job = running.restore;
    if (!job || !p || typeof p !== "object") return;
    const [kind] = Object.keys(p);
    const e = p[kind];
    if (kind === "FileCompleted") {
      job.files.push({
        id: fresh_id(),
        file_path: e.file_path,
        destination_path: null,
        original_size: e.restored_bytes,
        restored_size: e.restored_bytes,
        total_chunks: e.total_chunks,
        chunks_completed: e.total_chunks,
        status: "completed",
        error_message: null,
      });
      job.restored_bytes += e.restored_bytes;
    }
    if (kind === "Completed" || kind === "Failed") {
      job.status = kind === "Failed" ? "failed" : "completed";
      job.completed_at = now();
      running.restore = null;
    }
  }

  function add_storage(storage_type, name) {
    const a = need_account();
    need_key();
    const id = fresh_id();
    a.storages.push({ id, name, storage_type });
    return build(T.CreateRemoteStorageResponse, { id });
  }

  // ---- settings: schedule, configurations, storages, security, retention, updates
  const settings = {
    auto_backup: { enabled: false, interval_minutes: 60 },
    biometric_enabled: false,
    recovery_keys: clone(config.recovery_keys || []),
  };
  const config_of = (a, id) => {
    const c = a.configs.find((x) => x.config_id === id);
    if (!c) throw command_error("not_found", "Backup config not found");
    return c;
  };
  const storage_summary = (s) =>
    build(T.ListRemoteStoragesResponse.list[0], {
      id: s.id,
      name: s.name,
      storage_type: s.storage_type,
      status: s.status || "Active",
      created_at: s.created_at || config.now_text,
    });
  const new_recovery_key = (a) => {
    need_key();
    const key = settings.recovery_keys.shift();
    if (!key) throw fault("the scenario has no recovery key left to hand out");
    a.recovery_key = key;
    return build(T.ExportRecoveryKeyResponse, { recovery_key: key });
  };
  const reauth = (a, storage_id, kind, wrong_kind) => {
    const s = a.storages.find((x) => x.id === storage_id);
    if (!s) throw command_error("not_found", "Remote storage not found");
    if (s.storage_type !== kind) throw command_error("internal", wrong_kind);
    s.status = "Active";
    return build(T.ReauthRemoteStorageResponse, { success: true });
  };
  const STANDARD_DIRS = ["Home", "Desktop", "Documents", "Pictures", "Downloads"];

  Object.assign(REQUIRED, {
    enable_auto_backup: { interval_minutes: null },
    resolve_standard_dir: { dir: null },
    rename_backup_config: { request: ["id", "display_name"] },
    toggle_backup_config: { request: ["id", "is_active"] },
    update_cleanup_type: { request: ["id", "cleanup_type"] },
    update_backup_exclusions: { id: null, exclusion_config: null },
    preview_backup_exclusions: { request: ["source_directory", "exclusions", "sample_limit"] },
    reauth_google_drive_storage: { storage_id: null },
    reauth_onedrive_storage: { storage_id: null },
    change_encryption_password: { request: ["current_password", "new_password"] },
    update_retention_settings: { bin_retention_days: null },
    list_gc_runs: { limit: null },
  });

  Object.assign(COMMANDS, {
    get_auto_backup_settings: () => build(T.AutoBackupSettings, settings.auto_backup),
    enable_auto_backup: ({ interval_minutes }) => {
      need_key();
      if (!Number.isInteger(interval_minutes) || interval_minutes < 0)
        throw fault(`interval_minutes must be an unsigned integer, got ${interval_minutes}`);
      settings.auto_backup = { enabled: true, interval_minutes };
      return null;
    },
    disable_auto_backup: () => {
      settings.auto_backup = { enabled: false, interval_minutes: 60 };
      return null;
    },
    // Runs while it is on and the key is unlocked: a walk's computer is always registered.
    get_scheduler_status: () => {
      const on = settings.auto_backup.enabled;
      const running = on && state.unlocked;
      return build(T.SchedulerStatus, {
        enabled: on,
        interval_minutes: settings.auto_backup.interval_minutes,
        running,
        next_backup_at: null,
        reason: running ? null : on ? "Waiting for the encryption key to be unlocked." : "Automatic backup is switched off.",
      });
    },

    list_all_backup_configs: () => {
      const a = need_account();
      if (!state.unlocked) throw command_error("internal", "Encryption not unlocked.");
      return a.configs;
    },
    resolve_standard_dir: ({ dir }) => {
      if (!STANDARD_DIRS.includes(dir)) throw command_error("internal", `Unknown directory: ${dir}`);
      const home = config.home_dir || "/home/alex";
      return dir === "Home" ? home : `${home}/${dir}`;
    },
    rename_backup_config: ({ request: r }) => {
      const c = config_of(need_account(), r.id);
      c.display_name = r.display_name;
      return build(T.RenameBackupConfigResponse, { id: c.config_id, display_name: c.display_name });
    },
    toggle_backup_config: ({ request: r }) => {
      const c = config_of(need_account(), r.id);
      c.is_active = r.is_active;
      return build(T.ToggleBackupConfigResponse, { id: c.config_id, is_active: c.is_active });
    },
    update_cleanup_type: ({ request: r }) => {
      const c = config_of(need_account(), r.id);
      c.cleanup_type = r.cleanup_type;
      return build(T.UpdateCleanupTypeResponse, { id: c.config_id, cleanup_type: c.cleanup_type });
    },
    update_backup_exclusions: ({ id, exclusion_config }) => {
      if (!state.unlocked) throw command_error("internal", "Encryption not unlocked.");
      const c = config_of(need_account(), id);
      c.exclusion_config = exclusion_config;
      return build(T.UpdateExclusionConfigResponse, { id });
    },
    preview_backup_exclusions: ({ request: r }) => {
      const reply = (config.previews || {})[r.source_directory];
      if (!reply) throw command_error("internal", `No such file or directory: ${r.source_directory}`);
      return build(T.PreviewBackupExclusionsResponse, {
        ...reply,
        sample_excluded_files: reply.sample_excluded_files.slice(0, r.sample_limit),
      });
    },

    list_all_devices: () => build(T.ListAllDevicesResponse, { devices: need_account().devices.map(device_summary) }),
    list_remote_storages: () => build(T.ListRemoteStoragesResponse, { list: need_account().storages.map(storage_summary) }),
    reauth_google_drive_storage: ({ storage_id }) =>
      reauth(need_account(), storage_id, "GoogleDrive", "Storage is not Google Drive — cannot reauth"),
    reauth_onedrive_storage: ({ storage_id }) =>
      reauth(need_account(), storage_id, "OneDrive", "Storage is not Microsoft OneDrive — cannot reauth"),

    // The dashboard's record has no fixture of its own here: its keys in declared order.
    get_dashboard_stats: () => ({
      total_files_protected: 0,
      total_original_bytes: 0,
      total_uploaded_bytes: 0,
      total_deduplicated_bytes: 0,
      active_backup_configs: 0,
      total_backup_jobs: 0,
      total_restore_jobs: 0,
      ...(config.stats || {}),
    }),
    has_recovery_key: () => need_account().recovery_key !== null,
    export_recovery_key: () => new_recovery_key(need_account()),
    rotate_recovery_key: () => new_recovery_key(need_account()),
    change_encryption_password: ({ request: r }) => {
      const a = need_account();
      if (a.encryption_password !== r.current_password) throw command_error("validation", "Current password is incorrect.");
      a.encryption_password = r.new_password;
      return null;
    },
    // Here the scenario decides whether this computer offers biometric unlock.
    is_biometric_available: () =>
      build(T.BiometricStatusResponse, {
        is_available: !!config.biometric_available,
        biometry_type: config.biometric_available ? "fingerprint" : "none",
      }),
    is_biometric_enabled: () => settings.biometric_enabled,
    enable_biometric_unlock: () => {
      if (!state.unlocked) throw command_error("internal", "Encryption not unlocked.");
      settings.biometric_enabled = true;
      return null;
    },
    disable_biometric_unlock: () => {
      settings.biometric_enabled = false;
      return null;
    },

    get_retention_settings: () => build(T.GetRetentionSettingsResponse, { bin_retention_days: need_account().bin_retention_days ?? 30 }),
    update_retention_settings: ({ bin_retention_days }) => {
      if (!Number.isInteger(bin_retention_days)) throw fault(`bin_retention_days must be an integer, got ${bin_retention_days}`);
      need_account().bin_retention_days = bin_retention_days;
      return null;
    },
    run_garbage_collection: () => {
      const a = need_account();
      if (!state.unlocked) throw command_error("internal", "Encryption not unlocked.");
      const run = (a.gc_results || []).shift();
      if (!run) throw fault("the scenario has no garbage collection result left");
      return build(T.GcSummary, run);
    },
    list_gc_runs: ({ limit }) =>
      build(T.ListGcRunsResponse, {
        runs: (need_account().gc_runs || []).slice(0, limit).map((r) => build(T.ListGcRunsResponse.runs[0], r)),
      }),
    install_update: () => null,
  });

  // Commands whose replies the walk holds back (a screen caught while it waits), each with the
  // replies waiting for release.
  const held = {};
  const invoke = (cmd, args) => {
    const copy = clone(args);
    log({ cmd, args: copy === undefined ? null : copy });
    return new Promise((resolve, reject) => {
      // Replies arrive on a later turn, as from the native side.
      const answer = () => {
        const handler = Object.prototype.hasOwnProperty.call(COMMANDS, cmd) ? COMMANDS[cmd] : undefined;
        if (!handler) {
          fail(`unknown command ${cmd}`);
          reject(`Command ${cmd} not found`);
          return;
        }
        const refused = check_args(cmd, copy);
        if (refused) {
          fail(`refused arguments: ${refused}`);
          reject(refused);
          return;
        }
        try {
          resolve(clone(handler(copy)));
        } catch (e) {
          if (e && typeof e === "object" && "code" in e) reject(e);
          else {
            fail(`fake shell fault in ${cmd}: ${e}`);
            reject(String(e));
          }
        }
      };
      setTimeout(() => (held[cmd] ? held[cmd].push(answer) : answer()), config.reply_delay_ms || 20);
    });
  };

  const listen = (event, handler) => {
    (state.listeners[event] = state.listeners[event] || []).push(handler);
    return Promise.resolve(() => {
      state.listeners[event] = (state.listeners[event] || []).filter((h) => h !== handler);
    });
  };

  window.vaultmere = { core: { invoke }, event: { listen } };
  // The walk's own handle on the model.
  window.__vm_fake = {
    emit(event, payload) {
      if (event === "backup-progress") follow_backup(payload);
      if (event === "restore-progress") follow_restore(payload);
      for (const h of state.listeners[event] || []) h({ event, id: state.event_id++, payload: clone(payload) });
    },
    hold(cmd) {
      held[cmd] = held[cmd] || [];
    },
    release(cmd) {
      const waiting = held[cmd] || [];
      delete held[cmd];
      for (const answer of waiting) answer();
    },
    opened: () => clone(state.opened || []),
    tray: () => clone(state.tray),
    account: (email) => clone(state.accounts.find((a) => a.email === email)),
  };
  document.addEventListener("securitypolicyviolation", (e) => {
    fail(`content security policy violation: ${e.violatedDirective} ${e.blockedURI}`);
  });
}
