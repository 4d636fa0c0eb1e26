// What an add-storage screen keeps across its storage kinds: the kind chosen, the error, the
// save under way and the last connection test. The set-up wizard and the storage settings
// each hold one; the forms of the kinds read and write it.
import { For, Show, createSignal } from "solid-js";
import type { IpcResult } from "../../bridge/ipc";
import type { CreateRemoteStorageResponse } from "../../records/storage";
import { TEST_FALSE_TEXT, map_storage_error } from "./storage_errors";

export type ProviderKey = "s3" | "gdrive" | "onedrive" | "sftp" | "local";

export const PROVIDERS: readonly { key: ProviderKey; label: string }[] = [
  { key: "s3", label: "Amazon S3" },
  { key: "gdrive", label: "Google Drive" },
  { key: "onedrive", label: "OneDrive" },
  { key: "sftp", label: "SFTP Server" },
  { key: "local", label: "External Folder" },
];

// The wizard's step and the settings' add panel word and lay out their forms each in its own
// way; a form asks its screen's place where they differ.
export type StoragePlace = "wizard" | "settings";

type TestOutcome = { passed: true } | { passed: false; message: string };
// `lines` is kept in settings only: there a passed test lists the lines of the kind it tested.
type TestResult = { passed: true; lines?: readonly string[] } | { passed: false; message: string };

// A test reply of false did not pass; a failure is shown through the storage error table.
export function test_outcome(r: IpcResult<boolean>): TestOutcome {
  if (!r.ok) return { passed: false, message: map_storage_error(r.error.toString()) };
  return r.value ? { passed: true } : { passed: false, message: TEST_FALSE_TEXT };
}

export type StorageScreen = ReturnType<typeof create_storage_screen>;

export function create_storage_screen(
  place: StoragePlace,
  opts: {
    // False once the screen is gone: what comes back later changes nothing.
    alive?: () => boolean;
    saved: (kind: ProviderKey, r: CreateRemoteStorageResponse) => Promise<void> | void;
  },
) {
  const alive = opts.alive ?? (() => true);
  const wizard = place === "wizard";
  const [error, set_error] = createSignal<string>();
  const [busy, set_busy] = createSignal(false);
  const [testing, set_testing] = createSignal(false);
  const [test_result, set_test_result] = createSignal<TestResult>();

  // A test or a save starts from a clean slate: an outcome left from before would stand
  // beside the new one (an old failure next to a pass, or the same failure twice).
  const save = async (kind: ProviderKey, send: () => Promise<IpcResult<CreateRemoteStorageResponse>>, on_fail?: () => void) => {
    set_busy(true);
    set_error(undefined);
    set_test_result(undefined);
    const r = await send();
    if (!alive()) return;
    if (r.ok) {
      await opts.saved(kind, r.value);
      // The wizard has moved on to its next step.
      if (!wizard && alive()) set_busy(false);
      return;
    }
    set_error(r.error.toString());
    set_busy(false);
    on_fail?.();
  };

  const run_test = async (lines: readonly string[], send: () => Promise<IpcResult<boolean>>) => {
    set_testing(true);
    set_test_result(undefined);
    set_error(undefined);
    const r = await send();
    if (!alive()) return;
    const outcome = test_outcome(r);
    set_test_result(outcome.passed && !wizard ? { passed: true, lines } : outcome);
    set_testing(false);
  };

  // Another kind chosen: what the last one's test or save left goes.
  const clear = () => {
    set_error(undefined);
    set_test_result(undefined);
  };

  return {
    place,
    wizard,
    alive,
    // What a field of a storage form takes from its screen: its id ("s3-bucket" in the
    // wizard, "settings-s3-bucket" in settings), a name beyond its label in the wizard only,
    // and in settings no offer of what the browser remembers.
    field: (kind: ProviderKey, suffix: string, aria: string, wizard_suffix = suffix) => ({
      id: wizard ? `${kind}-${wizard_suffix}` : `settings-${kind}-${suffix}`,
      aria_label: wizard ? aria : undefined,
      autocomplete: wizard ? undefined : "off",
    }),
    error,
    set_error,
    busy,
    set_busy,
    testing,
    test_result,
    save,
    run_test,
    clear,
  };
}

// The row of the five storage kinds.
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

// The Test Connection button and, below it, the lines of a passed test or the failure.
export function TestConnection(props: { screen: StorageScreen; lines: readonly string[]; send: () => Promise<IpcResult<boolean>> }) {
  const screen = props.screen;
  return (
    <>
      <div>
        <button
          type="button"
          class="btn btn-secondary"
          disabled={screen.testing()}
          onClick={() => void screen.run_test(props.lines, props.send)}
        >
          {screen.testing() ? "Testing..." : "Test Connection"}
        </button>
      </div>
      <Show when={screen.test_result()}>
        {(r) => {
          const t = r();
          if (!t.passed) {
            return (
              <div class="test-result failed" role="status">
                <p>{t.message}</p>
              </div>
            );
          }
          return t.lines ? (
            <ul class="test-result passed" role="status">
              <For each={t.lines}>{(line) => <li>{line}</li>}</For>
            </ul>
          ) : (
            <div class="test-result passed" role="status">
              <For each={props.lines}>{(line) => <p>{line}</p>}</For>
            </div>
          );
        }}
      </Show>
    </>
  );
}

// How each screen words its save, the SFTP form's included: the wizard goes on to its next
// step, settings adds to its list.
const SAVE_WORDS = {
  wizard: { submit_label: "Continue", loading_label: "Saving...", id_prefix: "sftp" },
  settings: { submit_label: "Add Storage", loading_label: "Adding...", id_prefix: "settings-sftp" },
} as const;

export const sftp_form_words = (screen: StorageScreen) => SAVE_WORDS[screen.place];

// The form's submit button, worded by the screen unless the form words it itself.
export function SaveButton(props: { screen: StorageScreen; idle?: string; busy?: string }) {
  const idle = () => props.idle ?? SAVE_WORDS[props.screen.place].submit_label;
  const busy = () => props.busy ?? SAVE_WORDS[props.screen.place].loading_label;
  return (
    <button type="submit" class="btn btn-primary btn-block" disabled={props.screen.busy()}>
      {props.screen.busy() ? busy() : idle()}
    </button>
  );
}
