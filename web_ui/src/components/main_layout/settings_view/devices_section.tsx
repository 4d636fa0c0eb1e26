// The devices of the account, this computer first.
import { For, Show, createMemo, createSignal } from "solid-js";
import { list_all_devices } from "../../../bridge/commands";
import type { DeviceSummary } from "../../../records/account";
import { use_app } from "../../../state/context";
import { masked_uuid, use_alive } from "./settings_helpers";
import { DeviceIcon } from "./settings_icons";
import { AddedOn, CopyButton, Pill, SettingsCard } from "./settings_widgets";
import { VisibleName } from "../../common/visible_name";

// This computer's row first; the others keep the service's order.
export function sort_devices(devices: readonly DeviceSummary[], machine_id: string): DeviceSummary[] {
  const mine = devices.filter((d) => d.physical_device_id === machine_id);
  return [...mine, ...devices.filter((d) => d.physical_device_id !== machine_id)];
}

export function DevicesSection() {
  const app = use_app();
  const alive = use_alive();
  const [devices, set_devices] = createSignal<DeviceSummary[]>([]);
  const [loading, set_loading] = createSignal(true);

  void (async () => {
    const r = await list_all_devices();
    if (!alive()) return;
    if (r.ok) set_devices(r.value.devices);
    set_loading(false);
  })();

  const rows = createMemo(() => sort_devices(devices(), app.session().machine_id));

  return (
    <SettingsCard title="Devices" subtitle="Computers registered to your account" icon={<DeviceIcon />} testid="devices-section">
      <Show when={!loading()} fallback={<p class="muted">Loading...</p>}>
        <Show when={rows().length > 0} fallback={<p class="muted">No devices registered yet.</p>}>
          <ul class="row-list">
            <For each={rows()}>
              {(d) => {
                const mine = () => d.physical_device_id === app.session().machine_id;
                return (
                  <li class="list-row" classList={{ highlight: mine() }} data-testid="device-row">
                    <span class="row-icon">
                      <DeviceIcon />
                    </span>
                    <div class="row-main">
                      <div class="row-title">
                        <VisibleName class="strong" name={d.display_name ?? d.physical_device_id} />
                        <Show when={mine()} fallback={<span class="badge">Registered</span>}>
                          <Pill tone="on">This device</Pill>
                        </Show>
                      </div>
                      <div class="row-sub">
                        <span>
                          {d.platform} · <span class="mono">{masked_uuid(d.id)}</span>
                        </span>
                        <CopyButton text={d.id} label="Copy full device ID" />
                      </div>
                    </div>
                    <AddedOn at={d.created_at} />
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
