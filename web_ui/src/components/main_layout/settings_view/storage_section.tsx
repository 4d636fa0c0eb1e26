// The storages of the account: the list with its expired sign-ins, the reconnect of an
// expired Google Drive or OneDrive, and the panel that adds a storage of any kind.
import { For, Match, Show, Switch, createSignal, type JSX } from "solid-js";
import {
  add_google_drive_storage,
  add_local_storage,
  add_onedrive_storage,
  add_remote_storage,
  list_remote_storages,
  pick_directory,
  reauth_google_drive_storage,
  reauth_onedrive_storage,
  test_local_connection,
  test_s3_connection,
} from "../../../bridge/commands";
import type { IpcResult } from "../../../bridge/ipc";
import { STORAGE_TYPE_NAMES, type RemoteStorageSummary } from "../../../records/storage";
import { ErrorBox } from "../../common/widgets";
import { ProviderButtons, test_outcome, type ProviderKey } from "../../storage/remote_storage_config";
import { SftpStorageForm } from "../../storage/sftp_storage_form";
import { masked_uuid, use_alive } from "./settings_helpers";
import { ServerIcon, WarningIcon, storage_type_icon } from "./settings_icons";
import { AddedOn, CopyButton, SettingsCard } from "./settings_widgets";

export const RECONNECT_UNCONFIRMED = "The storage did not confirm the new sign-in. Please try again.";

const S3_LINES = ["✓ Connection verified", "✓ Write access confirmed", "✓ Bucket reachable"];
const FOLDER_LINES = ["✓ Connection verified", "✓ Path accessible", "✓ Write access confirmed"];

type TestResult = { passed: true; kind: "s3" | "local" } | { passed: false; message: string };

// Reconnect only for the cloud drives whose sign-in lapsed.
export function reconnect_provider(s: RemoteStorageSummary): "Google Drive" | "OneDrive" | undefined {
  if (s.status !== "AuthTokenExpired") return undefined;
  if (s.storage_type === "GoogleDrive") return "Google Drive";
  if (s.storage_type === "OneDrive") return "OneDrive";
  return undefined;
}

function ReconnectBlock(props: { storage: RemoteStorageSummary; provider: string; on_done: () => Promise<void> }) {
  const alive = use_alive();
  const [busy, set_busy] = createSignal(false);
  const [error, set_error] = createSignal<string>();
  const press = async () => {
    set_busy(true);
    set_error(undefined);
    const id = props.storage.id;
    const r =
      props.storage.storage_type === "GoogleDrive" ? await reauth_google_drive_storage(id) : await reauth_onedrive_storage(id);
    if (!alive()) return;
    // A reply that does not confirm the sign-in is a failure, whatever came with it.
    if (!r.ok) set_error(r.error.toString());
    else if (!r.value.success) set_error(RECONNECT_UNCONFIRMED);
    else await props.on_done();
    if (alive()) set_busy(false);
  };
  return (
    <div class="reconnect-block" data-testid="reconnect-block">
      <p class="small">
        Your {props.provider} authorization has expired. Please reconnect using the same account to prevent restore
        failures.
      </p>
      <div>
        <button type="button" class="btn btn-primary btn-small" disabled={busy()} onClick={() => void press()}>
          {busy() ? "Reconnecting..." : `Reconnect ${props.provider}`}
        </button>
      </div>
      <ErrorBox message={error()} />
    </div>
  );
}

function Field(props: {
  id: string;
  label: string;
  value?: string;
  on_input: (v: string) => void;
  placeholder?: string;
  hint?: string;
  type?: string;
  after?: JSX.Element;
}) {
  return (
    <div class="field">
      <label for={props.id}>{props.label}</label>
      <div class={props.after ? "input-row" : undefined}>
        <input
          id={props.id}
          type={props.type ?? "text"}
          placeholder={props.placeholder}
          required
          autocomplete="off"
          value={props.value ?? ""}
          onInput={(e) => props.on_input(e.currentTarget.value)}
        />
        {props.after}
      </div>
      <Show when={props.hint}>
        <p class="hint">{props.hint}</p>
      </Show>
    </div>
  );
}

export function StorageSection() {
  const alive = use_alive();
  const [storages, set_storages] = createSignal<RemoteStorageSummary[]>([]);
  const [loading, set_loading] = createSignal(true);
  const [panel_open, set_panel_open] = createSignal(false);
  const [error, set_error] = createSignal<string>();
  const [saving, set_saving] = createSignal(false);
  const [test_result, set_test_result] = createSignal<TestResult>();
  const [testing, set_testing] = createSignal(false);
  const [provider, set_provider] = createSignal<ProviderKey>("s3");
  const [s3_name, set_s3_name] = createSignal("");
  const [s3_access, set_s3_access] = createSignal("");
  const [s3_secret, set_s3_secret] = createSignal("");
  const [s3_region, set_s3_region] = createSignal("us-east-1");
  const [s3_bucket, set_s3_bucket] = createSignal("");
  const [folder_name, set_folder_name] = createSignal("");
  const [folder_path, set_folder_path] = createSignal("");
  // These two only follow typing: a rebuilt panel shows their fields empty.
  const [gdrive_name, set_gdrive_name] = createSignal("");
  const [onedrive_name, set_onedrive_name] = createSignal("");

  const reload = async () => {
    const r = await list_remote_storages();
    if (alive() && r.ok) set_storages(r.value.list);
  };

  void (async () => {
    await reload();
    if (alive()) set_loading(false);
  })();

  const choose = (key: ProviderKey) => {
    set_provider(key);
    set_error(undefined);
    set_test_result(undefined);
  };

  const reset_fields = (key: ProviderKey) => {
    if (key === "s3") {
      set_s3_name("");
      set_s3_access("");
      set_s3_secret("");
      set_s3_bucket("");
      set_s3_region("us-east-1");
    } else if (key === "local") {
      set_folder_name("");
      set_folder_path("");
    } else if (key === "gdrive") set_gdrive_name("");
    else if (key === "onedrive") set_onedrive_name("");
  };

  const added = async (key: ProviderKey) => {
    set_panel_open(false);
    reset_fields(key);
    await reload();
  };

  const submit = (key: ProviderKey, send: () => Promise<IpcResult<unknown>>) => async (e: SubmitEvent) => {
    e.preventDefault();
    set_saving(true);
    // Each test and each save clears what the one before left.
    set_error(undefined);
    set_test_result(undefined);
    const r = await send();
    if (!alive()) return;
    if (r.ok) await added(key);
    else set_error(r.error.toString());
    if (alive()) set_saving(false);
  };

  const run_test = async (kind: "s3" | "local", send: () => Promise<IpcResult<boolean>>) => {
    set_testing(true);
    set_test_result(undefined);
    set_error(undefined);
    const r = await send();
    if (!alive()) return;
    const outcome = test_outcome(r);
    set_test_result(outcome.passed ? { passed: true, kind } : outcome);
    set_testing(false);
  };

  const test_block = (kind: "s3" | "local", send: () => Promise<IpcResult<boolean>>) => (
    <>
      <div>
        <button type="button" class="btn btn-secondary" disabled={testing()} onClick={() => void run_test(kind, send)}>
          {testing() ? "Testing..." : "Test Connection"}
        </button>
      </div>
      <Show when={test_result()}>
        {(r) => {
          const t = r();
          return t.passed ? (
            <ul class="test-result passed" role="status">
              <For each={t.kind === "s3" ? S3_LINES : FOLDER_LINES}>{(line) => <li>{line}</li>}</For>
            </ul>
          ) : (
            <div class="test-result failed" role="status">
              <p>{t.message}</p>
            </div>
          );
        }}
      </Show>
    </>
  );

  const submit_button = (idle: string, busy: string) => (
    <button type="submit" class="btn btn-primary btn-block" disabled={saving()}>
      {saving() ? busy : idle}
    </button>
  );

  // Google Drive and OneDrive: a name, then the provider's sign-in in the browser.
  const cloud_form = (
    key: "gdrive" | "onedrive",
    placeholder: string,
    on_input: (v: string) => void,
    send: () => Promise<IpcResult<unknown>>,
    note: string,
    label: string,
  ) => (
    <form class="provider-form" onSubmit={submit(key, send)}>
      <Field id={`settings-${key}-name`} label="Storage Name" placeholder={placeholder} on_input={on_input} />
      <p class="note">{note}</p>
      <ErrorBox message={error()} />
      {submit_button(label, "Connecting...")}
    </form>
  );

  const panel = () => (
    <div class="add-panel" data-testid="add-storage-panel">
      <div>
        <h3 class="panel-title">Choose backup storage</h3>
        <p class="muted small">Pick where encrypted backups will be stored.</p>
      </div>
      <ProviderButtons chosen={provider()} onChoose={choose} />
      <Switch>
        <Match when={provider() === "s3"}>
          <form
            class="provider-form"
            onSubmit={submit("s3", () =>
              add_remote_storage({
                storage_name: s3_name(),
                s3_access_key: s3_access(),
                s3_secret: s3_secret(),
                s3_region: s3_region(),
                s3_bucket: s3_bucket(),
              }),
            )}
          >
            <Field id="settings-s3-name" label="Storage Name" placeholder="My S3 Bucket" value={s3_name()} on_input={set_s3_name} />
            <div class="grid-2">
              <Field
                id="settings-s3-access-key"
                label="Access Key"
                placeholder="AKIA..."
                hint="Used only to authenticate writes to your bucket."
                value={s3_access()}
                on_input={set_s3_access}
              />
              <Field
                id="settings-s3-secret-key"
                label="Secret Key"
                type="password"
                placeholder="secret"
                hint="Stored encrypted on this device."
                value={s3_secret()}
                on_input={set_s3_secret}
              />
            </div>
            <div class="grid-2">
              <Field
                id="settings-s3-region"
                label="Region"
                hint="Must match the bucket's region."
                value={s3_region()}
                on_input={set_s3_region}
              />
              <Field
                id="settings-s3-bucket"
                label="Bucket"
                placeholder="my-bucket"
                hint="Vaultmere will only write inside this bucket."
                value={s3_bucket()}
                on_input={set_s3_bucket}
              />
            </div>
            {test_block("s3", () =>
              test_s3_connection({
                s3_access_key: s3_access(),
                s3_secret: s3_secret(),
                s3_region: s3_region(),
                s3_bucket: s3_bucket(),
              }),
            )}
            <ErrorBox message={error()} />
            {submit_button("Add Storage", "Adding...")}
          </form>
        </Match>
        <Match when={provider() === "gdrive"}>
          {cloud_form(
            "gdrive",
            "My Google Drive",
            set_gdrive_name,
            () => add_google_drive_storage(gdrive_name()),
            "Clicking Connect will open Google's consent screen in your browser. Vaultmere will only request access to files it creates (drive.file scope).",
            "Connect Google Drive",
          )}
        </Match>
        <Match when={provider() === "onedrive"}>
          {cloud_form(
            "onedrive",
            "My OneDrive",
            set_onedrive_name,
            () => add_onedrive_storage(onedrive_name()),
            "Clicking Connect will open Microsoft's consent screen in your browser. Vaultmere will only request access to its own OneDrive app folder.",
            "Connect OneDrive",
          )}
        </Match>
        <Match when={provider() === "sftp"}>
          <SftpStorageForm
            id_prefix="settings-sftp"
            submit_label="Add Storage"
            loading_label="Adding..."
            on_success={() => void added("sftp")}
          />
        </Match>
        <Match when={provider() === "local"}>
          <form
            class="provider-form"
            onSubmit={submit("local", () => add_local_storage({ storage_name: folder_name(), root_path: folder_path() }))}
          >
            <Field
              id="settings-local-name"
              label="Storage Name"
              placeholder="My Local Backup"
              value={folder_name()}
              on_input={set_folder_name}
            />
            <Field
              id="settings-local-path"
              label="Storage Directory"
              placeholder="/mnt/external/backups"
              hint="Choose a folder on an external drive, NAS mount, or separate disk."
              value={folder_path()}
              on_input={set_folder_path}
              after={
                <button
                  type="button"
                  class="btn btn-secondary"
                  onClick={async () => {
                    const r = await pick_directory();
                    if (alive() && r.ok && r.value !== undefined) set_folder_path(r.value);
                  }}
                >
                  Browse
                </button>
              }
            />
            <div class="alert alert-warning">
              Warning: Backing up to the same disk as your source files does not protect against disk failure. Use an
              external or network-attached drive for best results.
            </div>
            <ErrorBox message={error()} />
            {test_block("local", () => test_local_connection({ root_path: folder_path() }))}
            {submit_button("Add Storage", "Adding...")}
          </form>
        </Match>
      </Switch>
    </div>
  );

  return (
    <SettingsCard
      title="Remote Storages"
      subtitle="Where your encrypted backups are kept"
      icon={<ServerIcon />}
      testid="storage-section"
      actions={
        <button
          type="button"
          class={panel_open() ? "btn btn-ghost btn-small" : "btn btn-secondary btn-small"}
          onClick={() => set_panel_open(!panel_open())}
        >
          {panel_open() ? "Cancel" : "+ Add Storage"}
        </button>
      }
    >
      <Show when={panel_open()}>{panel()}</Show>
      <Show when={!loading()} fallback={<p class="muted">Loading...</p>}>
        <Show when={storages().length > 0} fallback={<p class="muted">No remote storages registered yet.</p>}>
          <ul class="row-list">
            <For each={storages()}>
              {(s) => {
                const expired = s.status === "AuthTokenExpired";
                const reconnect = reconnect_provider(s);
                return (
                  <li class="list-row storage-row" classList={{ expired }} data-testid="storage-row">
                    <span class="row-icon">{storage_type_icon(s.storage_type)}</span>
                    <div class="row-main">
                      <div class="row-title">
                        <span class="strong">{s.name}</span>
                        <Show when={expired}>
                          <span class="badge badge-error">
                            <WarningIcon />
                            Auth Expired
                          </span>
                        </Show>
                      </div>
                      <div class="row-sub">
                        <span>
                          {STORAGE_TYPE_NAMES[s.storage_type]} · <span class="mono">{masked_uuid(s.id)}</span>
                        </span>
                        <CopyButton text={s.id} label="Copy full storage ID" />
                      </div>
                      <Show when={reconnect}>
                        {(name) => <ReconnectBlock storage={s} provider={name()} on_done={reload} />}
                      </Show>
                    </div>
                    <AddedOn at={s.created_at} />
                  </li>
                );
              }}
            </For>
          </ul>
        </Show>
      </Show>
    </SettingsCard>
  );
}
