// Icons of the settings sections, drawn like the shared ones.
import type { RemoteStorageType } from "../../../records/storage";
import { svg } from "../../common/icons";

export const ClockIcon = () =>
  svg(
    <>
      <circle cx="12" cy="12" r="9" />
      <path d="M12 7v5l3 2" />
    </>,
  );

export const FolderIcon = () => svg(<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z" />);

export const LockIcon = () =>
  svg(
    <>
      <rect x="4" y="11" width="16" height="10" rx="2" />
      <path d="M8 11V7a4 4 0 0 1 8 0v4" />
    </>,
  );

export const KeyIcon = () =>
  svg(
    <>
      <circle cx="8" cy="15" r="4" />
      <path d="M10.8 12.2L20 3M16 7l3 3M14 9l2 2" />
    </>,
  );

export const CopyIcon = () =>
  svg(
    <>
      <rect x="9" y="9" width="11" height="11" rx="2" />
      <path d="M5 15V5a2 2 0 0 1 2-2h8" />
    </>,
    14,
  );

export const DownloadIcon = () =>
  svg(
    <>
      <path d="M12 4v11M7 10l5 5 5-5" />
      <path d="M5 20h14" />
    </>,
    16,
  );

export const WarningIcon = () =>
  svg(
    <>
      <path d="M10.3 3.9L1.8 18a2 2 0 0 0 1.7 3h17a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0z" />
      <path d="M12 9v4M12 17h.01" />
    </>,
    16,
  );

export const CheckCircleIcon = (p: { size?: number }) =>
  svg(
    <>
      <circle cx="12" cy="12" r="9" />
      <path d="M8 12l3 3 5-6" />
    </>,
    p.size ?? 16,
  );

export const DeviceIcon = () =>
  svg(
    <>
      <rect x="3" y="4" width="18" height="12" rx="2" />
      <path d="M8 20h8M12 16v4" />
    </>,
  );

export const UserIcon = () =>
  svg(
    <>
      <circle cx="12" cy="8" r="4" />
      <path d="M4 21a8 8 0 0 1 16 0" />
    </>,
  );

export const ChartIcon = () => svg(<path d="M4 20V10M10 20V4M16 20v-7M22 20H2" />);

export const TrashIcon = () =>
  svg(
    <>
      <path d="M3 6h18M8 6V4h8v2M6 6l1 14h10l1-14" />
    </>,
  );

export const HistoryIcon = () =>
  svg(
    <>
      <path d="M3 12a9 9 0 1 0 3-6.7L3 8" />
      <path d="M3 3v5h5M12 7v5l3 2" />
    </>,
  );

export const PaletteIcon = () =>
  svg(
    <>
      <circle cx="12" cy="12" r="9" />
      <path d="M12 3a9 9 0 0 0 0 18c1.1 0 2-.9 2-2 0-.5-.2-1-.5-1.3-.3-.4-.5-.8-.5-1.3 0-1.1.9-2 2-2h2.4A4.6 4.6 0 0 0 21 9.8C21 6 17 3 12 3z" />
    </>,
  );

export const CalendarIcon = () =>
  svg(
    <>
      <rect x="3" y="5" width="18" height="16" rx="2" />
      <path d="M3 10h18M8 3v4M16 3v4" />
    </>,
  );

export const ListIcon = () => svg(<path d="M8 6h13M8 12h13M8 18h13M3 6h.01M3 12h.01M3 18h.01" />);

export const RefreshIcon = () =>
  svg(
    <>
      <path d="M21 12a9 9 0 1 1-2.6-6.4L21 8" />
      <path d="M21 3v5h-5" />
    </>,
  );

const CloudIcon = () => svg(<path d="M7 18a5 5 0 0 1-.6-10A6 6 0 0 1 18 9a4.5 4.5 0 0 1-.5 9z" />);
const BucketIcon = () =>
  svg(
    <>
      <ellipse cx="12" cy="5" rx="8" ry="3" />
      <path d="M4 5l2 14c.2 1.2 2.8 2 6 2s5.8-.8 6-2l2-14" />
    </>,
  );
export const ServerIcon = () =>
  svg(
    <>
      <rect x="3" y="4" width="18" height="7" rx="2" />
      <rect x="3" y="13" width="18" height="7" rx="2" />
      <path d="M7 7.5h.01M7 16.5h.01" />
    </>,
  );
const DriveIcon = () => svg(<path d="M8 3h8l6 11-4 7H6l-4-7zM2 14h20M8 3l6 11" />);
const DiskIcon = () =>
  svg(
    <>
      <rect x="3" y="6" width="18" height="12" rx="2" />
      <path d="M7 14h.01M11 14h6" />
    </>,
  );

// One icon per storage kind, for the rows' icon tiles.
export function storage_type_icon(kind: RemoteStorageType) {
  switch (kind) {
    case "Aws":
      return <BucketIcon />;
    case "GoogleDrive":
      return <DriveIcon />;
    case "LocalFilesystem":
      return <DiskIcon />;
    case "Sftp":
      return <ServerIcon />;
    case "OneDrive":
      return <CloudIcon />;
  }
}
