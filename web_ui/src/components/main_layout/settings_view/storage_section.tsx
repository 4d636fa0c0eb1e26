// The storages of the account: the list with its expired sign-ins, the reconnect of an
// expired Google Drive or OneDrive, and the panel that adds a storage of any kind.
import { For, Show, createSignal } from "solid-js";
import { list_remote_storages, reauth_google_drive_storage, reauth_onedrive_storage } from "../../../bridge/commands";
import { STORAGE_TYPE_NAMES, type RemoteStorageSummary } from "../../../records/storage";
import { ErrorBox } from "../../common/widgets";
import { StorageForms, create_storage_fields } from "../../storage/storage_forms";
import { ProviderButtons, create_storage_screen, type ProviderKey } from "../../storage/storage_screen";
import { masked_uuid, use_alive } from "./settings_helpers";
import { ServerIcon, WarningIcon, storage_type_icon } from "./settings_icons";
import { AddedOn, CopyButton, SettingsCard } from "./settings_widgets";
import { VisibleName } from "../../common/visible_name";

export const RECONNECT_UNCONFIRMED = "The storage did not confirm the new sign-in. Please try again.";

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
    const r = props.storage.storage_type === "GoogleDrive" ? await reauth_google_drive_storage(id) : await reauth_onedrive_storage(id);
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
        Your {props.provider} authorization has expired. Please reconnect using the same account to prevent restore failures.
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

export function StorageSection() {
  const alive = use_alive();
  const [storages, set_storages] = createSignal<RemoteStorageSummary[]>([]);
  const [loading, set_loading] = createSignal(true);
  const [panel_open, set_panel_open] = createSignal(false);
  const [provider, set_provider] = createSignal<ProviderKey>("s3");
  // These outlive the panel: a closed and reopened panel shows what was typed, but for the
  // cloud drives' names, whose fields follow typing only.
  const fields = create_storage_fields();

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
    screen.clear();
  };

  const added = async (key: ProviderKey) => {
    set_panel_open(false);
    fields.reset(key);
    await reload();
  };

  const screen = create_storage_screen("settings", { alive, saved: added });

  const panel = () => (
    <div class="add-panel" data-testid="add-storage-panel">
      <div>
        <h3 class="panel-title">Choose backup storage</h3>
        <p class="muted small">Pick where encrypted backups will be stored.</p>
      </div>
      <ProviderButtons chosen={provider()} onChoose={choose} />
      <StorageForms screen={screen} fields={fields} kind={provider()} sftp_saved={() => void added("sftp")} />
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
                        <VisibleName class="strong" name={s.name} />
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
                      <Show when={reconnect}>{(name) => <ReconnectBlock storage={s} provider={name()} on_done={reload} />}</Show>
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
