// How the user's data is protected: three fixed properties and two that follow the session.
// Below 768 px the rows fold away behind the header; from 768 px on they always show.
import { For, createSignal } from "solid-js";
import { use_app } from "../../../state/context";
import { ChevronIcon, ShieldIcon, WarningIcon } from "../../common/icons";

export function verified_count(has_backup_config: boolean, device_registered: boolean): number {
  return 3 + (has_backup_config ? 1 : 0) + (device_registered ? 1 : 0);
}

export const verdict = (count: number) => (count === 5 ? "Backup ready" : `${count}/5 verified`);

function SecurityRow(props: { label: string; detail: string; verified: boolean }) {
  return (
    <li class="security-row" classList={{ unverified: !props.verified }}>
      <span class="security-label">
        <span class={props.verified ? "hue-success" : "hue-warning"} aria-hidden="true">
          {props.verified ? <ShieldIcon size={16} /> : <WarningIcon />}
        </span>
        {props.label}
      </span>
      <span class="security-detail">{props.detail}</span>
    </li>
  );
}

export function SecurityStatusSummary() {
  const app = use_app();
  const [expanded, set_expanded] = createSignal(false);
  const s = () => app.session();
  const count = () => verified_count(s().has_backup_config, s().device_registered);
  const rows = () => [
    { label: "Encryption", detail: "AES-256-GCM", verified: true },
    { label: "Key Derivation", detail: "Argon2id", verified: true },
    { label: "Key Storage", detail: "Local Device Only", verified: true },
    { label: "Storage", detail: s().has_backup_config ? "Configured" : "Not configured", verified: s().has_backup_config },
    { label: "Device", detail: s().device_registered ? "Registered" : "Not registered", verified: s().device_registered },
  ];
  return (
    <section class="card security-card" classList={{ expanded: expanded() }} data-testid="security-summary">
      <button type="button" class="security-header" aria-expanded={expanded() ? "true" : "false"} onClick={() => set_expanded(!expanded())}>
        <span class="card-icon hue-success">
          <ShieldIcon size={20} />
        </span>
        <span class="security-title">
          <span class="card-title">Protection Status</span>
          <span class="security-verdict" classList={{ ready: count() === 5 }}>
            {verdict(count())}
          </span>
        </span>
        <span class="security-chevron narrow-only-inline" classList={{ turned: expanded() }}>
          <ChevronIcon dir="down" />
        </span>
      </button>
      <ul class="security-rows">
        <For each={rows()}>{(r) => <SecurityRow {...r} />}</For>
      </ul>
    </section>
  );
}
