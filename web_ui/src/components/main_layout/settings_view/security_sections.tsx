// The security tab: encryption facts with the recovery-key and biometric controls, what
// the backups hold, this device, and the signed-in account with Lock and Sign Out.
import { Match, Show, Switch, createSignal } from "solid-js";
import {
  disable_biometric_unlock,
  enable_biometric_unlock,
  get_dashboard_stats,
  has_recovery_key,
  is_biometric_available,
  is_biometric_enabled,
} from "../../../bridge/commands";
import { format_local_date } from "../../../helpers/dates";
import { format_bytes } from "../../../helpers/format";
import { read_local_storage, remove_local_storage, write_local_storage } from "../../../helpers/local_storage";
import { format_int } from "../../../helpers/numbers";
import type { GetDashboardStatsResponse } from "../../../records/maintenance";
import { parse_rfc3339 } from "../../../records/rfc3339";
import { use_app } from "../../../state/context";
import { CheckIcon, FingerprintIcon } from "../../common/icons";
import { ErrorBox } from "../../common/widgets";
import { lock_session, sign_out_session } from "../session_actions";
import { ChangePasswordModal } from "./change_password_modal";
import { RecoveryKeyModal } from "./recovery_key_modal";
import { capitalize_words, short_machine_id } from "./security_logic";
import { masked_uuid, savings_percent, use_alive } from "./settings_helpers";
import { ChartIcon, CheckCircleIcon, DeviceIcon, KeyIcon, LockIcon, UserIcon, WarningIcon } from "./settings_icons";
import { CopyButton, InfoRow, SettingsCard } from "./settings_widgets";
import { VisibleName } from "../../common/visible_name";

export const RK_VERIFIED_KEY = "vaultmere_rk_verified_at";

export type EncryptionModal = "None" | "ExportRecoveryKey" | "RotateRecoveryKey" | "ChangePassword";

function EncryptionRow(props: { label: string; value: string }) {
  return (
    <InfoRow label={props.label}>
      {props.value}
      <span class="text-success">
        <CheckIcon />
      </span>
    </InfoRow>
  );
}

// The stored time of the last verified export, when it reads as a date-time.
export function verified_label(stored: string | undefined): string {
  const at = stored === undefined ? undefined : parse_rfc3339(stored);
  return at ? `Verified ${format_local_date(at)}` : "Exported";
}

export const is_verified = (stored: string | undefined) => stored !== undefined && parse_rfc3339(stored) !== undefined;

export const RK_NOT_VERIFIED =
  "Recovery key not verified. Until you type it back, you cannot be sure the key you saved will unlock your backup.";

export function EncryptionSection() {
  const alive = use_alive();
  const [rk_exists, set_rk_exists] = createSignal(false);
  const [rk_checking, set_rk_checking] = createSignal(true);
  // The check failed: a key may exist, so showing one warns as if it did.
  const [rk_failed, set_rk_failed] = createSignal(false);
  const [rk_verified_at, set_rk_verified_at] = createSignal(read_local_storage(RK_VERIFIED_KEY));
  const [modal, set_modal] = createSignal<EncryptionModal>("None");
  const [bio_available, set_bio_available] = createSignal(false);
  const [bio_enabled, set_bio_enabled] = createSignal(false);
  const [bio_checking, set_bio_checking] = createSignal(true);
  const [bio_changing, set_bio_changing] = createSignal(false);
  const [bio_error, set_bio_error] = createSignal<string>();

  void (async () => {
    const r = await has_recovery_key();
    if (!alive()) return;
    set_rk_exists(r.ok && r.value);
    set_rk_failed(!r.ok);
    set_rk_checking(false);
  })();

  void (async () => {
    const a = await is_biometric_available();
    if (!alive()) return;
    const available = a.ok && a.value.is_available;
    set_bio_available(available);
    if (available) {
      const e = await is_biometric_enabled();
      if (!alive()) return;
      set_bio_enabled(e.ok && e.value);
    }
    set_bio_checking(false);
  })();

  const toggle_biometric = async () => {
    const enable = !bio_enabled();
    set_bio_changing(true);
    set_bio_error(undefined);
    const r = enable ? await enable_biometric_unlock() : await disable_biometric_unlock();
    if (!alive()) return;
    if (r.ok) set_bio_enabled(enable);
    else set_bio_error(`${enable ? "Failed to enable" : "Failed to disable"}: ${r.error.toString()}`);
    set_bio_changing(false);
  };

  // A new key makes the saved one useless: what was verified no longer counts, whatever
  // becomes of the dialog, until the new key is typed back.
  const new_key = () => {
    remove_local_storage(RK_VERIFIED_KEY);
    set_rk_verified_at(undefined);
  };
  // However the dialog closed: a key typed back is verified; otherwise the service says
  // whether a key exists now (one may have been made and never typed back).
  const close_generated = (verified: boolean) => {
    set_modal("None");
    if (verified) {
      const now = new Date().toISOString();
      write_local_storage(RK_VERIFIED_KEY, now);
      set_rk_verified_at(now);
      set_rk_exists(true);
      return;
    }
    void (async () => {
      const r = await has_recovery_key();
      if (!alive() || !r.ok) return;
      set_rk_exists(r.value);
      set_rk_failed(false);
    })();
  };

  return (
    <SettingsCard
      title="End-to-End Encryption"
      subtitle="Your data is encrypted before it leaves this device. The server never sees your plaintext."
      icon={<LockIcon />}
      testid="encryption-section"
    >
      <div class="info-rows">
        <EncryptionRow label="Algorithm" value="AES-256-GCM" />
        <EncryptionRow label="Key Derivation" value="Argon2id" />
        <EncryptionRow label="Key Storage" value="Local Device Only" />
        <EncryptionRow label="Key Status" value="Active" />
        <InfoRow label="Recovery Key" testid="recovery-key-row">
          <Switch>
            <Match when={rk_checking()}>
              <span class="muted">Checking...</span>
            </Match>
            <Match when={!rk_exists()}>
              <span class="text-warning with-icon">
                <WarningIcon />
                Not exported
              </span>
            </Match>
            <Match when={rk_exists() && is_verified(rk_verified_at())}>
              {verified_label(rk_verified_at())}
              <span class="text-success">
                <CheckCircleIcon />
              </span>
            </Match>
            <Match when={rk_exists()}>
              <span class="text-warning with-icon">
                <WarningIcon />
                Exported, not verified
              </span>
            </Match>
          </Switch>
        </InfoRow>
        <Show when={bio_checking() || bio_available()}>
          <InfoRow label="Biometric Unlock" testid="biometric-row">
            <Switch>
              <Match when={bio_checking()}>
                <span class="muted">Checking...</span>
              </Match>
              <Match when={bio_enabled()}>
                Enabled
                <span class="text-success">
                  <CheckCircleIcon />
                </span>
              </Match>
              <Match when={!bio_enabled()}>Available</Match>
            </Switch>
          </InfoRow>
        </Show>
      </div>

      <div class="actions-block">
        <h3 class="actions-title">Actions</h3>
        <div class="button-row">
          <button
            type="button"
            class="btn"
            classList={{ "btn-primary": !rk_checking() && !rk_exists(), "btn-secondary": rk_checking() || rk_exists() }}
            onClick={() => set_modal("ExportRecoveryKey")}
          >
            <KeyIcon />
            {rk_exists() ? "Show Recovery Key" : "Save Recovery Key"}
          </button>
          <Show when={rk_exists()}>
            <button type="button" class="btn btn-secondary" onClick={() => set_modal("RotateRecoveryKey")}>
              Rotate Recovery Key
            </button>
          </Show>
          <button type="button" class="btn btn-secondary" onClick={() => set_modal("ChangePassword")}>
            Change Password
          </button>
          <Show when={bio_available() && !bio_checking()}>
            <button
              type="button"
              class="btn"
              classList={{ "btn-danger-outline": bio_enabled(), "btn-secondary": !bio_enabled() }}
              disabled={bio_changing()}
              onClick={() => void toggle_biometric()}
            >
              <FingerprintIcon />
              {bio_enabled()
                ? bio_changing()
                  ? "Disabling..."
                  : "Disable Biometric Unlock"
                : bio_changing()
                  ? "Enabling..."
                  : "Enable Biometric Unlock"}
            </button>
          </Show>
        </div>
        <Show when={bio_error()}>
          <div class="alert alert-error with-icon" role="alert">
            <WarningIcon />
            <span>{bio_error()}</span>
          </div>
        </Show>
      </div>

      <Show when={!rk_checking() && !rk_exists()}>
        <div class="alert alert-warning with-icon">
          <WarningIcon />
          <span>Recovery key not saved. If you forget your password and lose this device, your backup cannot be unlocked.</span>
        </div>
      </Show>
      <Show when={!rk_checking() && rk_exists() && !is_verified(rk_verified_at())}>
        <div class="alert alert-warning with-icon" data-testid="recovery-key-not-verified">
          <WarningIcon />
          <span>{RK_NOT_VERIFIED}</span>
        </div>
      </Show>

      <Switch>
        <Match when={modal() === "ExportRecoveryKey"}>
          <RecoveryKeyModal is_rotation={false} replaces_key={rk_exists() || rk_failed()} on_new_key={new_key} on_close={close_generated} />
        </Match>
        <Match when={modal() === "RotateRecoveryKey"}>
          <RecoveryKeyModal is_rotation={true} on_new_key={new_key} on_close={close_generated} />
        </Match>
        <Match when={modal() === "ChangePassword"}>
          <ChangePasswordModal on_close={() => set_modal("None")} />
        </Match>
      </Switch>
    </SettingsCard>
  );
}

export function BackupSecurityStats() {
  const alive = use_alive();
  const [stats, set_stats] = createSignal<GetDashboardStatsResponse>();
  void (async () => {
    const r = await get_dashboard_stats();
    if (alive() && r.ok) set_stats(r.value);
  })();
  return (
    <SettingsCard title="Backup Security" subtitle="What your encrypted backups hold" icon={<ChartIcon />} testid="backup-security">
      <Show
        when={stats()}
        fallback={
          <div class="info-rows pulse" aria-busy="true">
            {[0, 1, 2, 3].map(() => (
              <div class="info-row">
                <span class="bar long" />
                <span class="bar short" />
              </div>
            ))}
          </div>
        }
      >
        {(s) => (
          <div class="info-rows">
            <InfoRow label="Encrypted files">{format_int(s().total_files_protected)}</InfoRow>
            <InfoRow label="Original data">{format_bytes(s().total_original_bytes)}</InfoRow>
            <InfoRow label="Storage used">{format_bytes(s().total_uploaded_bytes)}</InfoRow>
            <InfoRow label="Dedup savings">{savings_percent(s().total_original_bytes, s().total_uploaded_bytes)}</InfoRow>
          </div>
        )}
      </Show>
    </SettingsCard>
  );
}

export function DeviceSecuritySection() {
  const app = use_app();
  const s = () => app.session();
  return (
    <SettingsCard title="This Device" subtitle="The computer you are using now" icon={<DeviceIcon />} testid="device-security">
      <div class="info-rows">
        <InfoRow label="Platform">{capitalize_words(s().platform)}</InfoRow>
        <InfoRow label="Display name">
          <VisibleName name={s().device_name ?? "—"} />
        </InfoRow>
        <InfoRow label="Device ID">
          <span class="mono" title={s().machine_id}>
            {short_machine_id(s().machine_id)}
          </span>
        </InfoRow>
        <InfoRow label="Registered">
          <span classList={{ "text-success": s().device_registered, "text-warning": !s().device_registered }}>
            {s().device_registered ? "Yes" : "No"}
          </span>
        </InfoRow>
      </div>
    </SettingsCard>
  );
}

export function AccountSection() {
  const app = use_app();
  const s = () => app.session();
  const [leaving, set_leaving] = createSignal(false);
  return (
    <SettingsCard title="Account" subtitle="Who is signed in on this computer" icon={<UserIcon />} testid="account-section">
      <div class="info-rows">
        <InfoRow label="Name">
          <VisibleName name={s().name || "—"} />
        </InfoRow>
        <InfoRow label="Email">{s().email || "—"}</InfoRow>
        <InfoRow label="User ID">
          <Show when={s().user_id} fallback="—">
            {(id) => (
              <>
                <span class="mono">{masked_uuid(id())}</span>
                <CopyButton text={id()} label="Copy full user ID" />
              </>
            )}
          </Show>
        </InfoRow>
      </div>
      <div class="button-row">
        <button type="button" class="btn btn-secondary" onClick={() => lock_session(app)}>
          <LockIcon />
          Lock
        </button>
        <button
          type="button"
          class="btn btn-danger-outline"
          disabled={leaving()}
          onClick={() => {
            set_leaving(true);
            void sign_out_session(app);
          }}
        >
          Sign Out
        </button>
      </div>
    </SettingsCard>
  );
}
