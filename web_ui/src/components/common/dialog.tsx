// Every dialog of the page: the platform's own <dialog>, opened with showModal(), so the page
// behind it is inert (neither Tab nor a click reaches it) and Esc asks to close it. The
// dialog is anchored at the top of the window, so content that grows never moves the
// buttons under a pending click; when it goes, focus returns to the control that opened it.
//
// The keyboard stays inside: Tab and Shift+Tab go round its controls (the page moves the
// focus itself, since the window's engine may hand a Shift+Tab over as an unnamed key), each
// step the content shows puts the focus in it (on the control marked autofocus: Cancel where
// confirming destroys something), and Enter or Space held down, or held since before the
// dialog opened, acts on nothing in it: only a fresh press does.
import { onCleanup, onMount, type JSX } from "solid-js";
import { acting_control, refuse_held_press, track_input } from "../../helpers/keyboard";
import { CrossIcon } from "./icons";

let dialog_ids = 0;

const FOCUSABLE =
  'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// Tab as any engine sends it: by name, or by the key's place when the name is unknown (GTK's
// Shift+Tab, ISO_Left_Tab, reaches the page as key "Unidentified", code "Tab").
export const is_tab = (e: KeyboardEvent) => e.key === "Tab" || e.code === "Tab";

// Drawn and not hidden (an engine without the check, one that lays nothing out, counts all).
const on_screen = (el: HTMLElement) => typeof el.checkVisibility !== "function" || el.checkVisibility({ visibilityProperty: true });

// The stops of Tab inside `root`, in order: enabled controls on screen that take the focus
// from the keyboard, one for each group of radio buttons (its checked one, or its first).
export function tab_stops(root: Element): HTMLElement[] {
  const all = [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.tabIndex >= 0 && on_screen(el));
  const radio = (el: HTMLElement): el is HTMLInputElement => el instanceof HTMLInputElement && el.type === "radio" && el.name !== "";
  return all.filter((el) => {
    if (!radio(el)) return true;
    const group = all.filter((o) => radio(o) && o.name === el.name && o.form === el.form) as HTMLInputElement[];
    return el === (group.find((o) => o.checked) ?? group[0]);
  });
}

export function Dialog(props: {
  title: string;
  testid?: string;
  // The panel's own classes (its width and look).
  class?: string;
  title_class?: string;
  // While set, neither × nor Esc closes the dialog.
  close_disabled?: boolean;
  on_close: () => void;
  // Called for a click on the dimmed window around the panel; such clicks do nothing
  // without it.
  on_backdrop?: () => void;
  children: JSX.Element;
}) {
  track_input();
  const title_id = `dialog-title-${++dialog_ids}`;
  let dialog!: HTMLDialogElement;
  let content!: HTMLDivElement;
  let leaving = false;
  const opener = acting_control();

  // The content's control marked autofocus, or its first; × only when there is nothing else.
  const focus_first = () => {
    const wanted = content.querySelector<HTMLElement>("[autofocus]:not([disabled])") ?? tab_stops(content)[0];
    (wanted ?? tab_stops(dialog)[0])?.focus();
  };
  const focus_lost = () => {
    const at = document.activeElement;
    return !at || at === document.body || at === dialog || !dialog.contains(at);
  };

  const on_key = (e: KeyboardEvent) => {
    if (refuse_held_press(e)) return;
    if (!is_tab(e) || e.altKey || e.ctrlKey || e.metaKey) return;
    e.preventDefault();
    const stops = tab_stops(dialog);
    if (stops.length === 0) return;
    const at = stops.indexOf(document.activeElement as HTMLElement);
    const next = at < 0 ? (e.shiftKey ? stops.length - 1 : 0) : (at + (e.shiftKey ? stops.length - 1 : 1)) % stops.length;
    stops[next].focus();
  };

  // A new step (or a control that went away with the focus on it) leaves the focus on
  // nothing: it goes to the new content.
  const steps = new MutationObserver(() => {
    if (!leaving && focus_lost()) focus_first();
  });

  onMount(() => {
    if (!dialog.open) dialog.showModal?.();
    dialog.addEventListener("keydown", on_key, true);
    steps.observe(content, { childList: true, subtree: true });
    focus_first();
  });
  onCleanup(() => {
    leaving = true;
    steps.disconnect();
    if (dialog.open) dialog.close?.();
    const back = () => {
      if (opener && opener !== document.body && opener.isConnected) opener.focus();
    };
    back();
    // What closing the dialog changes may draw the page again after this.
    queueMicrotask(() => {
      if (document.activeElement === document.body || !document.activeElement) back();
    });
  });

  return (
    <dialog
      ref={dialog}
      class="dialog-frame"
      aria-labelledby={title_id}
      data-testid={props.testid}
      onCancel={(e) => {
        // Esc: the page decides whether the dialog goes, by removing it.
        e.preventDefault();
        if (!props.close_disabled) props.on_close();
      }}
      onClose={() => {
        // Closed by the platform itself (a repeated Esc may force it): shown again while
        // closing is held, else gone as by ×.
        if (leaving) return;
        if (props.close_disabled) dialog.showModal?.();
        else props.on_close();
      }}
      onClick={(e) => {
        if (e.target !== dialog || !props.on_backdrop) return;
        const r = dialog.getBoundingClientRect();
        const inside = e.clientX >= r.left && e.clientX <= r.right && e.clientY >= r.top && e.clientY <= r.bottom;
        if (!inside) props.on_backdrop();
      }}
    >
      <div class={`dialog-box ${props.class ?? ""}`}>
        <header class="dialog-head">
          <h2 id={title_id} class={props.title_class}>
            {props.title}
          </h2>
          <button type="button" class="dialog-close" aria-label="Close" disabled={props.close_disabled} onClick={() => props.on_close()}>
            <CrossIcon />
          </button>
        </header>
        <div class="dialog-content" ref={content}>
          {props.children}
        </div>
      </div>
    </dialog>
  );
}
