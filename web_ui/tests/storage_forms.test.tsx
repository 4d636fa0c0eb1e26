// The storage forms that the set-up wizard and the storage settings share: each screen keeps
// its own words and layout where the two differ.
import { fireEvent, render, screen } from "@solidjs/testing-library";
import { describe, expect, test } from "vitest";
import { StorageSection } from "../src/components/main_layout/settings_view/storage_section";
import { RemoteStorageConfig } from "../src/components/storage/remote_storage_config";
import { AppProvider, create_app_state } from "../src/state/context";
import { error, flush, install_native } from "./native_double";

const press = (name: string) => fireEvent.click(screen.getByRole("button", { name }));
const has_button = (name: string) => screen.queryByRole("button", { name }) !== null;
const texts = (selector: string) => [...document.querySelectorAll(selector)].map((e) => e.textContent);

const SCREENS = [
  {
    name: "the set-up wizard",
    open: async () => {
      render(() => (
        <AppProvider state={create_app_state({})}>
          <RemoteStorageConfig />
        </AppProvider>
      ));
    },
    secret_toggle: true,
    passed: { tag: "DIV", line: "P" },
    save: "Continue",
    folder_notes: 2,
    folder_warning: 0,
    browse_error: "no folder picker",
  },
  {
    name: "the storage settings",
    open: async () => {
      render(() => (
        <AppProvider state={create_app_state({})}>
          <StorageSection />
        </AppProvider>
      ));
      await flush();
      press("+ Add Storage");
    },
    secret_toggle: false,
    passed: { tag: "UL", line: "LI" },
    save: "Add Storage",
    folder_notes: 0,
    folder_warning: 1,
    browse_error: undefined,
  },
];

describe("the storage forms on each screen", () => {
  test.each(SCREENS)("$name", async (s) => {
    install_native({
      list_remote_storages: () => ({ list: [] }),
      test_s3_connection: () => true,
      pick_directory: () => error("internal", "no folder picker"),
    });
    await s.open();

    expect(has_button("Show secret key")).toBe(s.secret_toggle);
    expect(has_button(s.save)).toBe(true);
    press("Test Connection");
    await flush();
    const passed = document.querySelector(".test-result.passed")!;
    expect(passed.tagName).toBe(s.passed.tag);
    expect([...passed.children].map((c) => c.tagName)).toEqual([s.passed.line, s.passed.line, s.passed.line]);
    expect(passed.textContent).toContain("✓ Bucket reachable");

    press("External Folder");
    expect(texts(".provider-form .note")).toHaveLength(s.folder_notes);
    expect(texts(".provider-form .alert-warning")).toHaveLength(s.folder_warning);
    press("Browse");
    await flush();
    expect(screen.queryByRole("alert")?.textContent).toBe(s.browse_error);
  });
});
