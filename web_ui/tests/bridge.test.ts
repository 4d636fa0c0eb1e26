// Every failure that crosses the bridge becomes an IpcClientError: nothing throws, nothing
// half-read reaches a screen, and arguments reach the native side in the exact shape its
// dispatcher reads.
import { describe, expect, test } from "vitest";
import * as cmd from "../src/bridge/commands";
import { GENERIC_ERROR, ipc_invoke, ipc_listen_event, parse_ipc_error } from "../src/bridge/ipc";
import { NavigateToConfigPayload } from "../src/records/account";
import { bytes, nothing, record, req, u64 } from "../src/records/codec";
import { BackupResult } from "../src/records/events";
import { flush, install_native } from "./native_double";

describe("rejections", () => {
  test.each([
    [{ code: "validation", message: "Email not verified" }, "Validation", "Email not verified", "Email not verified"],
    [{ code: "unauthorized", message: "Invalid credentials" }, "Unauthorized", "Invalid credentials", "Invalid credentials"],
    [{ code: "not_found", message: "No key" }, "NotFound", "No key", "No key"],
    [{ code: "internal", message: "Encryption failed" }, "Internal", "Encryption failed", GENERIC_ERROR],
    ["Command nope not found", "Internal", "Command nope not found", GENERIC_ERROR],
    [
      "invalid args `request` for command `login`: command login missing required key request",
      "Internal",
      "invalid args `request` for command `login`: command login missing required key request",
      GENERIC_ERROR,
    ],
    [{ code: "conflict", message: "x" }, "Internal", '{"code":"conflict","message":"x"}', GENERIC_ERROR],
    [{ code: "validation" }, "Internal", '{"code":"validation"}', GENERIC_ERROR],
    [{ code: "validation", message: 7 }, "Internal", '{"code":"validation","message":7}', GENERIC_ERROR],
    [null, "Internal", "null", GENERIC_ERROR],
    [42, "Internal", "42", GENERIC_ERROR],
  ])("%j", (rejected, kind, message, shown) => {
    const e = parse_ipc_error(rejected);
    expect([e.kind, e.message, e.user_message(), String(e)]).toEqual([kind, message, shown, message]);
  });

  test("a command that throws while being invoked is an Internal failure", async () => {
    (window as any).vaultmere = {
      core: {
        invoke() {
          throw new Error("boom");
        },
      },
      event: { listen: () => Promise.resolve(() => undefined) },
    };
    const r = await cmd.get_platform();
    expect(r.ok ? "resolved" : r.error.kind).toBe("Internal");
  });

  test("no shell at all is an Internal failure, not an exception", async () => {
    const r = await cmd.get_machine_id();
    expect(r.ok ? "resolved" : [r.error.kind, r.error.message]).toEqual(["Internal", "The native bridge is not available"]);
  });
});

describe("replies of the wrong shape", () => {
  test.each([
    ["login", () => cmd.login({ email: "a", password: "b" }), { user_id: "7d3f1c2a-5b6e-4f80-9a1b-2c3d4e5f6a7b" }],
    ["login", () => cmd.login({ email: "a", password: "b" }), "ok"],
    ["get_hostname", () => cmd.get_hostname(), null],
    ["get_hostname", () => cmd.get_hostname(), 42],
    ["test_s3_connection", () => cmd.test_s3_connection({ s3_access_key: "", s3_secret: "", s3_region: "", s3_bucket: "" }), "true"],
    ["get_or_create_device", () => cmd.get_or_create_device("pc"), [{}]],
    ["resolve_mobile_device", () => cmd.resolve_mobile_device(), { type: "Resolved" }],
    ["list_backup_configs", () => cmd.list_backup_configs("p"), { list: [] }],
    ["check_for_updates", () => cmd.check_for_updates(), { current_version: "0.6.0" }],
  ])("%s answering %j", async (name, call, reply) => {
    install_native({ [name]: () => reply });
    const r = await call();
    expect(r.ok).toBe(false);
    if (!r.ok) expect(r.error.kind).toBe("Internal");
  });

  test("commands that answer nothing accept whatever the shell sends", async () => {
    install_native({ setup_encryption: () => ({ unexpected: true }) });
    expect((await cmd.setup_encryption({ password: "p" })).ok).toBe(true);
  });
});

describe("arguments", () => {
  test("records travel under request, scalars under their own key, tray records as the whole object", async () => {
    const native = install_native({
      login: () => ({ user_id: "7d3f1c2a-5b6e-4f80-9a1b-2c3d4e5f6a7b", name: "", email: "", encryption_setup_required: false }),
      get_or_create_device: () => null,
      set_tray_configs: () => null,
      pick_directory: () => null,
      confirm_mobile_device: () => null,
    });
    await cmd.login({ email: "a@example.com", password: "pw" });
    await cmd.get_or_create_device("");
    await cmd.set_tray_configs({ configs: [{ id: "6F1E3A5C-2B7D-4E9F-8A0C-1D2E3F4A5B6C", name: "Docs" }] });
    await cmd.pick_directory();
    await cmd.confirm_mobile_device("phys");
    expect(native.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["login", { request: { email: "a@example.com", password: "pw" } }],
      ["get_or_create_device", { display_name: "" }],
      ["set_tray_configs", { configs: [{ id: "6f1e3a5c-2b7d-4e9f-8a0c-1d2e3f4a5b6c", name: "Docs" }] }],
      ["pick_directory", {}],
      ["confirm_mobile_device", { physical_device_id: "phys" }],
    ]);
  });

  test("an absent optional field is left out, not sent as null", async () => {
    const native = install_native({ test_sftp_connection: () => null });
    await cmd.test_sftp_connection({ host: "h", port: 22, username: "u", auth_method: "password", remote_root_path: "/" });
    const sent = native.calls[0].args.request;
    expect(Object.keys(sent)).toEqual(["host", "port", "username", "auth_method", "remote_root_path"]);
  });

  test.each([
    ["above 2^53-1", 2 ** 53],
    ["a fraction", 1.5],
    ["negative", -1],
  ])("a 64-bit argument %s is not sent", async (_, n) => {
    const native = install_native({ enable_auto_backup: () => null });
    const r = await ipc_invoke("enable_auto_backup", "interval_minutes", u64, n, nothing);
    expect(r.ok ? "sent" : r.error.kind).toBe("Internal");
    expect(native.calls).toHaveLength(0);
  });

  test("a port outside 16 bits is not sent", async () => {
    const native = install_native({ test_sftp_connection: () => null });
    const r = await cmd.test_sftp_connection({ host: "h", port: 70000, username: "u", auth_method: "password", remote_root_path: "/" });
    expect(r.ok).toBe(false);
    expect(native.calls).toHaveLength(0);
  });

  test("byte strings travel as arrays of numbers, also from a Uint8Array", async () => {
    const Args = record("Args", { name_blind_index: req(bytes) });
    const native = install_native({ move_all: () => null });
    await ipc_invoke("move_all", "request", Args, { name_blind_index: new Uint8Array([0, 7, 255]) as unknown as number[] }, nothing);
    expect(JSON.stringify(native.calls[0].args)).toBe('{"request":{"name_blind_index":[0,7,255]}}');
  });
});

describe("events", () => {
  test.each([
    ["a payload missing a field", { FileStarted: { file_path: "/a", file_size: 1 } }],
    ["an unknown variant", { Paused: {} }],
    ["a count beyond 32 bits", { IndexUpdated: { files_updated: 2 ** 32, files_failed: 0 } }],
    ["no payload at all", undefined],
  ])("%s is dropped", async (_, payload) => {
    const native = install_native({});
    const seen: unknown[] = [];
    ipc_listen_event("backup-progress", BackupResult, (e) => seen.push(e));
    await flush();
    native.emit("backup-progress", payload);
    expect(seen).toEqual([]);
  });

  test("a good payload reaches the handler", async () => {
    const native = install_native({});
    const seen: unknown[] = [];
    ipc_listen_event("navigate-to-config", NavigateToConfigPayload, (e) => seen.push(e));
    await flush();
    native.emit("navigate-to-config", { config_id: "6f1e3a5c-2b7d-4e9f-8a0c-1d2e3f4a5b6c", extra: 1 });
    expect(seen).toEqual([{ config_id: "6f1e3a5c-2b7d-4e9f-8a0c-1d2e3f4a5b6c" }]);
  });

  test("a failed subscription is silent", async () => {
    (window as any).vaultmere = { core: { invoke: () => Promise.resolve(null) }, event: { listen: () => Promise.reject("nope") } };
    expect(() => ipc_listen_event("scheduler-event", BackupResult, () => undefined)).not.toThrow();
    await flush();
  });
});
