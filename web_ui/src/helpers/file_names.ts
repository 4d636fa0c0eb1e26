// Names of files: ASCII lower case, extensions, and the system files that the file browser
// and the job details hide unless asked to show them.

// Only A–Z change: extensions and system names compare in ASCII lower case; searches and the
// name sort use full Unicode lower case.
export const ascii_lower = (s: string) => (/[A-Z]/.test(s) ? s.replace(/[A-Z]+/g, (m) => m.toLowerCase()) : s);

// The text after the last "."; a name without one is its own extension ("Makefile", "zip").
export function extension_of(name: string): string {
  return ascii_lower(name.slice(name.lastIndexOf(".") + 1));
}

const SYSTEM_NAMES = new Set([
  ".ds_store",
  ".localized",
  "thumbs.db",
  "desktop.ini",
  "hiberfil.sys",
  "pagefile.sys",
  "swapfile.sys",
  ".spotlight-v100",
  ".trashes",
  ".fseventsd",
  ".temporaryitems",
  "__macosx",
  ".git",
  ".svn",
  ".hg",
  "node_modules",
  ".gradle",
  ".next",
  ".nuxt",
  "__pycache__",
  ".pytest_cache",
  ".mypy_cache",
  ".ruff_cache",
  "meta-inf",
  ".idea",
  ".vscode",
]);
const SYSTEM_EXTENSIONS = new Set(["pyc", "pyo", "class", "o", "obj"]);

function system_component(part: string): boolean {
  const lower = ascii_lower(part);
  return SYSTEM_NAMES.has(lower) || SYSTEM_EXTENSIONS.has(extension_of(lower));
}

// Every component counts, folders included: anything below "node_modules" or "obj" is one.
// "/" and "\\" both separate; empty components are skipped.
export function is_system_file(path: string): boolean {
  let start = 0;
  for (let i = 0; i <= path.length; i++) {
    const c = i < path.length ? path.charCodeAt(i) : 47;
    if (c !== 47 && c !== 92) continue;
    if (i > start && system_component(path.slice(start, i))) return true;
    start = i + 1;
  }
  return false;
}
