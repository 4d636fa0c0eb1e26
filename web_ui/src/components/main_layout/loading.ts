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
