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
