// Short forms of paths. Only "/" separates in `short_path`; the other two turn "\" into "/".

export function short_path(p: string, ellipsis = "..."): string {
  const trimmed = p.replace(/\/+$/, "");
  const cut = trimmed.lastIndexOf("/");
  if (cut < 0) return trimmed;
  const last = trimmed.slice(cut + 1);
  const before = trimmed.slice(0, cut);
  const second = before.slice(before.lastIndexOf("/") + 1);
  return `${ellipsis}/${second}/${last}`;
}

export function abbrev_home_path(p: string): string {
  const s = p.replace(/\\/g, "/");
  for (const prefix of ["/Users/", "/home/"]) {
    if (s.startsWith(prefix)) {
      const rest = s.slice(prefix.length);
      const slash = rest.indexOf("/");
      return slash < 0 ? "~/" : `~/${rest.slice(slash + 1)}`;
    }
  }
  return short_path(s);
}

export function file_basename(p: string): string {
  const s = p.replace(/\\/g, "/");
  return s.slice(s.lastIndexOf("/") + 1);
}
