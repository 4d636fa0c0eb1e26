// The Google Drive and OneDrive form: a name, then the provider's sign-in in the browser,
// which the native command drives.
import { add_google_drive_storage, add_onedrive_storage } from "../../bridge/commands";
import { ErrorBox, Field } from "../common/widgets";
import { SaveButton, type StorageScreen } from "./storage_screen";

export type DriveKind = "gdrive" | "onedrive";

// What the sign-in grants, as each screen says it.
const DRIVES = {
  gdrive: {
    label: "Google Drive",
    placeholder: "My Google Drive",
    add: add_google_drive_storage,
    note: {
      wizard:
        "Clicking Connect will open Google's consent screen in your browser. Vaultmere only requests access to files it creates (drive.file scope) — your existing Drive files are not accessible.",
      settings:
        "Clicking Connect will open Google's consent screen in your browser. Vaultmere will only request access to files it creates (drive.file scope).",
    },
  },
  onedrive: {
    label: "OneDrive",
    placeholder: "My OneDrive",
    add: add_onedrive_storage,
    note: {
      wizard:
        "Clicking Connect will open Microsoft's consent screen in your browser. Vaultmere only requests access to its own OneDrive app folder.",
      settings:
        "Clicking Connect will open Microsoft's consent screen in your browser. Vaultmere will only request access to its own OneDrive app folder.",
    },
  },
} as const;

export const add_drive_storage = (kind: DriveKind, name: string) => DRIVES[kind].add(name);

// `on_submit` replaces the plain save (the wizard's Google sign-in waits with a panel of its own). Only the wizard shows the
// name back: the settings' field follows typing alone, so a rebuilt panel shows it empty.
export function DriveStorageForm(props: {
  screen: StorageScreen;
  kind: DriveKind;
  name: () => string;
  set_name: (v: string) => void;
  on_submit?: () => void;
}) {
  const screen = props.screen;
  const w = screen.wizard;
  const drive = DRIVES[props.kind];
  const connect = `Connect ${drive.label}`;
  return (
    <form
      class="provider-form"
      onSubmit={(e) => {
        e.preventDefault();
        if (props.on_submit) props.on_submit();
        else void screen.save(props.kind, () => add_drive_storage(props.kind, props.name()));
      }}
    >
      <Field
        {...screen.field(props.kind, "name", `${drive.label} Storage Name`, "storage-name")}
        label="Storage Name"
        placeholder={drive.placeholder}
        value={w ? props.name() : undefined}
        on_input={props.set_name}
      />
      <p class="note">{drive.note[screen.place]}</p>
      <ErrorBox message={screen.error()} />
      {/* The wizard's Google button keeps its words: its waiting panel shows the sign-in. */}
      <SaveButton screen={screen} idle={connect} busy={w && props.kind === "gdrive" ? connect : "Connecting..."} />
    </form>
  );
}
