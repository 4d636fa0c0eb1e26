// The page's few preferences in the web view's local storage. Every failure reads as absent
// and every failed write is ignored.
import { acting_control } from "./keyboard";

export function read_local_storage(key: string): string | undefined {
  try {
    const v = window.localStorage.getItem(key);
    return v === null ? undefined : v;
  } catch {
    return undefined;
  }
}

export function write_local_storage(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // ignored
  }
}

export function remove_local_storage(key: string): void {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // ignored
  }
}

export function is_24h_format(): boolean {
  return read_local_storage("date_format_24h") === "true";
}

export function get_theme_preference(): string {
  return read_local_storage("theme") ?? "auto";
}

export function set_theme(preference: string): void {
  let resolved = preference;
  if (preference === "auto") {
    let dark = true;
    try {
      dark = window.matchMedia("(prefers-color-scheme:dark)").matches;
    } catch {
      dark = true;
    }
    resolved = dark ? "dark" : "light";
  }
  try {
    document.documentElement.setAttribute("data-theme", resolved);
  } catch {
    // no document
  }
  write_local_storage("theme", preference);
}

// The control that started the last download: the window's Save dialog takes the keyboard
// away, and the focus comes back to it once the dialog is answered.
let download_opener: HTMLElement | undefined;

export function refocus_after_download(): void {
  const el = download_opener;
  download_opener = undefined;
  const at = document.activeElement;
  const lost = !at || at === document.body || at instanceof HTMLDialogElement;
  if (el?.isConnected && lost) el.focus();
}

export function download_text_file(file_name: string, content: string): void {
  try {
    download_opener = acting_control();
    const blob = new Blob([content], { type: "text/plain" });
    const url = URL.createObjectURL(blob);
    const a = document.createElement("a");
    a.href = url;
    a.download = file_name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    URL.revokeObjectURL(url);
  } catch {
    // nothing happens and nothing is reported
  }
}
