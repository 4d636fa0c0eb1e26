// Hostile names as the page draws them: the component, and the file browser that shows them
// with tokens while every command it sends carries the name as it came.
import { fireEvent, render, screen, within } from "@solidjs/testing-library";
import { createSignal } from "solid-js";
import { describe, expect, test } from "vitest";
import { VisibleName } from "../src/components/common/visible_name";
import { FilesView } from "../src/components/main_layout/file_browser/files_view";
import { Phase } from "../src/state/app_state";
import { AppProvider, create_app_state } from "../src/state/context";
import { MACHINE, USER, config, file, page, uid } from "./main_fixtures";
import { flush, install_native } from "./native_double";

// U+200D is left out: the emoji name keeps its joiners.
const HIDDEN = /[\u0000-\u001F\u007F-\u009F\u00AD\u061C\u200B\u200C\u200E\u200F\u2028-\u202E\u2060-\u2069\uFEFF]/u;
const text_nodes = (root: Node) => {
  const out: string[] = [];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) out.push((n as Text).data);
  return out;
};

describe("VisibleName", () => {
  test("an isolated left-to-right run whose hidden characters are marked tokens", () => {
    const { container } = render(() => <VisibleName class="strong" name={"invoice\u202Efdp.desktop\t"} />);
    const bdi = container.querySelector("bdi")!;
    expect(bdi.getAttribute("dir")).toBe("ltr");
    expect(bdi.className).toBe("visible-name strong");
    expect(bdi.textContent).toBe("invoice⟨U+202E⟩fdp.desktop⟨U+0009⟩");
    const tokens = [...bdi.querySelectorAll(".hidden-char")];
    expect(tokens.map((t) => [t.textContent, t.getAttribute("data-code"), t.getAttribute("title")])).toEqual([
      ["⟨U+202E⟩", "U+202E", "U+202E"],
      ["⟨U+0009⟩", "U+0009", "U+0009"],
    ]);
    expect(text_nodes(bdi).filter((t) => HIDDEN.test(t))).toEqual([]);
  });

  test("follows a changed name", () => {
    const [name, set_name] = createSignal("a\u200Bb");
    const { container } = render(() => <VisibleName name={name()} />);
    expect(container.textContent).toBe("a⟨U+200B⟩b");
    set_name("plain");
    expect(container.textContent).toBe("plain");
    expect(container.querySelectorAll(".hidden-char")).toHaveLength(0);
  });
});

describe("the file browser with hostile names", () => {
  const SOURCE = "/home/alex/Folder1";
  const NAMES = [
    "invoice\u202Efdp.desktop",
    "a\u200Bb.txt",
    "tab\there\nline.txt",
    "c1\u0085.png",
    "\u{1F468}\u200D\u{1F469}\u200D\u{1F467} ok.jpg",
  ];
  const files = NAMES.map((n, i) => file(i, `${SOURCE}/${n}`));

  function mount() {
    const native = install_native({
      list_all_backup_configs: () => [config(1, { display_name: "Docs\u202Eexe" })],
      list_backed_up_files: () => page(files, false, null, files.length),
      list_bin_versions: () => ({ files: [] }),
      list_remote_storages: () => ({ list: [] }),
      start_restore_command: () => null,
    });
    const app = create_app_state({ session: { user_id: USER, machine_id: MACHINE }, phase: Phase.main("Files") });
    app.set_pending_config_id(uid(1, "c0000000"));
    app.set_unlocked(true);
    render(() => (
      <AppProvider state={app}>
        <FilesView />
      </AppProvider>
    ));
    return native;
  }

  test("draws tokens in rows, titles and the breadcrumb, and restores the path as it came", async () => {
    const native = mount();
    await flush(10);
    const table = screen.getByTestId("file-table");
    const rows = within(table).getAllByTestId("file-row");
    expect(rows.map((r) => r.querySelector(".visible-name")!.textContent).sort()).toEqual(
      [
        "invoice⟨U+202E⟩fdp.desktop",
        "a⟨U+200B⟩b.txt",
        "tab⟨U+0009⟩here⟨U+000A⟩line.txt",
        "c1⟨U+0085⟩.png",
        "\u{1F468}\u200D\u{1F469}\u200D\u{1F467} ok.jpg",
      ].sort(),
    );
    const titles = [...table.querySelectorAll("[title]")].map((e) => e.getAttribute("title")!);
    expect(titles).toContain(`${SOURCE}/invoice⟨U+202E⟩fdp.desktop`);
    expect(titles.filter((t) => HIDDEN.test(t))).toEqual([]);
    expect(text_nodes(document.body).filter((t) => HIDDEN.test(t))).toEqual([]);
    expect(document.querySelector(".breadcrumb")!.textContent).toContain("Docs⟨U+202E⟩exe");

    const invoice = rows.find((r) => r.textContent!.includes("invoice"))!;
    fireEvent.click(invoice);
    fireEvent.click(screen.getAllByTestId("version-restore-button")[0]);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Review & Restore" }));
    fireEvent.submit(screen.getByRole("button", { name: "Confirm & Restore" }).closest("form")!);
    await flush();
    const request = native.called("start_restore_command")[0].request;
    expect(request.file_selections.map((s: { file_path: string }) => s.file_path)).toEqual([`${SOURCE}/invoice\u202Efdp.desktop`]);
  });
});
