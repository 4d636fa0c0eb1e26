// The device step: on a desktop the user names this computer (the host name is offered); on a
// mobile platform the device is looked up among the account's devices first.
import { For, Match, Show, Switch, createSignal, onMount } from "solid-js";
import { confirm_mobile_device, get_hostname, get_or_create_device, resolve_mobile_device } from "../../bridge/commands";
import { format_local_date } from "../../helpers/dates";
import type { DeviceSummary, GetOrCreateLocalDeviceResponse } from "../../records/account";
import { Phase } from "../../state/app_state";
import { use_app, type AppState } from "../../state/context";
import { ErrorBox } from "../common/widgets";
import { is_mobile_platform } from "../auth/post_unlock";
import { isolated_text } from "../../helpers/visible_name";

export function apply_device_to_session(app: AppState, d: DeviceSummary): void {
  app.patch_session({
    device_name: d.display_name,
    device_id: d.id,
    machine_id: d.physical_device_id,
    device_registered: true,
    encryption_ready: false,
  });
}

export function navigate_after_registration(app: AppState, pending: boolean): void {
  if (pending) {
    app.set_unlocked(true);
    app.set_phase(Phase.main("Dashboard"));
  } else {
    app.set_phase(Phase.setup("Storage"));
  }
}

export function device_label(d: DeviceSummary): string {
  return d.display_name != null ? isolated_text(d.display_name) : `${d.platform} (${format_local_date(d.created_at)})`;
}

export function DeviceRegistration() {
  const app = use_app();
  const mobile = is_mobile_platform(app.session().platform);
  // A column with the forms' own spacing: the notice stands apart from the heading below it.
  return (
    <div class="step-form">
      <Show when={app.session().encryption_ready}>
        <div class="alert alert-success" role="status">
          Encryption is ready on this device.
        </div>
      </Show>
      {mobile ? <MobileDeviceRegistration /> : <DesktopDeviceRegistration />}
    </div>
  );
}

// Names this computer and fetches or creates its device record; `applied` writes the reply
// into the session and moves on.
function DeviceNameForm(props: {
  heading: string;
  line: string;
  input_id: string;
  placeholder?: string;
  initial?: () => Promise<string | undefined>;
  applied: (d: GetOrCreateLocalDeviceResponse) => void;
}) {
  const [name, set_name] = createSignal("");
  const [error, set_error] = createSignal<string>();
  const [loading, set_loading] = createSignal(false);

  onMount(async () => {
    const offered = await props.initial?.();
    if (offered !== undefined) set_name(offered);
  });

  const submit = async (e: SubmitEvent) => {
    e.preventDefault();
    set_loading(true);
    set_error(undefined);
    const r = await get_or_create_device(name());
    if (!r.ok) {
      set_error(r.error.toString());
      set_loading(false);
      return;
    }
    props.applied(r.value);
  };

  return (
    <form class="step-form" onSubmit={submit}>
      <h1 class="form-title">{props.heading}</h1>
      <p class="form-subtitle">{props.line}</p>
      <div class="field">
        <label for={props.input_id}>Device Name</label>
        <input
          id={props.input_id}
          aria-label="Device Name"
          type="text"
          placeholder={props.placeholder}
          required
          value={name()}
          onInput={(e) => set_name(e.currentTarget.value)}
        />
      </div>
      <ErrorBox message={error()} />
      <button type="submit" class="btn btn-primary btn-block" disabled={loading()}>
        {loading() ? "Registering..." : "Register Device"}
      </button>
    </form>
  );
}

function DesktopDeviceRegistration() {
  const app = use_app();
  return (
    <DeviceNameForm
      heading="Register Device"
      line="Register this device to start backing up"
      input_id="device-name"
      initial={async () => {
        const host = await get_hostname();
        return host.ok ? host.value : undefined;
      }}
      applied={(d) => {
        // The machine id obtained at start-up stays.
        app.patch_session({ device_name: d.display_name, device_id: d.id, device_registered: true, encryption_ready: false });
        app.set_phase(Phase.setup("Storage"));
      }}
    />
  );
}

type MobileResolutionState = { kind: "Detecting" } | { kind: "SelectDevice"; devices: DeviceSummary[] } | { kind: "NewDevice" };

function MobileDeviceRegistration() {
  const app = use_app();
  const [state, set_state] = createSignal<MobileResolutionState>({ kind: "Detecting" });
  const [error, set_error] = createSignal<string>();
  const pending = app.session().device_setup_pending;

  onMount(async () => {
    const r = await resolve_mobile_device();
    if (!r.ok) {
      set_error(r.error.toString());
      set_state({ kind: "NewDevice" });
      return;
    }
    if (r.value.kind === "Resolved") {
      apply_device_to_session(app, r.value.device);
      navigate_after_registration(app, pending);
    } else if (r.value.kind === "MultipleFound") {
      set_state({ kind: "SelectDevice", devices: r.value.devices });
    } else {
      set_state({ kind: "NewDevice" });
    }
  });

  return (
    <>
      <ErrorBox message={error()} />
      <Switch>
        <Match when={state().kind === "Detecting"}>
          <div class="step-form">
            <h1 class="form-title">Detecting Device</h1>
            <p class="form-subtitle">Looking up your device...</p>
          </div>
        </Match>
        <Match when={state().kind === "SelectDevice"}>
          <MobileDevicePicker
            devices={(state() as { devices: DeviceSummary[] }).devices}
            pending={pending}
            on_new={() => set_state({ kind: "NewDevice" })}
          />
        </Match>
        <Match when={state().kind === "NewDevice"}>
          <MobileNewDeviceForm pending={pending} />
        </Match>
      </Switch>
    </>
  );
}

export const NEW_DEVICE_VALUE = "__new__";

function MobileDevicePicker(props: { devices: DeviceSummary[]; pending: boolean; on_new: () => void }) {
  const app = use_app();
  const [choice, set_choice] = createSignal("");
  const [error, set_error] = createSignal<string>();
  const [loading, set_loading] = createSignal(false);

  const submit = async (e: SubmitEvent) => {
    e.preventDefault();
    if (choice() === NEW_DEVICE_VALUE) {
      props.on_new();
      return;
    }
    const device = props.devices.find((d) => d.id === choice());
    if (!device) {
      set_error("Please select a device");
      return;
    }
    set_loading(true);
    set_error(undefined);
    const r = await confirm_mobile_device(device.physical_device_id);
    if (!r.ok) {
      set_error(r.error.toString());
      set_loading(false);
      return;
    }
    apply_device_to_session(app, device);
    navigate_after_registration(app, props.pending);
  };

  return (
    <form class="step-form" onSubmit={submit}>
      <h1 class="form-title">Select Device</h1>
      <p class="form-subtitle">Multiple devices found on this platform. Please select yours.</p>
      <div class="field">
        <label for="device-choice">Your Device</label>
        <select id="device-choice" required onChange={(e) => set_choice(e.currentTarget.value)}>
          <option value="" disabled selected>
            Choose a device...
          </option>
          <For each={props.devices}>{(d) => <option value={d.id}>{device_label(d)}</option>}</For>
          <option value={NEW_DEVICE_VALUE}>This is a new device</option>
        </select>
      </div>
      <ErrorBox message={error()} />
      <button type="submit" class="btn btn-primary btn-block" disabled={loading()}>
        {loading() ? "Confirming..." : "Continue"}
      </button>
    </form>
  );
}

function MobileNewDeviceForm(props: { pending: boolean }) {
  const app = use_app();
  return (
    <DeviceNameForm
      heading="New Device"
      line="Give this device a name to identify it"
      input_id="new-device-name"
      placeholder="e.g. My iPhone"
      applied={(d) => {
        app.patch_session({
          device_name: d.display_name,
          device_id: d.id,
          machine_id: d.physical_device_id,
          device_registered: true,
        });
        navigate_after_registration(app, props.pending);
      }}
    />
  );
}
