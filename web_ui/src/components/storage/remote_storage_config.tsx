// The storage step: where the encrypted backups go. S3 and the folder can be tested before
// they are saved; Google Drive and OneDrive are connected by a browser sign-in the native
// command drives; SFTP uses the shared SFTP form.
import { For, Match, Show, Switch, createSignal, onCleanup, type JSX } from "solid-js";
import {
  add_google_drive_storage,
  add_local_storage,
  add_onedrive_storage,
  add_remote_storage,
  pick_directory,
  test_local_connection,
  test_s3_connection,
} from "../../bridge/commands";
import type { IpcResult } from "../../bridge/ipc";
import type { CreateRemoteStorageResponse } from "../../records/storage";
import { Phase } from "../../state/app_state";
import { use_app } from "../../state/context";
import { ErrorBox, Spinner, VisibilityToggle } from "../common/widgets";
import { SftpStorageForm } from "./sftp_storage_form";
import { TEST_FALSE_TEXT, map_storage_error } from "./storage_errors";

export type ProviderKey = "s3" | "gdrive" | "onedrive" | "sftp" | "local";

export const PROVIDERS: readonly { key: ProviderKey; label: string }[] = [
  { key: "s3", label: "Amazon S3" },
  { key: "gdrive", label: "Google Drive" },
  { key: "onedrive", label: "OneDrive" },
  { key: "sftp", label: "SFTP Server" },
  { key: "local", label: "External Folder" },
];

export const STILL_WAITING_MS = 10_000;

type TestResult = { passed: true } | { passed: false; message: string };

// A test reply of false did not pass; a failure is shown through the storage error table.
export function test_outcome(r: IpcResult<boolean>): TestResult {
  if (!r.ok) return { passed: false, message: map_storage_error(r.error.toString()) };
  return r.value ? { passed: true } : { passed: false, message: TEST_FALSE_TEXT };
}

// The row of the five storage kinds; the settings' add panel shows the same row.
export function ProviderButtons(props: { chosen: ProviderKey; onChoose: (key: ProviderKey) => void }) {
  return (
    <div class="provider-row" role="group" aria-label="Storage provider">
      <For each={PROVIDERS}>
        {(p) => (
          <button
            type="button"
            class="provider-button"
            classList={{ selected: props.chosen === p.key }}
            aria-pressed={props.chosen === p.key}
            onClick={() => props.onChoose(p.key)}
          >
            {p.label}
          </button>
        )}
      </For>
    </div>
  );
}

export function RemoteStorageConfig() {
  const app = use_app();
  const [provider, set_provider] = createSignal<ProviderKey>("s3");
  const [s3_name, set_s3_name] = createSignal("");
  const [s3_access_key, set_s3_access_key] = createSignal("");
  const [s3_secret, set_s3_secret] = createSignal("");
  const [s3_region, set_s3_region] = createSignal("us-east-1");
  const [s3_bucket, set_s3_bucket] = createSignal("");
  const [secret_visible, set_secret_visible] = createSignal(false);
  const [gdrive_name, set_gdrive_name] = createSignal("");
  const [signing_in, set_signing_in] = createSignal(false);
  const [still_waiting, set_still_waiting] = createSignal(false);
  const [onedrive_name, set_onedrive_name] = createSignal("");
  const [local_name, set_local_name] = createSignal("");
  const [local_path, set_local_path] = createSignal("");
  const [error, set_error] = createSignal<string>();
  const [loading, set_loading] = createSignal(false);
  const [test_result, set_test_result] = createSignal<TestResult>();
  const [testing, set_testing] = createSignal(false);

  let wait_timer: ReturnType<typeof setTimeout> | undefined;
  onCleanup(() => clearTimeout(wait_timer));

  const to_backup_step = (id: string) => {
    app.patch_session({ storage_id: id });
    app.set_phase(Phase.setup("Backup"));
  };

  // A test or a save starts from a clean slate: an outcome left from before would stand
  // beside the new one (an old failure next to a pass, or the same failure twice).
  const save = async (action: () => Promise<IpcResult<CreateRemoteStorageResponse>>, on_fail?: () => void) => {
    set_loading(true);
    set_error(undefined);
    set_test_result(undefined);
    const r = await action();
    if (r.ok) {
      to_backup_step(r.value.id);
      return;
    }
    set_error(r.error.toString());
    set_loading(false);
    on_fail?.();
  };

  const run_test = async (action: () => Promise<IpcResult<boolean>>) => {
    set_testing(true);
    set_test_result(undefined);
    set_error(undefined);
    set_test_result(test_outcome(await action()));
    set_testing(false);
  };

  const choose_provider = (key: ProviderKey) => {
    set_provider(key);
    set_error(undefined);
    set_test_result(undefined);
  };

  const connect_google = (first: boolean) => {
    if (first) {
      set_loading(true);
      set_error(undefined);
      set_signing_in(true);
      set_still_waiting(false);
      clearTimeout(wait_timer);
      wait_timer = setTimeout(() => {
        if (signing_in()) set_still_waiting(true);
      }, STILL_WAITING_MS);
    } else {
      set_still_waiting(false);
    }
    void save(
      () => add_google_drive_storage(gdrive_name()),
      () => set_signing_in(false),
    );
  };

  const submit = (handler: () => void) => (e: SubmitEvent) => {
    e.preventDefault();
    handler();
  };

  // The Test Connection button and, below it, the lines of a passed test or the failure.
  const test_block = (action: () => Promise<IpcResult<boolean>>, lines: string[]) => (
    <>
      <div>
        <button type="button" class="btn btn-secondary" disabled={testing()} onClick={() => run_test(action)}>
          {testing() ? "Testing..." : "Test Connection"}
        </button>
      </div>
      {test_lines(lines)}
    </>
  );

  const test_lines = (lines: string[]) => (
    <Show when={test_result()}>
      {(r) => (
        <div class="test-result" classList={{ passed: r().passed, failed: !r().passed }} role="status">
          {r().passed ? (
            <For each={lines}>{(line) => <p>{line}</p>}</For>
          ) : (
            <p>{(r() as { message: string }).message}</p>
          )}
        </div>
      )}
    </Show>
  );

  const field = (
    id: string,
    label: string,
    aria: string,
    value: () => string,
    set: (v: string) => void,
    extra: { placeholder?: string; hint?: string; type?: () => string; after?: JSX.Element } = {},
  ) => (
    <div class="field">
      <label for={id}>{label}</label>
      <div class={extra.after ? "input-wrap" : undefined}>
        <input
          id={id}
          aria-label={aria}
          type={extra.type?.() ?? "text"}
          placeholder={extra.placeholder}
          required
          value={value()}
          class={extra.after ? "has-toggle" : undefined}
          onInput={(e) => set(e.currentTarget.value)}
        />
        {extra.after}
      </div>
      <Show when={extra.hint}>
        <p class="hint">{extra.hint}</p>
      </Show>
    </div>
  );

  return (
    <div class="step-form">
      <h1 class="form-title">Choose backup storage</h1>
      <p class="form-subtitle">Pick where encrypted backups will be stored</p>
      <p class="label">Storage provider</p>
      <ProviderButtons chosen={provider()} onChoose={choose_provider} />

      <Switch>
        <Match when={provider() === "s3"}>
          <form
            class="provider-form"
            onSubmit={submit(() =>
              save(() =>
                add_remote_storage({
                  storage_name: s3_name(),
                  s3_access_key: s3_access_key(),
                  s3_secret: s3_secret(),
                  s3_region: s3_region(),
                  s3_bucket: s3_bucket(),
                }),
              ),
            )}
          >
            {field("s3-storage-name", "Storage Name", "S3 Storage Name", s3_name, set_s3_name, {
              placeholder: "My Backup Storage",
            })}
            <div class="grid-2">
              {field("s3-access-key", "Access Key", "S3 Access Key", s3_access_key, set_s3_access_key, {
                placeholder: "AKIA...",
                hint: "Used only to authenticate writes to your bucket.",
              })}
              {field("s3-secret-key", "Secret Key", "S3 Secret Key", s3_secret, set_s3_secret, {
                placeholder: "••••••••",
                type: () => (secret_visible() ? "text" : "password"),
                hint: "Stored encrypted on this device.",
                after: (
                  <VisibilityToggle
                    visible={secret_visible()}
                    label={secret_visible() ? "Hide secret key" : "Show secret key"}
                    onToggle={() => set_secret_visible(!secret_visible())}
                  />
                ),
              })}
            </div>
            <div class="grid-2">
              {field("s3-region", "Region", "S3 Region", s3_region, set_s3_region, {
                hint: "Must match the bucket's region.",
              })}
              {field("s3-bucket", "Bucket", "S3 Bucket", s3_bucket, set_s3_bucket, {
                placeholder: "my-backup-bucket",
                hint: "Vaultmere will only write inside this bucket.",
              })}
            </div>
            <p class="note">Vaultmere only uses the bucket you configure here.</p>
            {test_block(
              () =>
                test_s3_connection({
                  s3_access_key: s3_access_key(),
                  s3_secret: s3_secret(),
                  s3_region: s3_region(),
                  s3_bucket: s3_bucket(),
                }),
              ["✓ Connection verified", "✓ Write access confirmed", "✓ Bucket reachable"],
            )}
            <ErrorBox message={error()} />
            <button type="submit" class="btn btn-primary btn-block" disabled={loading()}>
              {loading() ? "Saving..." : "Continue"}
            </button>
          </form>
        </Match>

        <Match when={provider() === "gdrive"}>
          <Show
            when={signing_in()}
            fallback={
              <form class="provider-form" onSubmit={submit(() => connect_google(true))}>
                {field("gdrive-storage-name", "Storage Name", "Google Drive Storage Name", gdrive_name, set_gdrive_name, {
                  placeholder: "My Google Drive",
                })}
                <p class="note">
                  Clicking Connect will open Google's consent screen in your browser. Vaultmere only requests access to
                  files it creates (drive.file scope) — your existing Drive files are not accessible.
                </p>
                <ErrorBox message={error()} />
                <button type="submit" class="btn btn-primary btn-block" disabled={loading()}>
                  Connect Google Drive
                </button>
              </form>
            }
          >
            <div class="waiting-panel" data-testid="gdrive-waiting">
              <Spinner />
              <Show
                when={still_waiting()}
                fallback={
                  <>
                    <h2>Open Google in your browser</h2>
                    <p>Vaultmere is opening your browser so you can connect Google Drive securely.</p>
                  </>
                }
              >
                <h2>Still waiting for authorization</h2>
                <p>Vaultmere is still waiting for Google to finish connecting this storage.</p>
              </Show>
              <ErrorBox message={error()} />
              <div class="button-row">
                <button type="button" class="btn btn-secondary" onClick={() => connect_google(false)}>
                  Open browser again
                </button>
                <button
                  type="button"
                  class="btn btn-ghost"
                  onClick={() => {
                    set_signing_in(false);
                    set_still_waiting(false);
                    set_loading(false);
                    set_error(undefined);
                  }}
                >
                  Use another storage option
                </button>
              </div>
            </div>
          </Show>
        </Match>

        <Match when={provider() === "onedrive"}>
          <form class="provider-form" onSubmit={submit(() => save(() => add_onedrive_storage(onedrive_name())))}>
            {field("onedrive-storage-name", "Storage Name", "OneDrive Storage Name", onedrive_name, set_onedrive_name, {
              placeholder: "My OneDrive",
            })}
            <p class="note">
              Clicking Connect will open Microsoft's consent screen in your browser. Vaultmere only requests access to
              its own OneDrive app folder.
            </p>
            <ErrorBox message={error()} />
            <button type="submit" class="btn btn-primary btn-block" disabled={loading()}>
              {loading() ? "Connecting..." : "Connect OneDrive"}
            </button>
          </form>
        </Match>

        <Match when={provider() === "sftp"}>
          <SftpStorageForm
            id_prefix="sftp"
            submit_label="Continue"
            loading_label="Saving..."
            on_success={(r) => to_backup_step(r.id)}
          />
        </Match>

        <Match when={provider() === "local"}>
          <form
            class="provider-form"
            onSubmit={submit(() => save(() => add_local_storage({ storage_name: local_name(), root_path: local_path() })))}
          >
            {field("local-storage-name", "Storage Name", "Local Storage Name", local_name, set_local_name, {
              placeholder: "My USB Drive",
            })}
            <div class="field">
              <label for="local-root-path">Storage Directory</label>
              <div class="input-row">
                <input
                  id="local-root-path"
                  aria-label="Local Storage Path"
                  placeholder="/Volumes/Backup"
                  required
                  value={local_path()}
                  onInput={(e) => set_local_path(e.currentTarget.value)}
                />
                <button
                  type="button"
                  class="btn btn-secondary"
                  onClick={async () => {
                    const r = await pick_directory();
                    if (!r.ok) set_error(r.error.toString());
                    else if (r.value !== undefined) set_local_path(r.value);
                  }}
                >
                  Browse
                </button>
              </div>
            </div>
            <p class="note">
              Choose a folder on an external drive, NAS mount, or separate disk. Using the same disk as your source files
              provides no protection against hardware failure.
            </p>
            <p class="note">Vaultmere only writes inside the folder you configure here.</p>
            {test_block(
              () => test_local_connection({ root_path: local_path() }),
              ["✓ Connection verified", "✓ Path accessible", "✓ Write access confirmed"],
            )}
            <ErrorBox message={error()} />
            <button type="submit" class="btn btn-primary btn-block" disabled={loading()}>
              {loading() ? "Saving..." : "Continue"}
            </button>
          </form>
        </Match>
      </Switch>

      <div class="row-center">
        <button
          type="button"
          class="link-button small muted"
          onClick={() => {
            app.set_unlocked(true);
            app.set_phase(Phase.main("Dashboard"));
          }}
        >
          Skip for now
        </button>
      </div>
    </div>
  );
}
