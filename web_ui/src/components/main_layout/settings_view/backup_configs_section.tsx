// Every backup configuration of the account: the create form and a card for each
// configuration (config_card.tsx). Each change refreshes the whole list on success.
import { For, Show, createMemo, createSignal, onMount } from "solid-js";
import { list_all_backup_configs, list_remote_storages } from "../../../bridge/commands";
import type { DecryptedBackupConfigWithRemoteStorage } from "../../../records/backup_config";
import type { RemoteStorageSummary } from "../../../records/storage";
import { use_app } from "../../../state/context";
import { ConfigCard, create_card_list } from "./config_card";
import { sort_configs } from "./config_logic";
import { ConfigForm, create_config_form } from "./config_form";
import { use_alive } from "./settings_helpers";
import { FolderIcon } from "./settings_icons";
import { SettingsCard } from "./settings_widgets";

type Config = DecryptedBackupConfigWithRemoteStorage;

export function BackupConfigsSection() {
  const app = use_app();
  const alive = use_alive();
  const [configs, set_configs] = createSignal<Config[]>([]);
  const [storages, set_storages] = createSignal<RemoteStorageSummary[]>([]);
  const [loading, set_loading] = createSignal(true);

  // A failed refresh leaves the list as it was; the last reply to arrive wins.
  const refresh = async () => {
    const r = await list_all_backup_configs();
    if (alive() && r.ok) set_configs(r.value);
  };
  const load_storages = async () => {
    const r = await list_remote_storages();
    if (alive() && r.ok) set_storages(r.value.list);
  };

  const form = create_config_form(app, alive, refresh);

  onMount(async () => {
    await refresh();
    await load_storages();
    if (alive()) set_loading(false);
  });

  // Cards follow the configuration ids, so a card and its open editors outlast a refresh.
  const by_id = createMemo(() => new Map(configs().map((c) => [c.config_id, c])));
  const ids = createMemo(() => sort_configs(configs(), app.session().machine_id).map((c) => c.config_id));
  const cards = create_card_list(refresh);

  const open_form = () => {
    form.set_open(true);
    void load_storages();
  };

  return (
    <SettingsCard
      title="Backup Configs"
      subtitle="The folders each of your devices protects"
      icon={<FolderIcon />}
      testid="backup-configs-section"
      actions={
        <Show
          when={form.open()}
          fallback={
            <button type="button" class="btn btn-secondary btn-small" onClick={open_form}>
              + Add Config
            </button>
          }
        >
          <button type="button" class="btn btn-ghost btn-small" onClick={form.reset}>
            Cancel
          </button>
        </Show>
      }
    >
      <Show when={form.open()}>
        <ConfigForm form={form} storages={storages} />
      </Show>
      <Show
        when={!loading()}
        fallback={
          <div class="config-list" aria-busy="true">
            <div class="placeholder-card" />
            <div class="placeholder-card" />
          </div>
        }
      >
        <Show when={ids().length > 0} fallback={<p class="muted">No backup configs yet.</p>}>
          <div class="config-list">
            <For each={ids()}>{(id) => <ConfigCard id={id} config={by_id().get(id)} list={cards} />}</For>
          </div>
        </Show>
      </Show>
    </SettingsCard>
  );
}
