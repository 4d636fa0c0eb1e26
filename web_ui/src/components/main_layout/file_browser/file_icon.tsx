// The small line icon of a file, by the icon table's kind, each in its own colour.
import type { JSX } from "solid-js";
import { file_icon_kind, type IconKind } from "./file_logic";

const page = "M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z";

// Functions: a DOM node can stand in one place only.
const GLYPHS: Record<IconKind, () => JSX.Element> = {
  pdf: () => <path d="M8.5 16.5v-4h1.5a1.25 1.25 0 0 1 0 2.5H8.5M13 12.5v4h1a2 2 0 0 0 0-4z" />,
  image: () => (
    <>
      <circle cx="9.5" cy="11.5" r="1.3" />
      <path d="M7 18l3.5-3.5 2 2L15 14l2 2.5" />
    </>
  ),
  video: () => <path d="M10 11.5v5l4-2.5z" />,
  audio: () => (
    <>
      <circle cx="10" cy="16.5" r="1.5" />
      <path d="M11.5 16.5V11l3-1" />
    </>
  ),
  archive: () => <path d="M11 3v2m0 2v2m0 2v2m1.5 1.5h-3v3h3z" />,
  code: () => <path d="M10 12l-2 2.5 2 2.5M14 12l2 2.5-2 2.5" />,
  data: () => (
    <path d="M10 11.5c-1 0-1 1-1 1.5s0 1-1 1.5c1 0 1 1 1 1.5s0 1.5 1 1.5M14 11.5c1 0 1 1 1 1.5s0 1 1 1.5c-1 0-1 1-1 1.5s0 1.5-1 1.5" />
  ),
  text: () => <path d="M8.5 12.5h7M8.5 15h7M8.5 17.5h4" />,
  sheet: () => <path d="M8 12h8v6H8zM8 15h8M12 12v6" />,
  slides: () => <path d="M8 12h8v4.5H8zM12 16.5V18" />,
  other: () => <path d="M9 14h6M9 17h4" />,
};

export function FileTypeIcon(props: { name: string; dim?: boolean }) {
  const kind = () => file_icon_kind(props.name);
  return (
    <span class={`ficon ficon-${kind()}`} classList={{ dim: props.dim }} aria-hidden="true">
      <svg
        width="18"
        height="18"
        viewBox="0 0 24 24"
        fill="none"
        stroke="currentColor"
        stroke-width="1.8"
        stroke-linecap="round"
        stroke-linejoin="round"
      >
        <path d={page} />
        <path d="M14 3v5h5" />
        {GLYPHS[kind()]()}
      </svg>
    </span>
  );
}
