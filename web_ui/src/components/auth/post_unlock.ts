// After the key is unlocked: make sure this computer is a registered device, put the device
// and its first configuration into the session, fill the tray, then open the policies or the
// dashboard.
import {
  abandon_stale_backup_jobs,
  get_hostname,
  get_or_create_device,
  get_pending_policies,
  list_backup_configs,
  resolve_mobile_device,
  set_tray_configs,
} from "../../bridge/commands";
import type { DeviceSummary } from "../../records/account";
import { STORAGE_TYPE_NAMES } from "../../records/storage";
import { Phase } from "../../state/app_state";
import type { AppState } from "../../state/context";

export const DEFAULT_DEVICE_NAME = "My Device";

export function is_mobile_platform(platform: string): boolean {
  return platform === "android" || platform === "ios";
}

function store_device(app: AppState, d: Pick<DeviceSummary, "id" | "display_name" | "physical_device_id">) {
  app.patch_session({
    device_id: d.id,
    device_name: d.display_name,
    machine_id: d.physical_device_id,
    device_registered: true,
  });
}

// The tray lists this computer's configurations; the list read for it, when it could be read.
export async function refresh_tray_configs(physical_device_id: string) {
  const configs = await list_backup_configs(physical_device_id);
  if (configs.ok) await set_tray_configs({ configs: configs.value.map((c) => ({ id: c.config_id, name: c.display_name })) });
  return configs;
}

export async function load_configs_and_navigate(app: AppState, physical_device_id: string): Promise<void> {
  const configs = await refresh_tray_configs(physical_device_id);
  if (configs.ok) {
    const first = configs.value[0];
    if (first) {
      app.patch_session({
        config_id: first.config_id,
        source_directory: first.source_directory,
        storage_type: STORAGE_TYPE_NAMES[first.storage_type],
        has_backup_config: true,
      });
    }
  }
  const pending = await get_pending_policies();
  if (pending.ok && pending.value.list.length > 0) {
    app.set_phase(Phase.policies());
    return;
  }
  app.set_unlocked(true);
  app.set_phase(Phase.main("Dashboard"));
}

export async function post_unlock_navigate(
  app: AppState,
  set_error: (e: string | undefined) => void,
  set_loading: (l: boolean) => void,
): Promise<void> {
  void abandon_stale_backup_jobs();
  if (is_mobile_platform(app.session().platform)) {
    const r = await resolve_mobile_device();
    if (!r.ok) {
      set_error(`Failed to resolve device: ${r.error.user_message()}`);
      set_loading(false);
      return;
    }
    if (r.value.kind !== "Resolved") {
      app.patch_session({ device_setup_pending: true });
      app.set_phase(Phase.setup("Device"));
      return;
    }
    store_device(app, r.value.device);
    await load_configs_and_navigate(app, r.value.device.physical_device_id);
    return;
  }
  const host = await get_hostname();
  const name = host.ok ? host.value : DEFAULT_DEVICE_NAME;
  const device = await get_or_create_device(name);
  if (!device.ok) {
    set_error(`Failed to register device: ${device.error.user_message()}`);
    set_loading(false);
    return;
  }
  store_device(app, device.value);
  await load_configs_and_navigate(app, device.value.physical_device_id);
}
