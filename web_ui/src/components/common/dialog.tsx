// Every dialog of the page: the platform's own <dialog>, opened with showModal(), so the page
// behind it is inert (neither Tab nor a click reaches it) and Esc asks to close it. The
// dialog is anchored at the top of the window, so content that grows never moves the
// buttons under a pending click; when it goes, focus returns to the control that opened it.
import { onCleanup, onMount, type JSX } from "solid-js";
import { CrossIcon } from "./icons";

let dialog_ids = 0;

const FOCUSABLE =
  'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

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
  const title_id = `dialog-title-${++dialog_ids}`;
  let dialog!: HTMLDialogElement;
  let leaving = false;
  const opener = document.activeElement instanceof HTMLElement ? document.activeElement : undefined;

  // The first control of the content takes focus, or the one marked autofocus; × only when
  // there is nothing else.
  const focus_first = () => {
    const body = dialog.querySelector<HTMLElement>(".dialog-content");
    const wanted = body?.querySelector<HTMLElement>("[autofocus]") ?? body?.querySelector<HTMLElement>(FOCUSABLE);
    (wanted ?? dialog.querySelector<HTMLElement>(FOCUSABLE))?.focus();
  };

  // The page behind is inert, but past the last control the browser hands focus to the
  // document (or its own chrome): the two ends are joined so Tab goes round the dialog.
  const wrap_tab = (e: KeyboardEvent) => {
    if (e.key !== "Tab") return;
    const all = [...dialog.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.getClientRects().length > 0);
    if (all.length === 0) return;
    const [first, last] = [all[0], all[all.length - 1]];
    const at = document.activeElement;
    if (e.shiftKey && (at === first || !dialog.contains(at))) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && (at === last || !dialog.contains(at))) {
      e.preventDefault();
      first.focus();
    }
  };

  onMount(() => {
    if (!dialog.open) dialog.showModal?.();
    focus_first();
  });
  onCleanup(() => {
    leaving = true;
    if (dialog.open) dialog.close?.();
    if (opener && opener !== document.body && opener.isConnected) opener.focus();
  });

  return (
    <dialog
      ref={dialog}
      class="dialog-frame"
      aria-labelledby={title_id}
      data-testid={props.testid}
      onKeyDown={wrap_tab}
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
          <button
            type="button"
            class="dialog-close"
            aria-label="Close"
            disabled={props.close_disabled}
            onClick={() => props.on_close()}
          >
            <CrossIcon />
          </button>
        </header>
        <div class="dialog-content">
          {props.children}
        </div>
      </div>
    </dialog>
  );
}
