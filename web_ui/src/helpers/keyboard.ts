// What the keyboard and the pointer last did, for the dialogs: which keys are held down (a
// held key sends a keydown for every auto-repeat, and the window's engine does not always
// mark them as repeats), and the control last pressed with the pointer (a click does not
// focus a button in every engine, yet that button opened the dialog and takes the focus back
// when it closes).

const held = new Set<string>();
const stale_presses = new WeakSet<KeyboardEvent>();
let pressed: HTMLElement | undefined;
let installed = false;

const key_of = (e: KeyboardEvent) => (e.code && e.code !== "Unidentified" ? e.code : e.key);

const CONTROL = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

export function track_input(): void {
  if (installed || typeof window === "undefined") return;
  installed = true;
  // Capture on the window: before any element, the dialog's own guard included, sees the key.
  window.addEventListener(
    "keydown",
    (e) => {
      const key = key_of(e);
      if (e.repeat || held.has(key)) stale_presses.add(e);
      held.add(key);
    },
    true,
  );
  window.addEventListener("keyup", (e) => held.delete(key_of(e)), true);
  // A key let go while the window had no focus sends no keyup here.
  window.addEventListener("blur", () => held.clear());
  window.addEventListener(
    "pointerdown",
    (e) => {
      const target = e.target instanceof Element ? e.target.closest<HTMLElement>(CONTROL) : null;
      if (target) pressed = target;
    },
    true,
  );
}

// A keydown that is not a fresh press: an auto-repeat, or a key held since before.
export function is_held_press(e: KeyboardEvent): boolean {
  return e.repeat || stale_presses.has(e);
}

const ACTIVATING = new Set(["Enter", "NumpadEnter", " ", "Space", "Spacebar"]);

// Enter or Space held down (or held since before) acts on nothing: only a fresh press
// confirms. True when the key was refused.
export function refuse_held_press(e: KeyboardEvent): boolean {
  if (!ACTIVATING.has(e.key) || !is_held_press(e)) return false;
  e.preventDefault();
  e.stopPropagation();
  return true;
}

// The control that has the focus, or else the one last pressed with the pointer.
export function acting_control(): HTMLElement | undefined {
  const active = document.activeElement;
  if (active instanceof HTMLElement && active !== document.body) return active;
  return pressed?.isConnected ? pressed : undefined;
}
