// The pure functions of the settings page, as tables.
import { describe, expect, test } from "vitest";
import { format_next_backup, next_run_text, parse_interval } from "../src/components/main_layout/settings_view/auto_backup_logic";
import {
  build_exclusion_config,
  cleanup_label,
  cleanup_rule,
  device_label,
  load_exclusion_cells,
  no_presets,
  parse_days,
  review_label,
  sort_configs,
  step_error,
  summary_label,
  uuid_v7,
} from "../src/components/main_layout/settings_view/config_logic";
import { sort_devices } from "../src/components/main_layout/settings_view/devices_section";
import {
  gc_duration,
  gc_run_counts,
  gc_summary_line,
  parse_retention,
} from "../src/components/main_layout/settings_view/maintenance_logic";
import {
  capitalize_words,
  normalize_rk,
  password_change_error,
  rk_matches,
  short_machine_id,
} from "../src/components/main_layout/settings_view/security_logic";
import { verified_label } from "../src/components/main_layout/settings_view/security_sections";
import { masked_uuid, savings_percent } from "../src/components/main_layout/settings_view/settings_helpers";
import { reconnect_provider } from "../src/components/main_layout/settings_view/storage_section";
import {
  BackupExclusionConfig,
  BackupExclusionEntry,
  DecryptedBackupConfigWithRemoteStorage,
  type BackupExclusionRule,
} from "../src/records/backup_config";
import { decode } from "../src/records/codec";
import { parse_rfc3339 } from "../src/records/rfc3339";

process.env.TZ = "Europe/Berlin";

describe("next automatic backup", () => {
  const now = Date.UTC(2025, 0, 15, 9, 30);
  const ahead = (ms: number) => new Date(now + ms).toISOString();
  test.each([
    [90.5 * 60_000, "Next backup in 1h 30m"],
    [120.5 * 60_000, "Next backup in 2 hours"],
    [60.5 * 60_000, "Next backup in 1 hour"],
    [90_000, "Next backup in 1 minute"],
    [59.5 * 60_000, "Next backup in 59 minutes"],
    [45_500, "Next backup in 45 seconds"],
    [999, "Backup starting soon..."],
    [0, "Backup starting soon..."],
    [-60_000, "Backup starting soon..."],
  ])("%d ms ahead", (ms, text) => expect(format_next_backup(ahead(ms), now)).toBe(text));

  test.each([["tomorrow"], ["2025-01-15 11:00:00Z"], ["2025-01-15T11:00:00"]])("%j is shown as sent", (t) =>
    expect(format_next_backup(t, now)).toBe(`Next backup at ${t}`),
  );
  test("an offset is honoured", () => expect(format_next_backup("2025-01-15T12:00:00+02:00", now)).toBe("Next backup in 30 minutes"));
  test("no time yet", () => expect(next_run_text(undefined, now)).toBe("Waiting for first scheduled run..."));

  test.each([
    ["240", 240],
    ["15", 15],
    ["", 60],
    ["4h", 60],
    ["-15", 60],
    ["1.5", 60],
  ])("interval option %j", (v, n) => expect(parse_interval(v)).toBe(n));
});

describe("clean-up days", () => {
  test.each([
    ["45", 45],
    [" 45 ", 45],
    ["0", 0],
    ["65535", 65535],
    ["70000", 30],
    ["45abc", 30],
    ["abc", 30],
    ["", 30],
    ["-5", 30],
    ["4.5", 30],
    ["1e3", 30],
  ])("%j → %d", (text, days) => expect(parse_days(text)).toBe(days));

  test("off is no clean-up whatever the days say", () => {
    expect(cleanup_rule(false, "45")).toEqual({ kind: "NoCleanup" });
    expect(cleanup_rule(true, "5000")).toEqual({ kind: "DaysAfterLastBackup", days: 5000 });
  });
  test.each([
    [{ kind: "NoCleanup" } as const, "No cleanup"],
    [{ kind: "DaysAfterLastBackup", days: 1 } as const, "Delete after 1 days"],
    [{ kind: "DaysAfterLastBackup", days: 45 } as const, "Delete after 45 days"],
  ])("%j", (c, text) => expect(cleanup_label(c)).toBe(text));
});

describe("the create form's checks", () => {
  test.each([
    [1, "", "/x", "", "Config name is required."],
    [1, " \t ", "/x", "", "Config name is required."],
    [1, "Docs", "  ", "", "Source directory is required."],
    [1, "Docs", "/x", "", undefined],
    [2, "", "", "", "Please select a remote storage."],
    [2, "", "", "1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed", undefined],
    [3, "", "", "", undefined],
    [4, "", "", "", undefined],
  ])("step %d, name %j, source %j, storage %j", (step, name, source, storage, error) =>
    expect(step_error(step, name, source, storage)).toBe(error),
  );
});

describe("configuration list", () => {
  const cfg = (name: string, physical: string | undefined, active: boolean) =>
    ({ display_name: name, physical_device_id: physical, is_active: active }) as DecryptedBackupConfigWithRemoteStorage;
  test("this computer first, active before inactive, ties in the order received", () => {
    const list = [
      cfg("other-off", "p2", false),
      cfg("mine-off", "me", false),
      cfg("other-on", "p2", true),
      cfg("mine-on-1", "me", true),
      cfg("none", undefined, true),
      cfg("mine-on-2", "me", true),
    ];
    expect(sort_configs(list, "me").map((c) => c.display_name)).toEqual([
      "mine-on-1",
      "mine-on-2",
      "mine-off",
      "other-on",
      "none",
      "other-off",
    ]);
  });
  test.each([
    [undefined, "Unknown"],
    ["short", "short"],
    ["5f2b8c1e-7a34-4d9b", "5f2b8c1e-7a3"],
    ["😀😀😀😀😀😀😀😀😀😀😀😀😀", "😀😀😀😀😀😀😀😀😀😀😀😀"],
  ])("device %j", (id, text) => expect(device_label(id)).toBe(text));

  test("devices: this computer first, even when listed last", () => {
    const d = (physical: string) => ({ physical_device_id: physical }) as never;
    expect(sort_devices([d("a"), d("b"), d("me"), d("c")], "me").map((x: any) => x.physical_device_id)).toEqual(["me", "a", "b", "c"]);
  });
});

describe("exclusions", () => {
  const rule = (id: string, enabled = true, value = "log"): BackupExclusionRule => ({ id, enabled, kind: "FileExtension", value });

  test("presets in declared order, then every rule, then trimmed non-empty glob lines", () => {
    const flags = { ...no_presets(), OsMetadata: true, TemporaryAndCache: true };
    const built = build_exclusion_config({
      flags,
      rules: [rule("r1"), rule("r2", false, "")],
      glob_text: "  **/*.log  \n\n**/build/** \r\n\t",
    });
    expect(built.entries).toEqual([
      { kind: "Preset", data: "TemporaryAndCache" },
      { kind: "Preset", data: "OsMetadata" },
      { kind: "Custom", data: rule("r1") },
      { kind: "Custom", data: rule("r2", false, "") },
      { kind: "Glob", data: "**/*.log" },
      { kind: "Glob", data: "**/build/**" },
    ]);
  });

  test("a new form builds only OS metadata", () =>
    expect(build_exclusion_config({ flags: { ...no_presets(), OsMetadata: true }, rules: [], glob_text: "" }).entries).toEqual([
      { kind: "Preset", data: "OsMetadata" },
    ]));

  test("loading and saving unchanged rewrites the order", () => {
    const r = rule("r");
    const cells = load_exclusion_cells({
      entries: [
        { kind: "Glob", data: "a" },
        { kind: "Preset", data: "OsMetadata" },
        { kind: "Custom", data: r },
        { kind: "Glob", data: "b" },
      ],
    });
    expect(cells.glob_text).toBe("a\nb");
    expect(build_exclusion_config(cells).entries).toEqual([
      { kind: "Preset", data: "OsMetadata" },
      { kind: "Custom", data: r },
      { kind: "Glob", data: "a" },
      { kind: "Glob", data: "b" },
    ]);
  });

  test.each([
    [[], "None"],
    [[{ kind: "Custom", data: rule("x", false) }], "None"],
    [[{ kind: "Glob", data: "*.x" }], "1 custom rule"],
    [
      [
        { kind: "Preset", data: "OsMetadata" },
        { kind: "Preset", data: "TemporaryAndCache" },
        { kind: "Custom", data: rule("a") },
        { kind: "Custom", data: rule("b", false) },
        { kind: "Glob", data: "*.x" },
      ],
      "OS metadata, Temporary and cache files, 2 custom rules",
    ],
    [
      [
        { kind: "Preset", data: "DeveloperDependencies" },
        { kind: "Preset", data: "InstallersAndArchives" },
      ],
      "Developer dependency folders, Installers and archives",
    ],
  ] as [BackupExclusionEntry[], string][])("summary of %j", (entries, label) => expect(summary_label({ entries })).toBe(label));

  test.each([
    [no_presets(), [], "None"],
    [no_presets(), [rule("a"), rule("b", false)], "None, 2 custom rules"],
    [{ ...no_presets(), OsMetadata: true }, [rule("a", false)], "OS metadata, 1 custom rule"],
  ])("review line %#", (flags, rules, label) => expect(review_label(flags, rules)).toBe(label));

  test("rule ids are time-ordered UUIDs of version 7", () => {
    const a = uuid_v7(0x0189_0a5d_ac96, new Uint8Array(10).fill(0xff));
    expect(a).toBe("01890a5d-ac96-7fff-bfff-ffffffffffff");
    const b = uuid_v7(0x0189_0a5d_ac97, new Uint8Array(10));
    expect(b).toBe("01890a5d-ac97-7000-8000-000000000000");
    expect(a < b).toBe(true);
    expect(uuid_v7()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });

  test.each([
    ["keys in the other order", { data: "OsMetadata", kind: "Preset" }, { kind: "Preset", data: "OsMetadata" }],
    ["an unknown key", { kind: "Preset", data: "OsMetadata", note: 1 }, { kind: "Preset", data: "OsMetadata" }],
    ["a rule with data first", { data: rule("r"), kind: "Custom" }, { kind: "Custom", data: rule("r") }],
  ])("an entry with %s", (_, json, ui) => expect(decode(BackupExclusionEntry, json)).toEqual({ ok: true, value: ui }));

  test("a configuration without entries reads as empty", () =>
    expect(decode(BackupExclusionConfig, {})).toEqual({ ok: true, value: { entries: [] } }));

  test("a listed configuration without is_active reads as active", () => {
    const r = decode(DecryptedBackupConfigWithRemoteStorage, {
      storage_id: "1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed",
      source_directory: "/x",
      config_id: "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d",
      display_name: "X",
      storage_type: "Aws",
      config: { nonce: "", ciphertext: "", algorithm: "Aes256Gcm" },
    });
    expect(r.ok && r.value.is_active).toBe(true);
  });
});

describe("identifiers", () => {
  test.each([
    ["0e4c2b7a-91d3-4f56-8a2b-3c4d5e6f7081", "0e4c2b7a-…-3c4d5e6f7081"],
    ["abcdefghijkl", "abcdefgh-…-abcdefghijkl"],
    ["abc", "abc-…-abc"],
    ["", "-…-"],
    ["😀😀😀😀😀😀😀😀😀-x", "😀😀😀😀😀😀😀😀-…-x"],
  ])("masked %j", (id, text) => expect(masked_uuid(id)).toBe(text));

  test.each([
    ["0123456789abcdef", "0123456789abcdef"],
    ["0123456789abcdefg", "0123456789abcdef..."],
    ["😀".repeat(16), "😀".repeat(16)],
    ["😀".repeat(17), `${"😀".repeat(16)}...`],
  ])("machine id %j", (id, text) => expect(short_machine_id(id)).toBe(text));

  test.each([
    ["linux", "Linux"],
    ["windows server", "Windows Server"],
    ["macOS", "MacOS"],
    ["élan vital", "Élan Vital"],
    ["", ""],
  ])("platform %j", (p, text) => expect(capitalize_words(p)).toBe(text));
});

describe("security", () => {
  const key = "TQRW-7MXQ-2K9D-HPL4";
  test.each([
    ["tqrw7mxq2k9dhpl4", true],
    ["TQRW 7MXQ\n2K9D-HPL4.", true],
    [" tqrw-7mxq-2k9d-hpl4 ", true],
    ["TQRW-7MXQ-2K9D-HPL5", false],
    ["TQRW-7MXQ-2K9D", false],
    ["", false],
  ])("typed %j", (typed, ok) => expect(rk_matches(typed, key)).toBe(ok));
  test("normalising keeps letters and digits of any script", () => expect(normalize_rk("äb-1٣ ")).toBe("ÄB1٣"));

  test.each([
    ["a", "b", "New passwords do not match."],
    ["", "x", "New passwords do not match."],
    ["", "", "New password cannot be empty."],
    ["a", "a", "Password must be at least 12 characters"],
    ["😀".repeat(11), "😀".repeat(11), "Password must be at least 12 characters"],
    ["😀".repeat(12), "😀".repeat(12), undefined],
    ["Harbor-Lantern", "Harbor-Lantern", undefined],
  ])("new %j, confirmation %j", (p, c, error) => expect(password_change_error(p, c)).toBe(error));

  test.each([
    [undefined, "Exported"],
    ["yesterday", "Exported"],
    ["2025-01-15 10:00:00Z", "Exported"],
    ["2025-01-15T23:30:00.000Z", "Verified 2025-01-16"],
  ])("stored verification %j", (stored, text) => expect(verified_label(stored)).toBe(text));

  test.each([
    [0, 0, "--"],
    [-5, 0, "--"],
    [1000, 250, "75.0%"],
    [1000, 1500, "0.0%"],
    [1000, 1000, "0.0%"],
    [3, 2, "33.3%"],
    [8, 7, "12.5%"],
    [1000, 999.5, "0.1%"],
  ])("savings of %d original, %d stored", (o, u, text) => expect(savings_percent(o, u)).toBe(text));
});

describe("storages", () => {
  const s = (storage_type: string, status: string) => ({ storage_type, status }) as never;
  test.each([
    ["GoogleDrive", "AuthTokenExpired", "Google Drive"],
    ["OneDrive", "AuthTokenExpired", "OneDrive"],
    ["OneDrive", "Active", undefined],
    ["Aws", "AuthTokenExpired", undefined],
    ["Sftp", "AuthTokenExpired", undefined],
  ])("%s %s", (kind, status, provider) => expect(reconnect_provider(s(kind, status))).toBe(provider));
});

describe("retention and clean-up", () => {
  const sum = (v: number, c: number, b: number) => ({ gc_run_id: "", versions_deleted: v, chunks_deleted: c, storage_freed_bytes: b });
  test.each([
    [sum(0, 0, 0), "0 versions deleted, 0 chunks removed, 0 B freed"],
    [sum(0, 1, 0), "0 versions deleted, 1 chunk removed, 0 B freed"],
    [sum(1, 2, 4194304), "1 version deleted, 2 chunks removed, 4.0 MB freed"],
    [sum(11, 21, 1280), "11 versions deleted, 21 chunks removed, 1.2 KB freed"],
  ])("summary %j", (s, text) => expect(gc_summary_line(s)).toBe(text));
  test("a history row's counts", () => expect(gc_run_counts(1, 0)).toBe("1 version, 0 chunks"));

  const at = (t: string) => parse_rfc3339(t)!;
  test.each([
    ["2025-01-14T14:05:00Z", "2025-01-14T14:05:42Z", "42s"],
    ["2025-01-14T14:05:00Z", "2025-01-14T14:05:59.999Z", "59s"],
    ["2025-01-14T14:05:00Z", "2025-01-14T14:06:00Z", "1m 0s"],
    ["2025-01-14T14:05:00Z", "2025-01-14T14:07:05Z", "2m 5s"],
    ["2025-01-14T14:05:00Z", "2025-01-14T16:05:03Z", "120m 3s"],
    ["2025-01-14T14:05:00.900Z", "2025-01-14T14:05:00Z", "0s"],
  ])("%s to %s", (s, c, text) => expect(gc_duration(at(s), at(c))).toBe(text));

  test.each([
    ["45", 45],
    ["365", 365],
    ["x", 30],
    ["", 30],
    ["2147483648", 30],
    ["-7", -7],
  ])("retention option %j", (v, n) => expect(parse_retention(v)).toBe(n));
});
