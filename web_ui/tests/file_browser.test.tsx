// The file browser against a scripted native side: opening configurations, paging, the
// folder view's fetching, replies that come too late, the bin, the selection and bulk actions.
import { fireEvent, render, screen, within } from "@solidjs/testing-library";
import { afterEach, describe, expect, test, vi } from "vitest";
import { create_browser, type Browser } from "../src/components/main_layout/file_browser/browser_state";
import { FilesView } from "../src/components/main_layout/file_browser/files_view";
import { Phase, default_restore_progress } from "../src/state/app_state";
import { AppProvider, create_app_state, type AppState } from "../src/state/context";
import { MACHINE, USER, config, deferred, file, page, uid, version } from "./main_fixtures";
import { error, flush, install_native, type Handler } from "./native_double";

afterEach(() => vi.restoreAllMocks());

const C1 = uid(1, "c0000000");
const C2 = uid(2, "c0000000");
const files = (from: number, n: number, dir = "/home/alex/Folder1") =>
  Array.from({ length: n }, (_, i) => file(from + i, `${dir}/f${String(from + i).padStart(4, "0")}.txt`));

function mount_browser(handlers: Record<string, Handler>, init: { pending?: string } = {}) {
  const native = install_native({
    list_all_backup_configs: () => [config(1), config(2, { physical_device_id: null })],
    list_bin_versions: () => ({ files: [] }),
    ...handlers,
  });
  const app = create_app_state({ session: { user_id: USER, machine_id: MACHINE }, phase: Phase.main("Files") });
  app.set_pending_config_id(init.pending);
  app.set_unlocked(true);
  let b!: Browser;
  function Probe() {
    b = create_browser(app);
    return null;
  }
  render(() => (
    <AppProvider state={app}>
      <Probe />
    </AppProvider>
  ));
  return { native, app, browser: () => b };
}
const mount_view = (handlers: Record<string, Handler>, init: { pending?: string } = {}) => {
  const native = install_native({
    list_all_backup_configs: () => [config(1), config(2, { is_active: false })],
    list_bin_versions: () => ({ files: [] }),
    ...handlers,
  });
  const app = create_app_state({ session: { user_id: USER, machine_id: MACHINE }, phase: Phase.main("Files") });
  app.set_pending_config_id(init.pending);
  app.set_unlocked(true);
  render(() => (
    <AppProvider state={app}>
      <FilesView />
    </AppProvider>
  ));
  return { native, app };
};
const text = () => document.body.textContent ?? "";
const ids = (b: Browser) => b.listing.files().map((f) => f.file_id);

describe("opening configurations", () => {
  test.each([
    ["found", C2, true],
    ["not among the configurations", uid(9, "c0000000"), false],
  ])("a pending configuration %s", async (_, pending, opens) => {
    const { native, app, browser } = mount_browser({ list_backed_up_files: () => page([], false, null, 0) }, { pending });
    await flush();
    expect(browser().listing.selected_config()?.config_id).toBe(opens ? pending : undefined);
    expect(app.pending_config_id()).toBe(opens ? undefined : pending);
    expect(native.called("list_backed_up_files")).toEqual(opens ? [{ backup_config_id: pending, limit: 50 }] : []);
  });

  test("the first page leaves the cursor out; an empty cursor is handed back as it came", async () => {
    const { native, browser } = mount_browser({
      list_backed_up_files: (a) => (a.cursor === undefined ? page(files(0, 2), true, [], 5) : page(files(2, 3), false, null, null)),
    });
    await flush();
    await browser().listing.open_config(browser().listing.configs()[0]);
    expect(browser().listing.next_cursor()).toEqual([]);
    await browser().listing.load_more();
    expect(native.called("list_backed_up_files")).toEqual([
      { backup_config_id: C1, limit: 50 },
      { backup_config_id: C1, cursor: [], limit: 50 },
    ]);
    expect(browser().listing.files()).toHaveLength(5);
    expect(browser().listing.total_files()).toBe(5);
    expect(browser().listing.next_cursor()).toBeUndefined();
  });

  test("a reply for a configuration no longer open is dropped", async () => {
    const slow = deferred<unknown>();
    const { browser } = mount_browser({
      list_backed_up_files: (a) => (a.backup_config_id === C1 ? slow.promise : page(files(100, 1, "/b"), false, null, 1)),
    });
    await flush();
    const [one, two] = browser().listing.configs();
    void browser().listing.open_config(one);
    await browser().listing.open_config(two);
    slow.resolve(page(files(0, 3), false, null, 3));
    await flush();
    expect(browser().listing.selected_config()?.config_id).toBe(C2);
    expect(ids(browser())).toEqual([uid(100, "f0000000")]);
    expect(browser().listing.loading()).toBe(false);
  });

  test("listing failures go to the console, the view keeps its state", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const { browser } = mount_browser({
      list_backed_up_files: () => error("internal", "Encryption not unlocked"),
      list_bin_versions: () => error("internal", "down"),
    });
    await flush();
    await browser().listing.open_config(browser().listing.configs()[0]);
    expect(warn.mock.calls.map((c) => c[0])).toEqual(["Failed to load files: Encryption not unlocked", "Failed to load bin files: down"]);
    expect([browser().listing.files(), browser().listing.loading(), browser().listing.has_more()]).toEqual([[], false, false]);
  });
});

describe("paging", () => {
  // A catalogue of `total` files served from the cursor's offset.
  const paged = (total: number, hold?: (limit: number) => Promise<void> | undefined) => (a: Record<string, any>) => {
    const from = a.cursor ? a.cursor[0] * 256 + a.cursor[1] : 0;
    const n = a.limit ?? 100;
    const to = Math.min(from + n, total);
    const reply = page(files(from, to - from), to < total, to < total ? [to >> 8, to & 255] : null, total);
    const wait = hold?.(n);
    return wait ? wait.then(() => reply) : reply;
  };

  test("the folder view fetches the rest 200 at a time and builds no tree until then", async () => {
    const { native, browser } = mount_browser({ list_backed_up_files: paged(1234) });
    await flush();
    await browser().listing.open_config(browser().listing.configs()[0]);
    browser().view.set_mode("Folder");
    expect(browser().listing.auto_fetching()).toBe(true);
    await flush(40);
    expect(browser().listing.auto_fetching()).toBe(false);
    expect(native.called("list_backed_up_files").map((a) => a.limit)).toEqual([50, 200, 200, 200, 200, 200, 200]);
    expect(new Set(ids(browser())).size).toBe(1234);
    expect(browser().listing.files()).toHaveLength(1234);
    // Everything is here: switching again fetches nothing.
    browser().view.set_mode("List");
    browser().view.set_mode("Folder");
    await flush();
    expect(native.called("list_backed_up_files")).toHaveLength(7);
  });

  test("Load More and the folder loop share one guard: no page is asked for or appended twice", async () => {
    const gate = deferred<void>();
    let held = false;
    const { native, browser } = mount_browser({
      list_backed_up_files: paged(300, (limit) => {
        if (limit !== 50 || held || native_calls() === 1) return undefined;
        held = true;
        return gate.promise;
      }),
    });
    const native_calls = () => native.called("list_backed_up_files").length;
    await flush();
    await browser().listing.open_config(browser().listing.configs()[0]);
    const more = browser().listing.load_more();
    browser().view.set_mode("Folder");
    await flush();
    // The loop waits for the page in flight.
    expect(native.called("list_backed_up_files")).toHaveLength(2);
    gate.resolve();
    await more;
    await flush(10);
    const cursors = native.called("list_backed_up_files").map((a) => JSON.stringify(a.cursor));
    expect(new Set(cursors).size).toBe(cursors.length);
    expect(browser().listing.files()).toHaveLength(300);
    expect(new Set(ids(browser())).size).toBe(300);
  });

  test("a failed folder page stops the loop with what came", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    let calls = 0;
    const ok = paged(1000);
    const { browser } = mount_browser({ list_backed_up_files: (a) => (++calls === 3 ? error("internal", "gone") : ok(a)) });
    await flush();
    await browser().listing.open_config(browser().listing.configs()[0]);
    browser().view.set_mode("Folder");
    await flush(20);
    expect([browser().listing.auto_fetching(), browser().listing.files().length]).toEqual([false, 250]);
    expect(warn).toHaveBeenCalledWith("Auto-fetch failed: gone");
  });

  test.each([
    [50, 1234, "Showing 50 of 1234 files"],
    [5, 5, "5 files"],
  ])("footer with %d of %d loaded", async (first, total, shown) => {
    mount_view({ list_backed_up_files: paged(total) }, { pending: C1 });
    await flush(10);
    expect(screen.getByTestId("footer-text").textContent).toBe(shown);
    expect(screen.queryByRole("button", { name: "Load More" }) !== null).toBe(first < total);
  });
});

describe("the bin", () => {
  test("restoring from the bin replaces the list and takes over the reply's paging", async () => {
    const binned = file(7, "/home/alex/Folder1/old.txt", [version(70, { status: "MovedToBin" })]);
    let restored = false;
    const { native, browser } = mount_browser({
      list_backed_up_files: (a) =>
        a.limit === undefined ? page(files(0, 100), true, [9, 9], 400) : page(files(0, 50), true, [0, 50], 399),
      list_bin_versions: () => ({ files: restored ? [] : [binned] }),
      restore_version_from_bin: () => {
        restored = true;
        return null;
      },
    });
    await flush();
    await browser().listing.open_config(browser().listing.configs()[0]);
    expect(browser().listing.bin_files()).toHaveLength(1);
    expect(await browser().listing.unbin_version(browser().listing.bin_files()[0].versions[0])).toBe(true);
    expect(native.called("restore_version_from_bin")).toEqual([{ version_id: uid(70, "e0000000") }]);
    expect(native.called("list_backed_up_files").at(-1)).toEqual({ backup_config_id: C1 });
    expect([
      browser().listing.files().length,
      browser().listing.next_cursor(),
      browser().listing.total_files(),
      browser().listing.bin_files(),
    ]).toEqual([100, [9, 9], 400, []]);
  });

  test("binning a file's only version removes the file; one of three leaves two", async () => {
    const three = file(1, "/home/alex/Folder1/a.txt", [version(10), version(11), version(12)]);
    const one = file(2, "/home/alex/Folder1/b.txt", [version(20)]);
    const { native, browser } = mount_browser({
      list_backed_up_files: () => page([three, one], false, null, 2),
      move_version_to_bin: () => null,
    });
    await flush();
    await browser().listing.open_config(browser().listing.configs()[0]);
    await browser().listing.bin_version(browser().listing.files()[1].versions[0]);
    await browser().listing.bin_version(browser().listing.files()[0].versions[1]);
    expect(
      browser()
        .listing.files()
        .map((f) => f.versions.map((v) => v.version_id)),
    ).toEqual([[uid(10, "e0000000"), uid(12, "e0000000")]]);
    expect(native.called("list_bin_versions")).toHaveLength(3);
  });

  test("a refused move changes nothing", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const { browser } = mount_browser({
      list_backed_up_files: () => page(files(0, 2), false, null, 2),
      move_version_to_bin: () => error("not_found", "File version not found"),
    });
    await flush();
    await browser().listing.open_config(browser().listing.configs()[0]);
    expect(await browser().listing.bin_version(browser().listing.files()[0].versions[0])).toBe(false);
    expect(browser().listing.files()).toHaveLength(2);
  });
});

describe("selection and bulk actions", () => {
  test("the bulk move goes one file at a time in UUID order, warns per failure and clears the selection", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const list = [file(0x30, "/home/alex/Folder1/c.txt"), file(0x10, "/home/alex/Folder1/a.txt"), file(0x20, "/home/alex/Folder1/b.txt")];
    let in_flight = 0;
    let overlapped = false;
    const { native, browser } = mount_browser({
      list_backed_up_files: () => page(list, false, null, 3),
      move_all_versions_to_bin: (a) => {
        overlapped ||= in_flight > 0;
        in_flight++;
        return new Promise((resolve, reject) =>
          setTimeout(() => {
            in_flight--;
            if (a.name_blind_index[0] === 0x20) reject({ code: "internal", message: "Service unavailable" });
            else resolve(null);
          }, 1),
        );
      },
    });
    await flush();
    await browser().listing.open_config(browser().listing.configs()[0]);
    browser().selection.select(
      list.map((f) => f.file_id),
      true,
    );
    await browser().bulk.move_to_bin();
    expect(overlapped).toBe(false);
    expect(native.called("move_all_versions_to_bin")).toEqual(
      [0x10, 0x20, 0x30].map((n) => ({ backup_config_id: C1, name_blind_index: [n, 7] })),
    );
    expect(warn).toHaveBeenCalledWith(`Bulk move to bin failed for ${uid(0x20, "f0000000")}: Service unavailable`);
    expect(ids(browser())).toEqual([uid(0x20, "f0000000")]);
    expect(browser().selection.ids().size).toBe(0);
    expect(browser().bulk.pending()).toBe(false);
  });

  test("a bulk restore takes the loaded files, also those the filter hides, in UUID order", async () => {
    const list = [
      file(2, "/home/alex/Folder1/photo.jpg"),
      file(1, "/home/alex/Folder1/notes.txt"),
      file(3, "/home/alex/Folder1/empty.bin", []),
    ];
    const { browser } = mount_browser({ list_backed_up_files: () => page(list, false, null, 3) });
    await flush();
    await browser().listing.open_config(browser().listing.configs()[0]);
    browser().selection.select([...list.map((f) => f.file_id), uid(99, "f0000000")], true);
    browser().view.set_type_filter("Images");
    browser().bulk.restore();
    expect(browser().restore.request()).toEqual({
      config_id: C1,
      selections: [
        // The newest versions, so each carries its file's recorded modification time.
        {
          version_id: uid(1, "e0000000"),
          file_path: "/home/alex/Folder1/notes.txt",
          size: 100,
          version: 1,
          file_updated_at: { epoch_ms: 1736503200000, text: "2025-01-10T10:00:00Z" },
        },
        {
          version_id: uid(2, "e0000000"),
          file_path: "/home/alex/Folder1/photo.jpg",
          size: 100,
          version: 1,
          file_updated_at: { epoch_ms: 1736503200000, text: "2025-01-10T10:00:00Z" },
        },
      ],
    });
    browser().restore.close(true);
    expect([browser().restore.request(), browser().selection.ids().size]).toEqual([undefined, 0]);
  });

  test("select-all covers the visible files only; entering the bin clears the selection", async () => {
    const list = [file(1, "/home/alex/Folder1/report.pdf"), file(2, "/home/alex/Folder1/song.mp3"), file(3, "/home/alex/Folder1/x.pdf")];
    mount_view({ list_backed_up_files: () => page(list, true, [1], 900) }, { pending: C1 });
    await flush(10);
    fireEvent.click(screen.getAllByTestId("file-checkbox")[1]);
    fireEvent.click(screen.getByRole("button", { name: "Documents" }));
    const all = screen.getByTestId("select-all-checkbox") as HTMLInputElement;
    expect(all.checked).toBe(false);
    fireEvent.click(all);
    expect(screen.getByTestId("bulk-action-bar").textContent).toContain("3 selected (3 of 900 loaded)");
    fireEvent.click(all);
    expect(screen.getByTestId("bulk-action-bar").textContent).toContain("1 selected (3 of 900 loaded)");
    fireEvent.click(screen.getByRole("button", { name: "Bin" }));
    expect(screen.queryByTestId("bulk-action-bar")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "List" }));
    expect(screen.queryByTestId("bulk-action-bar")).toBeNull();
    // Its room stays, empty, so the next tick moves no row.
    expect(screen.getByTestId("bulk-bar-room").classList.contains("kept-room")).toBe(true);
  });
});

describe("the list", () => {
  test("draws only the rows in view", async () => {
    mount_view({ list_backed_up_files: () => page(files(0, 1000), false, null, 1000) }, { pending: C1 });
    await flush(10);
    // jsdom lays nothing out: the body keeps its first height of 600 px.
    const table = screen.getByTestId("file-table");
    expect(table.querySelectorAll('[data-testid="file-row"]')).toHaveLength(37);
    const body = within(table).getByTestId("file-body");
    Object.defineProperty(body, "scrollTop", { value: 3600, configurable: true });
    fireEvent.scroll(body);
    const rows = table.querySelectorAll('[data-testid="file-row"]');
    expect(rows).toHaveLength(37);
    expect(rows[0].textContent).toContain("f0090.txt");
    expect((body.firstElementChild as HTMLElement).style.height).toBe(`${90 * 36}px`);
  });

  test.each([
    ["zzz", 'No files matching "zzz"'],
    ["", "No backed up files found"],
  ])("an empty list with the search %j", async (query, shown) => {
    mount_view({ list_backed_up_files: () => page(query ? files(0, 2) : [], false, null, 2) }, { pending: C1 });
    await flush(10);
    fireEvent.input(screen.getByLabelText("Search files"), { target: { value: query } });
    expect(text()).toContain(shown);
    if (query) {
      fireEvent.click(screen.getAllByRole("button", { name: "Clear search" })[0]);
      expect(screen.getAllByTestId("file-row")).toHaveLength(2);
    }
  });

  // The last of 677 files, with 50 of them shown: the search asks for the other pages and
  // says so while it waits, and never reads "No files matching" for a file that is there.
  test("a search covers every file of the configuration, not the loaded page only", async () => {
    const total = 677;
    const later = deferred<void>();
    mount_view(
      {
        list_backed_up_files: (a) => {
          const from = a.cursor ? a.cursor[0] * 256 + a.cursor[1] : 0;
          const to = Math.min(from + (a.limit ?? 100), total);
          const reply = page(files(from, to - from), to < total, to < total ? [to >> 8, to & 255] : null, total);
          return from === 0 ? reply : later.promise.then(() => reply);
        },
      },
      { pending: C1 },
    );
    await flush(10);
    expect(screen.getByTestId("footer-text").textContent).toBe("Showing 50 of 677 files");
    fireEvent.input(screen.getByLabelText("Search files"), { target: { value: "f0676" } });
    await flush();
    expect(screen.getByTestId("search-progress").textContent).toBe("Searching every file... 50 of 677 loaded");
    expect(text()).not.toContain("No files matching");
    later.resolve();
    await flush(40);
    const rows = screen.getAllByTestId("file-row");
    expect(rows.map((r) => r.textContent?.includes("f0676.txt"))).toEqual([true]);
    expect(screen.queryByTestId("search-progress")).toBeNull();
    expect(screen.getByTestId("footer-text").textContent).toBe("677 files");
  });

  test("a search whose remaining pages cannot be loaded says what it covered", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    mount_view(
      {
        list_backed_up_files: (a) => (a.cursor ? error("internal", "down") : page(files(0, 50), true, [0, 50], 677)),
      },
      { pending: C1 },
    );
    await flush(10);
    fireEvent.input(screen.getByLabelText("Search files"), { target: { value: "f0676" } });
    await flush(10);
    expect(screen.getByTestId("search-progress").textContent).toBe("Searched 50 files so far; the others could not be loaded");
  });

  test("the configuration grid: active ones only, this computer first", async () => {
    install_native({
      list_all_backup_configs: () => [config(3, { physical_device_id: "other" }), config(4, { is_active: false }), config(5)],
    });
    const app = create_app_state({ session: { machine_id: MACHINE } });
    app.set_unlocked(true);
    render(() => (
      <AppProvider state={app}>
        <FilesView />
      </AppProvider>
    ));
    await flush();
    const cards = screen.getAllByTestId("config-choice").map((c) => c.textContent);
    expect(cards).toEqual(["Folder 5This device~/Folder5", "Folder 3~/Folder3"]);
  });

  test.each([
    [{ ...default_restore_progress(), phase: "Completed", total_files: 12 }, "Restore completed — 12 files", true],
    [{ ...default_restore_progress(), phase: "Failed: Auth token expired", total_files: 3 }, "Failed: Auth token expired", true],
    [
      { ...default_restore_progress(), phase: "Downloading", is_running: true, files_completed: 2, total_files: 5 },
      "Restore: Downloading — 2 / 5 files",
      false,
    ],
    [
      { ...default_restore_progress(), phase: "Completed", total_files: 3, files_skipped: 1 },
      "Restore completed — 2 restored, 1 skipped",
      true,
    ],
    [
      { ...default_restore_progress(), phase: "Completed", total_files: 3, files_skipped: 1, files_failed: 1 },
      "Restore completed with errors — 2 restored, 1 skipped, 1 failed",
      true,
    ],
  ])("the restore banner %#", async (progress, shown, dismissable) => {
    const { app } = mount_view({ list_all_backup_configs: () => [] });
    app.set_restore_progress(progress);
    const banner = screen.getByTestId("restore-banner");
    expect(banner.textContent).toContain(shown);
    expect(within(banner).queryByRole("button", { name: "Dismiss" }) !== null).toBe(dismissable);
    if (progress.phase.includes("Auth token expired")) {
      fireEvent.click(within(banner).getByRole("button", { name: "Reconnect Storage" }));
      expect([app.settings_tab(), app.phase()]).toEqual(["infrastructure", Phase.main("Settings")]);
    }
    if (dismissable && !progress.phase.includes("Auth")) {
      fireEvent.click(within(banner).getByRole("button", { name: "Dismiss" }));
      expect(app.restore_progress()).toEqual(default_restore_progress());
    }
  });
});
