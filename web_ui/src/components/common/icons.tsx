// Small inline icons drawn in the current text colour.
import type { JSX } from "solid-js";

export const svg = (children: JSX.Element, size = 18) => (
  <svg
    width={size}
    height={size}
    viewBox="0 0 24 24"
    fill="none"
    stroke="currentColor"
    stroke-width="2"
    stroke-linecap="round"
    stroke-linejoin="round"
    aria-hidden="true"
  >
    {children}
  </svg>
);

export const EyeIcon = () =>
  svg(
    <>
      <path d="M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12z" />
      <circle cx="12" cy="12" r="3" />
    </>,
  );

export const EyeOffIcon = () =>
  svg(
    <>
      <path d="M17.94 17.94A10.07 10.07 0 0 1 12 19c-6.5 0-10-7-10-7a18.45 18.45 0 0 1 5.06-5.94" />
      <path d="M9.9 4.24A9.12 9.12 0 0 1 12 4c6.5 0 10 7 10 7a18.5 18.5 0 0 1-2.16 3.19" />
      <path d="M14.12 14.12a3 3 0 1 1-4.24-4.24" />
      <line x1="2" y1="2" x2="22" y2="22" />
    </>,
  );

export const ShieldIcon = (p: { size?: number }) =>
  svg(
    <>
      <path d="M12 22s8-4 8-10V5l-8-3-8 3v7c0 6 8 10 8 10z" />
      <path d="M9 12l2 2 4-4" />
    </>,
    p.size ?? 28,
  );

export const MailIcon = () =>
  svg(
    <>
      <rect x="3" y="5" width="18" height="14" rx="2" />
      <path d="M3 7l9 6 9-6" />
    </>,
    26,
  );

export const FingerprintIcon = () =>
  svg(
    <>
      <path d="M12 11v3a8 8 0 0 1-1.5 4.7" />
      <path d="M8.5 8.5A4.5 4.5 0 0 1 16.5 11v1.5c0 2-.4 3.9-1.2 5.6" />
      <path d="M5.6 7.6A8 8 0 0 1 20 12v.5" />
      <path d="M4 14.5a8 8 0 0 0 .2-2.5" />
      <path d="M8 12.5a14 14 0 0 1-1 5" />
    </>,
  );

export const CheckIcon = () => svg(<path d="M5 12l5 5L20 7" />, 16);
export const CrossIcon = () =>
  svg(
    <>
      <line x1="6" y1="6" x2="18" y2="18" />
      <line x1="18" y1="6" x2="6" y2="18" />
    </>,
    16,
  );
