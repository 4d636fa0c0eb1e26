// The one dialog frame every dialog of the page uses: focus in on open and back to the opener
// on close, Esc closing only where closing is allowed. The walks check the same in Chromium,
// with the real top layer.
import { fireEvent, render, screen } from "@solidjs/testing-library";
import { Show, createSignal } from "solid-js";
import { describe, expect, test, vi } from "vitest";
import { Dialog } from "../src/components/common/dialog";

function mount(close_disabled: () => boolean, content: "autofocus" | "plain") {
  const [open, set_open] = createSignal(false);
  const on_close = vi.fn(() => set_open(false));
  render(() => (
    <>
      <button type="button" onClick={() => set_open(true)}>
        Opener
      </button>
      <button type="button">Behind</button>
      <Show when={open()}>
        <Dialog title="A dialog" testid="the-dialog" close_disabled={close_disabled()} on_close={on_close}>
          <input aria-label="First field" />
          <button type="button" autofocus={content === "autofocus"}>
            Default
          </button>
        </Dialog>
      </Show>
    </>
  ));
  const opener = screen.getByRole("button", { name: "Opener" });
  opener.focus();
  fireEvent.click(opener);
  return { opener, on_close, dialog: () => screen.queryByTestId("the-dialog") as HTMLDialogElement | null };
}

const esc = (d: HTMLDialogElement) => fireEvent(d, new Event("cancel", { cancelable: true }));

describe("the dialog frame", () => {
  test.each([
    { content: "plain" as const, focused: "First field" },
    { content: "autofocus" as const, focused: "Default" },
  ])("opens modal with focus on the $focused control, Esc closes it and focus goes back to the opener", ({ content, focused }) => {
    const { opener, on_close, dialog } = mount(() => false, content);
    expect(dialog()!.open).toBe(true);
    expect((document.activeElement as HTMLElement).getAttribute("aria-label") ?? document.activeElement!.textContent?.trim()).toBe(focused);
    esc(dialog()!);
    expect(on_close).toHaveBeenCalledTimes(1);
    expect(dialog()).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  test("while closing is held, neither Esc nor a forced close removes it and × is disabled; then a forced close closes it", () => {
    const [held, set_held] = createSignal(true);
    const { on_close, dialog } = mount(held, "plain");
    const d = dialog()!;
    expect(esc(d)).toBe(false);
    expect(on_close).not.toHaveBeenCalled();
    // The platform closing it anyway (a repeated Esc): it is shown again.
    d.close();
    expect(d.open).toBe(true);
    expect((screen.getByRole("button", { name: "Close" }) as HTMLButtonElement).disabled).toBe(true);
    // Once closing is allowed, the platform's own close goes as × does.
    set_held(false);
    d.close();
    expect(on_close).toHaveBeenCalledTimes(1);
    expect(dialog()).toBeNull();
  });
});

describe("the keyboard in a dialog", () => {
  // A dialog of two steps: a choice, then a confirmation whose Cancel takes the focus.
  function mount_steps() {
    const [open, set_open] = createSignal(false);
    const [step, set_step] = createSignal<"choose" | "confirm">("choose");
    const confirmed = vi.fn();
    const on_close = vi.fn(() => set_open(false));
    render(() => (
      <>
        <button type="button" onClick={() => set_open(true)}>
          Opener
        </button>
        <Show when={open()}>
          <Dialog title="Steps" testid="steps" on_close={on_close}>
            <Show
              when={step() === "confirm"}
              fallback={
                <button type="button" onClick={() => set_step("confirm")}>
                  Next
                </button>
              }
            >
              <button type="button" autofocus onClick={on_close}>
                Cancel
              </button>
              <button type="button" onClick={confirmed} onKeyDown={confirmed}>
                Delete
              </button>
            </Show>
          </Dialog>
        </Show>
      </>
    ));
    const opener = screen.getByRole("button", { name: "Opener" });
    return { opener, open: () => set_open(true), set_step, confirmed, on_close };
  }
  const focused = () => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent?.trim();
  const key = (type: "keydown" | "keyup", init: KeyboardEventInit) =>
    (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent(type, { bubbles: true, cancelable: true, ...init }));

  test("each step puts the focus in it, the destroying one on Cancel; Tab and Shift+Tab go round, by the key's code too", async () => {
    const { open, set_step } = mount_steps();
    open();
    expect(focused()).toBe("Next");
    set_step("confirm");
    await Promise.resolve();
    expect(focused()).toBe("Cancel");
    const order: string[] = [];
    for (let i = 0; i < 3; i++) {
      expect(key("keydown", { key: "Tab", code: "Tab" })).toBe(false);
      order.push(focused()!);
    }
    // GTK's Shift+Tab (ISO_Left_Tab) has no name the page knows.
    for (let i = 0; i < 3; i++) {
      key("keydown", { key: "Unidentified", code: "Tab", shiftKey: true });
      order.push(focused()!);
    }
    expect(order).toEqual(["Delete", "Close", "Cancel", "Close", "Delete", "Cancel"]);
  });

  test.each([
    { what: "a repeat", presses: [{ key: "Enter", code: "Enter", repeat: true }], acts: false },
    { what: "a key held since before the dialog opened", held: true, presses: [{ key: "Enter", code: "Enter" }], acts: false },
    {
      what: "a second keydown without a keyup",
      presses: [
        { key: "Enter", code: "Enter" },
        { key: "Enter", code: "Enter" },
      ],
      acts: true,
    },
    {
      what: "a held Space",
      presses: [
        { key: " ", code: "Space" },
        { key: " ", code: "Space" },
      ],
      acts: true,
    },
    { what: "a fresh press", presses: [{ key: "Enter", code: "Enter" }], acts: true },
  ])("$what on the destroying button: it acts only on a fresh press", async ({ held, presses, acts }) => {
    const { open, set_step, confirmed } = mount_steps();
    if (held) key("keydown", { key: "Enter", code: "Enter" });
    open();
    set_step("confirm");
    await Promise.resolve();
    key("keydown", { key: "Tab", code: "Tab" });
    expect(focused()).toBe("Delete");
    const reached = presses.map((p) => key("keydown", p));
    // Only the first of a run of presses is fresh; the ones after are its repeats.
    expect(reached).toEqual(presses.map((_, i) => acts && i === 0));
    expect(confirmed).toHaveBeenCalledTimes(acts ? 1 : 0);
    key("keyup", { key: "Enter", code: "Enter" });
    key("keyup", { key: " ", code: "Space" });
    expect(key("keydown", { key: "Enter", code: "Enter" })).toBe(true);
    key("keyup", { key: "Enter", code: "Enter" });
  });

  test("a dialog opened by a click that gave no focus gives it back to the control clicked", () => {
    const { opener, open, on_close } = mount_steps();
    (document.activeElement as HTMLElement | null)?.blur();
    fireEvent.pointerDown(opener);
    open();
    expect(focused()).toBe("Next");
    esc(screen.getByTestId("steps") as HTMLDialogElement);
    expect(on_close).toHaveBeenCalled();
    expect(document.activeElement).toBe(opener);
  });
});
