// The SFTP server form, shared by the set-up wizard and the storage settings. A storage is
// saved only with a fingerprint the user confirmed and a test that then signed in with that
// fingerprint pinned; any edit asks for a new test.
import { For, Show, createMemo, createSignal } from "solid-js";
import { add_sftp_storage, test_sftp_connection } from "../../bridge/commands";
import type { CreateRemoteStorageResponse } from "../../records/storage";
import { ErrorBox } from "../common/widgets";
import { map_sftp_storage_error } from "./storage_errors";
import {
  NEEDS_CONFIRMATION,
  NEEDS_TEST,
  connection_request,
  empty_sftp_fields,
  readiness_message,
  save_request,
  type SftpFields,
} from "./sftp_form_logic";

const MATCHED_LINES = ["Connection verified", "Server identity matched", "Remote folder writable"];
const SAVED_LINES = ["Connection verified", "Server identity saved", "Remote folder writable"];

export function SftpStorageForm(props: {
  id_prefix: string;
  submit_label: string;
  loading_label: string;
  on_success: (r: CreateRemoteStorageResponse) => void;
}) {
  const [fields, set_fields] = createSignal<SftpFields>(empty_sftp_fields());
  const [testing, set_testing] = createSignal(false);
  const [saving, set_saving] = createSignal(false);
  const [password_visible, set_password_visible] = createSignal(false);
  const [passphrase_visible, set_passphrase_visible] = createSignal(false);
  const [error, set_error] = createSignal<string>();
  const [success, set_success] = createSignal<string[]>();
  const [confirmed, set_confirmed] = createSignal<string>();
  const [pending, set_pending] = createSignal<string>();
  // Bumped by every edit: a test answer for older field values is dropped.
  let generation = 0;

  const readiness = createMemo(() => readiness_message(fields(), confirmed(), pending()));
  const id = (suffix: string) => `${props.id_prefix}${suffix}`;

  const edit = <K extends keyof SftpFields>(key: K, value: SftpFields[K]) => {
    set_fields((f) => ({ ...f, [key]: value }));
    generation++;
    set_error(undefined);
    set_success(undefined);
    set_confirmed(undefined);
    set_pending(undefined);
  };

  const run_test = async (pin: string | undefined) => {
    const gen = generation;
    set_testing(true);
    const r = await test_sftp_connection(connection_request(fields(), pin));
    set_testing(false);
    if (gen !== generation) return undefined;
    if (!r.ok) {
      set_error(map_sftp_storage_error(r.error.toString()));
      return false;
    }
    return r.value.host_key_fingerprint;
  };

  const test = async () => {
    set_error(undefined);
    set_success(undefined);
    set_pending(undefined);
    const msg = readiness();
    if (msg !== undefined && msg !== NEEDS_TEST && msg !== NEEDS_CONFIRMATION) {
      set_error(msg);
      return;
    }
    const pin = confirmed();
    const fingerprint = await run_test(pin);
    if (fingerprint === undefined || fingerprint === false) return;
    if (pin !== undefined) {
      set_confirmed(fingerprint);
      set_success(MATCHED_LINES);
    } else {
      set_pending(fingerprint);
    }
  };

  // The unpinned test stopped after the key exchange: only a test that signs in with the
  // fingerprint pinned and checks the folder readies the form.
  const use_this_server = async () => {
    const candidate = pending();
    if (candidate === undefined) return;
    set_pending(undefined);
    set_error(undefined);
    const fingerprint = await run_test(candidate);
    if (fingerprint === undefined || fingerprint === false) return;
    set_confirmed(fingerprint);
    set_success(SAVED_LINES);
  };

  const submit = async (e: SubmitEvent) => {
    e.preventDefault();
    // The passed test's lines go with the earlier error: the save brings its own outcome.
    set_error(undefined);
    set_success(undefined);
    const msg = readiness();
    if (msg !== undefined) {
      set_error(msg);
      return;
    }
    set_saving(true);
    const r = await add_sftp_storage(save_request(fields(), confirmed()));
    if (r.ok) {
      props.on_success(r.value);
      return;
    }
    set_error(map_sftp_storage_error(r.error.toString()));
    set_saving(false);
  };

  const text_field = (
    key: "storage_name" | "host" | "username" | "remote_root_path",
    suffix: string,
    label: string,
    placeholder: string,
    hint?: string,
  ) => (
    <div class="field">
      <label for={id(suffix)}>{label}</label>
      <input
        id={id(suffix)}
        type="text"
        placeholder={placeholder}
        value={fields()[key]}
        onInput={(e) => edit(key, e.currentTarget.value)}
      />
      <Show when={hint}>
        <p class="hint">{hint}</p>
      </Show>
    </div>
  );

  return (
    <form class="provider-form" onSubmit={submit}>
      {text_field("storage_name", "-storage-name", "Storage Name", "My SFTP Server")}
      <div class="grid-2 grid-port">
        {text_field("host", "-host", "Server", "sftp.example.com", "Use a hostname or IP address for a server you control.")}
        <div class="field">
          <label for={id("-port")}>Port</label>
          <input
            id={id("-port")}
            type="number"
            min={1}
            max={65535}
            placeholder="22"
            value={fields().port}
            onInput={(e) => edit("port", e.currentTarget.value)}
          />
          <p class="hint">Most SFTP servers use port 22.</p>
        </div>
      </div>
      {text_field("username", "-username", "Username", "backup-user", "Use an account with read and write access to the remote folder.")}
      <fieldset class="radio-group">
        <legend>Authentication</legend>
        <label class="radio">
          <input
            type="radio"
            id={id("-auth-password")}
            name={id("-auth")}
            checked={fields().auth_method === "password"}
            onChange={() => edit("auth_method", "password")}
          />
          Password
        </label>
        <label class="radio">
          <input
            type="radio"
            id={id("-auth-private-key")}
            name={id("-auth")}
            checked={fields().auth_method === "private_key"}
            onChange={() => edit("auth_method", "private_key")}
          />
          SSH private key
        </label>
      </fieldset>
      <Show
        when={fields().auth_method === "password"}
        fallback={
          <>
            <div class="field">
              <label for={id("-private-key")}>SSH private key</label>
              <textarea
                id={id("-private-key")}
                class="mono"
                rows={5}
                spellcheck={false}
                placeholder="-----BEGIN OPENSSH PRIVATE KEY-----"
                value={fields().private_key}
                onInput={(e) => edit("private_key", e.currentTarget.value)}
              />
              <p class="hint">Paste an OpenSSH private key. It is stored encrypted on this device.</p>
            </div>
            <div class="field">
              <label for={id("-private-key-passphrase")}>Private key passphrase</label>
              <div class="input-wrap">
                <input
                  id={id("-private-key-passphrase")}
                  type={passphrase_visible() ? "text" : "password"}
                  class="has-text-toggle"
                  placeholder="optional passphrase"
                  autocomplete="off"
                  value={fields().private_key_passphrase}
                  onInput={(e) => edit("private_key_passphrase", e.currentTarget.value)}
                />
                <button type="button" class="text-toggle" onClick={() => set_passphrase_visible(!passphrase_visible())}>
                  {passphrase_visible() ? "Hide" : "Show"}
                </button>
              </div>
              <p class="hint">Only required if your private key is encrypted.</p>
            </div>
            <p class="note">Use a dedicated key for Vaultmere and restrict the server account to the backup folder when possible.</p>
          </>
        }
      >
        <div class="field">
          <label for={id("-password")}>Password</label>
          <div class="input-wrap">
            <input
              id={id("-password")}
              type={password_visible() ? "text" : "password"}
              class="has-text-toggle"
              placeholder="password"
              autocomplete="off"
              value={fields().password}
              onInput={(e) => edit("password", e.currentTarget.value)}
            />
            <button type="button" class="text-toggle" onClick={() => set_password_visible(!password_visible())}>
              {password_visible() ? "Hide" : "Show"}
            </button>
          </div>
          <p class="hint">Stored encrypted on this device.</p>
        </div>
        <p class="note">For better security, use a dedicated SFTP user with access limited to the backup folder.</p>
      </Show>
      {text_field(
        "remote_root_path",
        "-remote-root-path",
        "Remote folder",
        "/backups/vaultmere",
        "Vaultmere will only write inside this folder.",
      )}
      <div class="alert alert-warning">
        SFTP storage depends on your server being online during backup and restore. Vaultmere encrypts files before upload, but server
        availability and disk health are your responsibility.
      </div>
      <div>
        <button type="button" class="btn btn-secondary" disabled={testing()} onClick={test}>
          {testing() ? "Testing..." : "Test Connection"}
        </button>
      </div>
      <Show when={pending()}>
        <div class="confirm-panel" data-testid="sftp-fingerprint-panel">
          <strong>Confirm server identity</strong>
          <p>Vaultmere connected to this SFTP server:</p>
          <p class="mono">
            {fields().host}:{fields().port}
          </p>
          <p>Server fingerprint:</p>
          <p class="mono break-all">{pending()}</p>
          <p class="muted">Only continue if this fingerprint matches your server.</p>
          <div class="button-row">
            <button type="button" class="btn btn-primary" disabled={testing()} onClick={use_this_server}>
              Use this server
            </button>
            <button type="button" class="btn btn-ghost" onClick={() => set_pending(undefined)}>
              Cancel
            </button>
          </div>
        </div>
      </Show>
      <Show when={success()}>
        <div class="test-result passed">
          <For each={success()}>{(line) => <p>{line}</p>}</For>
        </div>
      </Show>
      <ErrorBox message={error()} />
      <button type="submit" class="btn btn-primary btn-block" disabled={saving() || readiness() !== undefined}>
        {saving() ? props.loading_label : props.submit_label}
      </button>
    </form>
  );
}
