// Small helpers the walks share: waiting for texts, typing into labelled fields, checking the
// calls the page made.
import assert from "node:assert/strict";

export function steps(walk, page) {
  const see = (text, opts = {}) =>
    page
      .getByText(text, { exact: true, ...opts })
      .first()
      .waitFor({ state: "visible", timeout: 5000 });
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
  // From the login screen into the main layout: the account's sign-in, then the unlock.
  const sign_in_and_unlock = async (email, password, encryption_password) => {
    await see("Welcome Back");
    await fill("Login Email", email);
    await fill("Login Password", password);
    await click("Log In");
    await see("Unlock Encryption");
    await page.getByTestId("unlock-password-input").fill(encryption_password);
    await page.getByTestId("unlock-submit-button").click();
    await page.getByTestId("main-layout").waitFor();
  };
  return { see, gone, fill, fill_id, click, calls, last_call, settle, sign_in_and_unlock, assert };
}

// Tab and Shift+Tab, more times than the dialog has controls: focus never leaves it for the
// page behind (the Lock button there took an Enter once).
export async function keyboard_stays_in_dialog(page, testid) {
  for (const key of ["Tab", "Shift+Tab"])
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press(key);
      const where = await page.evaluate((id) => {
        const a = document.activeElement;
        return a?.closest(`[data-testid="${id}"]`) ? "inside" : a === document.body || a === null ? "nowhere" : a.outerHTML.slice(0, 80);
      }, testid);
      if (where !== "inside") throw new Error(`${key} ${i + 1} left the dialog for ${where}`);
    }
}

// Holds `key` down for `repeats` auto-repeats (each a keydown marked as a repeat), then lets
// it go.
export async function hold_key(page, key, repeats) {
  await page.keyboard.down(key);
  for (let i = 0; i < repeats; i++) {
    await page.waitForTimeout(30);
    await page.keyboard.down(key);
  }
  await page.keyboard.up(key);
}

// The text of the control that has the focus.
export const focused_text = (page) =>
  page.evaluate(() => {
    const a = document.activeElement;
    return a?.getAttribute("aria-label") ?? (a?.labels?.[0] ?? a)?.textContent?.trim();
  });

// A long name is cut or wrapped, never widening the layout: neither the page nor any of its
// scrolling parts scrolls sideways, and the name's whole text is in a tooltip on screen.
export async function name_fits(page, name, what) {
  const r = await page.evaluate((name) => {
    const doc = document.documentElement;
    const sideways = [...document.querySelectorAll("body *")]
      .filter((e) => /auto|scroll/.test(getComputedStyle(e).overflowX) && e.scrollWidth > e.clientWidth + 1)
      .map((e) => `${e.tagName.toLowerCase()}.${e.className}`);
    if (doc.scrollWidth > doc.clientWidth + 1) sideways.push(`the page (${doc.scrollWidth} px in ${doc.clientWidth})`);
    const tip = [...document.querySelectorAll("[title]")].find(
      (e) => e.getAttribute("title").includes(name) && e.getBoundingClientRect().width > 0,
    );
    const box = tip?.getBoundingClientRect();
    return { sideways, tip: tip !== undefined, right: box ? box.right : 0, width: doc.clientWidth };
  }, name);
  if (r.sideways.length > 0) throw new Error(`${what}: scrolls sideways: ${r.sideways.join(", ")}`);
  if (!r.tip) throw new Error(`${what}: no tooltip holds the whole name`);
  if (r.right > r.width + 1) throw new Error(`${what}: the name reaches ${r.right} px in a ${r.width} px window`);
}
