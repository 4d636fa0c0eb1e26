// Small helpers the walks share: waiting for texts, typing into labelled fields, checking the
// calls the page made.
import assert from "node:assert/strict";

export function steps(walk, page) {
  const see = (text, opts = {}) => page.getByText(text, { exact: true, ...opts }).first().waitFor({ state: "visible", timeout: 5000 });
  const gone = (text) => page.getByText(text, { exact: true }).first().waitFor({ state: "hidden", timeout: 5000 });
  const fill = (label, value) => page.getByLabel(label, { exact: true }).fill(value);
  const fill_id = (id, value) => page.locator(`#${id}`).fill(value);
  const click = (name) => page.getByRole("button", { name, exact: true }).click();
  const calls = (cmd) => walk.calls.filter((c) => c.cmd === cmd);
  const last_call = (cmd) => {
    const all = calls(cmd);
    assert.ok(all.length > 0, `no ${cmd} call`);
    return all[all.length - 1];
  };
  // Lets replies that are in flight arrive.
  const settle = () => page.waitForTimeout(150);
  return { see, gone, fill, fill_id, click, calls, last_call, settle, assert };
}

// Tab and Shift+Tab, more times than the dialog has controls: focus never leaves it for the
// page behind (the Lock button there took an Enter once).
export async function keyboard_stays_in_dialog(page, testid) {
  for (const key of ["Tab", "Shift+Tab"])
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press(key);
      const where = await page.evaluate(
        (id) => {
          const a = document.activeElement;
          return a?.closest(`[data-testid="${id}"]`) ? "inside" : a === document.body || a === null ? "nowhere" : a.outerHTML.slice(0, 80);
        },
        testid,
      );
      if (where !== "inside") throw new Error(`${key} ${i + 1} left the dialog for ${where}`);
    }
}
