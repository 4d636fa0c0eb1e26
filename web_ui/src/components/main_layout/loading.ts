// Views load from the native side only while the window is unlocked, and again each time it
// becomes unlocked.
import { createEffect, on } from "solid-js";
import type { AppState } from "../../state/context";

export function when_unlocked(app: AppState, load: () => void): void {
  createEffect(
    on(app.unlocked, (unlocked) => {
      if (unlocked) load();
    }),
  );
}

// What a run changes on the service (totals, latest jobs) loads again when a run ends, too.
// Loads may overlap then; `latest` tells a load whether a newer one has started since, so an
// older reply never lands over a newer one.
export function when_unlocked_and_after_runs(app: AppState, load: (latest: () => boolean) => void): void {
  let started = 0;
  createEffect(
    on([app.unlocked, app.runs_ended], ([unlocked]) => {
      if (!unlocked) return;
      const mine = ++started;
      load(() => mine === started);
    }),
  );
}
