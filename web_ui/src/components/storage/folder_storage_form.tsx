// The folder form: a name and a folder on this computer (typed or picked), tested before it
// is saved. The fields live with the screen, so they keep what was typed while another kind
// is shown.
import { createSignal } from "solid-js";
import { add_local_storage, pick_directory, test_local_connection } from "../../bridge/commands";
import { ErrorBox, Field } from "../common/widgets";
import { SaveButton, TestConnection, type StorageScreen } from "./storage_screen";

const FOLDER_LINES = ["✓ Connection verified", "✓ Path accessible", "✓ Write access confirmed"];

export function create_folder_fields() {
  const [name, set_name] = createSignal("");
  const [path, set_path] = createSignal("");
  const reset = () => {
    set_name("");
    set_path("");
  };
  return { name, set_name, path, set_path, reset };
}

export type FolderFields = ReturnType<typeof create_folder_fields>;

export function FolderStorageForm(props: { screen: StorageScreen; fields: FolderFields }) {
  const screen = props.screen;
  const f = props.fields;
  const w = screen.wizard;

  // The wizard says why the picker failed; settings leaves the field as it was.
  const browse = async () => {
    const r = await pick_directory();
    if (!screen.alive()) return;
    if (!r.ok) {
      if (w) screen.set_error(r.error.toString());
    } else if (r.value !== undefined) f.set_path(r.value);
  };

  const test = <TestConnection screen={screen} lines={FOLDER_LINES} send={() => test_local_connection({ root_path: f.path() })} />;
  const error = <ErrorBox message={screen.error()} />;
  return (
    <form
      class="provider-form"
      onSubmit={(e) => {
        e.preventDefault();
        void screen.save("local", () => add_local_storage({ storage_name: f.name(), root_path: f.path() }));
      }}
    >
      <Field
        {...screen.field("local", "name", "Local Storage Name", "storage-name")}
        label="Storage Name"
        placeholder={w ? "My USB Drive" : "My Local Backup"}
        value={f.name()}
        on_input={f.set_name}
      />
      <Field
        {...screen.field("local", "path", "Local Storage Path", "root-path")}
        label="Storage Directory"
        type={w ? null : "text"}
        placeholder={w ? "/Volumes/Backup" : "/mnt/external/backups"}
        hint={w ? undefined : "Choose a folder on an external drive, NAS mount, or separate disk."}
        value={f.path()}
        on_input={f.set_path}
        beside={
          <button type="button" class="btn btn-secondary" onClick={() => void browse()}>
            Browse
          </button>
        }
      />
      {w ? (
        <>
          <p class="note">
            Choose a folder on an external drive, NAS mount, or separate disk. Using the same disk as your source files provides no
            protection against hardware failure.
          </p>
          <p class="note">Vaultmere only writes inside the folder you configure here.</p>
        </>
      ) : (
        <div class="alert alert-warning">
          Warning: Backing up to the same disk as your source files does not protect against disk failure. Use an external or
          network-attached drive for best results.
        </div>
      )}
      {/* The wizard shows a failed save below the test, settings above it. */}
      {w ? test : error}
      {w ? error : test}
      <SaveButton screen={screen} />
    </form>
  );
}
