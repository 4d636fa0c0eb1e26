// The pure rules of the sign-in and set-up screens: password checks, storage error tables,
// the SFTP form's readiness and requests, and the progress folds.
import { describe, expect, test } from "vitest";
import { encryption_password_error, password_checklist } from "../src/components/setup/password_rules";
import {
  connection_request,
  empty_sftp_fields,
  parse_port,
  readiness_message,
  type SftpFields,
} from "../src/components/storage/sftp_form_logic";
import { map_sftp_storage_error, map_storage_error } from "../src/components/storage/storage_errors";
import { policy_slug, skips_left } from "../src/components/auth/policy_acceptance";
import { default_backup_progress, default_restore_progress, default_scheduler } from "../src/state/app_state";
import { fold_backup, fold_restore, fold_scheduler, U32_MAX } from "../src/state/folds";
import { backup_ended_with_errors, not_backed_up } from "../src/components/main_layout/progress";
import type { BackupResult, RestoreResult } from "../src/records/events";
import { auth_expired, restore_outcome, restore_started } from "../src/components/main_layout/progress";
import { load_page_texts, page_text, type PageText } from "./fixtures";

describe("encryption password", () => {
  const rows = (p: string) => password_checklist(p).map((r) => r.met);
  test.each([
    ["twelvelowers", [true, false, true, false, false]],
    ["Ünïcødé-Pass1", [true, true, true, true, true]],
    ["ßßßßßßßßßßßß", [true, false, true, false, false]],
    ["٣٣٣٣٣٣٣٣٣٣٣٣", [true, false, false, false, false]], // digits, but not ASCII ones, and no symbol
    ["€", [false, false, false, false, true]],
    ["a b", [false, false, true, false, false]], // a space is no symbol
    ["😀", [false, false, false, false, true]],
  ])("checklist of %j", (p, met) => expect(rows(p)).toEqual(met));

  test.each([
    ["aaaaaaaaaaaa", "aaaaaaaaaaaa", undefined],
    ["ääääääääääää", "ääääääääääää", undefined],
    ["äääääääääää", "äääääääääää", "Password must be at least 12 characters"], // 11 scalars, 22 bytes
    ["abcdefgh", "abcdefgh", "Password must be at least 12 characters"],
    ["short", "other", "Passwords do not match"], // the mismatch is reported first
    ["aaaaaaaaaaaa", "aaaaaaaaaaab", "Passwords do not match"],
  ])("%j / %j", (p, c, err) => expect(encryption_password_error(p, c)).toBe(err));
});

describe("storage test errors", () => {
  // The native side's own texts, shared with its test: each must show what the fixture says.
  const pages: Record<PageText["page"], (m: string) => string | boolean> = {
    storage_error: map_storage_error,
    sftp_storage_error: map_sftp_storage_error,
    auth_expired,
  };
  test.each(load_page_texts().map((t) => [t.name, t] as const))("native %s", (_, t) => expect(pages[t.page](t.text)).toBe(t.shows));

  test.each([
    ["unexpected s3 error: NoSuchBucket", "Bucket not found — check the bucket name and region."],
    ["PermanentRedirect", "Region does not match bucket — check the bucket's actual region."],
    ["AccessDenied", "Access denied — verify the access key has s3:GetObject and s3:PutObject permissions."],
    ["The request signature: InvalidSignature", "Invalid credentials — check the access key and secret key."],
    ["operation TIMEOUT", "Connection timed out — check your network connectivity."],
    ["No such bucket, access denied", "Bucket not found — check the bucket name and region."],
    [`${page_text("directory_not_writable")}: /x`, `${page_text("directory_not_writable")}: /x`],
  ])("%j → %j", (m, text) => expect(map_storage_error(m)).toBe(text));

  test.each([
    ["Connection refused (network unreachable)", "Connection refused - check that SFTP is running on this port."],
    ["could not resolve host", "Server not reachable - check the server address, port, and network connection."],
    [`${page_text("sftp_unreachable")}: Connection refused`, "Connection refused - check that SFTP is running on this port."],
    [
      `${page_text("sftp_unreachable")}: Could not resolve hostname nas.invalid`,
      "Server not reachable - check the server address, port, and network connection.",
    ],
    [
      "SFTP host key does not match",
      "Server identity changed - the SFTP host key no longer matches the saved fingerprint. Do not continue unless you intentionally changed the server.",
    ],
    ["No such file", "Remote folder not found - create the folder or choose a different path."],
    [`${page_text("sftp_key_unreadable")}: bad`, "Private key could not be read - paste a valid OpenSSH private key."],
    ["passphrase needed", "Private key requires a passphrase."],
    ["unsupported KEY format", "Private key format is not supported. Use an OpenSSH private key."],
    ["unsupported cipher", "unsupported cipher"],
    ["disk full", "Remote server is out of space."],
    ["Some other fault", "Some other fault"],
  ])("%j → %j", (m, text) => expect(map_sftp_storage_error(m)).toBe(text));
});

describe("SFTP form", () => {
  const ready: SftpFields = {
    ...empty_sftp_fields(),
    storage_name: "NAS",
    host: "nas.local",
    username: "backup",
    password: "pw",
    remote_root_path: "/srv",
  };
  test.each([
    [{ storage_name: " " }, "Storage name is required."],
    [{ host: "" }, "Server is required."],
    [{ port: "0" }, "Port must be between 1 and 65535."],
    [{ port: "65536" }, "Port must be between 1 and 65535."],
    [{ port: "abc" }, "Port must be between 1 and 65535."],
    [{ port: "" }, "Port must be between 1 and 65535."],
    [{ username: "\t" }, "Username is required."],
    [{ password: "" }, "Password is required for password authentication."],
    [{ password: "   " }, "Test the connection before continuing."],
    [{ auth_method: "private_key" as const, private_key: "   " }, "SSH private key is required for private key authentication."],
    [{ auth_method: "private_key" as const, password: "", private_key: "KEY" }, "Test the connection before continuing."],
    [{ remote_root_path: "" }, "Remote folder is required."],
    [{ remote_root_path: "backups" }, "Remote folder must start with /."],
    [{ remote_root_path: "  /backups" }, "Test the connection before continuing."],
  ])("%j", (change, message) => expect(readiness_message({ ...ready, ...change }, undefined, undefined)).toBe(message));

  test("a pending fingerprint asks for confirmation; a confirmed one readies the form", () => {
    expect(readiness_message(ready, undefined, "SHA256:x")).toBe("Confirm the server fingerprint before continuing.");
    expect(readiness_message(ready, "SHA256:x", undefined)).toBeUndefined();
    expect(readiness_message({ ...ready, host: "" }, "SHA256:x", undefined)).toBe("Server is required.");
  });

  test("values go untrimmed, empty optionals are left out", () => {
    const r = connection_request({ ...ready, port: " 2222 ", remote_root_path: "  /srv", private_key: "  " }, undefined);
    expect(r).toEqual({
      host: "nas.local",
      port: 2222,
      username: "backup",
      auth_method: "password",
      password: "pw",
      private_key_pem: undefined,
      private_key_passphrase: undefined,
      remote_root_path: "  /srv",
      known_host_key: undefined,
    });
    expect(JSON.stringify(r)).not.toContain("private_key_pem");
  });

  test.each([
    ["22", 22],
    [" 2222 ", 2222],
    ["0", undefined],
    ["65536", undefined],
    ["abc", undefined],
    ["", undefined],
  ])("parse_port %j → %s", (t, n) => expect(parse_port(t)).toBe(n));
});

describe("policies", () => {
  test.each([
    [0, 0, undefined],
    [3, 1, 2],
    [3, 3, undefined],
    [1, 0, 1],
  ])("max %d, skipped %d → %s left", (max_skips, times_skipped, left) => expect(skips_left({ max_skips, times_skipped })).toBe(left));
  test.each([
    ["acceptable_use", "acceptable-use-policy"],
    ["refund_and_cancellation", "refund-and-cancellation-policy"],
    ["security_and_data_handling", "security-and-data-handling"],
    ["data_retention_and_deletion", "data-retention-and-deletion-policy"],
  ] as const)("slug of %s", (t, slug) => expect(policy_slug(t)).toBe(slug));
});

describe("progress folds", () => {
  const run = (events: BackupResult[]) => events.reduce(fold_backup, { ...default_backup_progress(), is_running: true });
  test("two failures in a job of five give three completed", () => {
    const p = run([
      { kind: "CandidatesFound", total_files: 5, total_bytes: 100 },
      { kind: "FileFailed", file_path: "/a", reason: "x" },
      { kind: "FileFailed", file_path: "/b", reason: "x" },
      { kind: "Completed", total_files: 5, total_bytes: 100, uploaded_bytes: 100, deduplicated_bytes: 0 },
    ]);
    expect([p.files_completed, p.phase, p.is_running]).toEqual([3, "Completed", false]);
  });
  test("more failures than files stop at zero", () => {
    const p = run([
      { kind: "CandidatesFound", total_files: 1, total_bytes: 1 },
      { kind: "FileFailed", file_path: "/a", reason: "x" },
      { kind: "FileFailed", file_path: "/b", reason: "x" },
      { kind: "Completed", total_files: 1, total_bytes: 1, uploaded_bytes: 0, deduplicated_bytes: 0 },
    ]);
    expect(p.files_completed).toBe(0);
  });
  test("entries the scan skipped count: a run with nothing else to do ends with errors", () => {
    const p = run([
      { kind: "ConfigLoaded", config_id: "00000000-0000-4000-8000-000000000001", storage_id: "00000000-0000-4000-8000-000000000002" },
      { kind: "IndexUpdated", files_updated: 0, files_failed: 2 },
      { kind: "CandidatesFound", total_files: 0, total_bytes: 0 },
      { kind: "Completed", total_files: 0, total_bytes: 0, uploaded_bytes: 0, deduplicated_bytes: 0 },
    ]);
    expect([p.entries_skipped, p.files_completed, not_backed_up(p), backup_ended_with_errors(p)]).toEqual([2, 0, 2, true]);
    expect(backup_ended_with_errors({ ...p, entries_skipped: 0 })).toBe(false);
  });
  test("a clean-up of nothing keeps Completed; of files says so", () => {
    const done = run([{ kind: "Completed", total_files: 0, total_bytes: 0, uploaded_bytes: 0, deduplicated_bytes: 0 }]);
    expect(fold_backup(done, { kind: "CleanupCompleted", files_deleted: 0, bytes_freed: 0 }).phase).toBe("Completed");
    expect(fold_backup(done, { kind: "CleanupCompleted", files_deleted: 2, bytes_freed: 9 }).phase).toBe("Cleaned up 2 local files");
  });
  test("bytes of chunks and files", () => {
    const p = run([
      { kind: "FileStarted", file_path: "/a", file_size: 10, version: 1 },
      {
        kind: "ChunkUploaded",
        file_path: "/a",
        chunk_index: 0,
        chunk_size: 6,
        uploaded_size: 6,
        deduplicated: false,
        bytes_uploaded: 6,
        file_size: 10,
      },
      { kind: "FileCompleted", file_path: "/a", total_chunks: 2, uploaded_bytes: 10, deduplicated_bytes: 4 },
      { kind: "FileStarted", file_path: "/b", file_size: 5, version: 1 },
      {
        kind: "ChunkUploaded",
        file_path: "/b",
        chunk_index: 0,
        chunk_size: 5,
        uploaded_size: 5,
        deduplicated: false,
        bytes_uploaded: 3,
        file_size: 5,
      },
    ]);
    expect([p.uploaded_bytes, p.finished_uploaded_bytes, p.finished_file_bytes, p.deduplicated_bytes, p.current_file_bytes]).toEqual([
      13, 10, 10, 4, 3,
    ]);
  });
  test("additions saturate at the field's limit", () => {
    const start = { ...default_backup_progress(), files_completed: U32_MAX, finished_uploaded_bytes: Number.MAX_SAFE_INTEGER - 1 };
    const p = fold_backup(start, {
      kind: "FileCompleted",
      file_path: "/a",
      total_chunks: 1,
      uploaded_bytes: 2 ** 60,
      deduplicated_bytes: 0,
    });
    expect([p.files_completed, p.finished_uploaded_bytes]).toEqual([U32_MAX, Number.MAX_SAFE_INTEGER]);
  });
  test("a failure names its reason and ends the job", () => {
    const p = run([{ kind: "Failed", reason: "Storage unreachable" }]);
    expect([p.phase, p.is_running, p.job_config_id]).toEqual(["Failed: Storage unreachable", false, undefined]);
  });
  test("a skipped restore file counts but adds no bytes", () => {
    const p = fold_restore(default_restore_progress(), { kind: "FileSkipped", file_path: "/a" });
    expect([p.files_completed, p.files_skipped, p.restored_bytes]).toEqual([1, 1, 0]);
  });
  // The native side sends a failed file's Failed with its path and goes on; the job's own
  // Failed names no file. Completed counts restored and skipped files together.
  test("a failed file leaves the restore running and its end reads as completed with errors, every count apart", () => {
    const start = restore_started(default_restore_progress());
    const events: RestoreResult[] = [
      { kind: "FileCompleted", file_path: "/a", total_chunks: 1, restored_bytes: 10 },
      { kind: "Failed", reason: "Internal error: Encryption failed", file_path: "/b" },
      { kind: "FileSkipped", file_path: "/c" },
      { kind: "FileCompleted", file_path: "/d", total_chunks: 1, restored_bytes: 5 },
    ];
    const running = events.reduce(fold_restore, start);
    expect([running.is_running, running.phase, running.files_failed, running.files_skipped]).toEqual([true, "Starting...", 1, 1]);
    const done = fold_restore(running, { kind: "Completed", total_files: 3, total_bytes: 15 });
    expect(restore_outcome(done)).toEqual({ tone: "warning", text: "Restore completed with errors — 2 restored, 1 skipped, 1 failed" });
    const ended = fold_restore(running, { kind: "Failed", reason: "No space left on device" });
    expect([ended.is_running, restore_outcome(ended)]).toEqual([false, { tone: "failed", text: "Failed: No space left on device" }]);
    expect(restore_started(done)).toMatchObject({ files_completed: 0, files_skipped: 0, files_failed: 0 });
  });
  test.each([
    [5400, 90],
    [59, 0],
    [3600, 60],
  ])("interval of %d seconds is %d minutes", (secs, minutes) =>
    expect(fold_scheduler(default_scheduler(), { kind: "StateChanged", enabled: true, interval_secs: secs }).interval_minutes).toBe(
      minutes,
    ),
  );
});
