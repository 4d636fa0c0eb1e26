// A file the page saved through the window's Save dialog that was not written (a folder that
// takes no file, a full disk) is said so in the window, whatever started the download. A
// dialog that tells of its own file (the recovery key's) claims it while it is open.
import { Show, createEffect, createSignal, on, onCleanup } from "solid-js";
import { refocus_after_download } from "../../helpers/local_storage";
import { use_app } from "../../state/context";

const claimed = new Set<string>();

// While the calling component lives, a failed save of `file_name` is its own to tell.
export function claim_download(file_name: string): void {
  claimed.add(file_name);
  onCleanup(() => claimed.delete(file_name));
}

export function SaveFailedNotice() {
  const app = use_app();
  const [failed, set_failed] = createSignal<{ file_name: string; error: string }>();
  createEffect(
    on(
      app.last_download,
      (o) => {
        if (!o) return;
        refocus_after_download();
        if (o.saved || claimed.has(o.file_name)) set_failed(undefined);
        else if (o.error) set_failed({ file_name: o.file_name, error: o.error });
      },
      { defer: true },
    ),
  );
  return (
    <Show when={failed()}>
      {(f) => (
        <div class="alert alert-error save-notice" role="alert" data-testid="save-failed">
          <span>{`"${f().file_name}" was not saved: ${f().error}.`}</span>
          <button type="button" class="banner-dismiss" aria-label="Dismiss" onClick={() => set_failed(undefined)}>
            ✕
          </button>
        </div>
      )}
    </Show>
  );
}
