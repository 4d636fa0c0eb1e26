// The form of each storage kind, as the set-up wizard and the settings' add panel both show
// them below the row of kinds. What was typed lives here, with the screen, so it is kept while
// another kind is shown.
import { Match, Switch, createSignal, type JSX } from "solid-js";
import type { CreateRemoteStorageResponse } from "../../records/storage";
import { DriveStorageForm } from "./drive_storage_form";
import { FolderStorageForm, create_folder_fields } from "./folder_storage_form";
import { S3StorageForm, create_s3_fields } from "./s3_storage_form";
import { SftpStorageForm } from "./sftp_storage_form";
import { sftp_form_words, type ProviderKey, type StorageScreen } from "./storage_screen";

export function create_storage_fields() {
  const s3 = create_s3_fields();
  const folder = create_folder_fields();
  const [gdrive_name, set_gdrive_name] = createSignal("");
  const [onedrive_name, set_onedrive_name] = createSignal("");
  // After a save: the next storage of that kind starts from empty fields.
  const reset = (key: ProviderKey) => {
    if (key === "s3") s3.reset();
    else if (key === "local") folder.reset();
    else if (key === "gdrive") set_gdrive_name("");
    else if (key === "onedrive") set_onedrive_name("");
  };
  return { s3, folder, gdrive_name, set_gdrive_name, onedrive_name, set_onedrive_name, reset };
}

export type StorageFields = ReturnType<typeof create_storage_fields>;

// `google` lets the wizard put its sign-in panel in the Google Drive form's place, and
// `google_submit` replace that form's plain save.
export function StorageForms(props: {
  screen: StorageScreen;
  fields: StorageFields;
  kind: ProviderKey;
  sftp_saved: (r: CreateRemoteStorageResponse) => void;
  google?: (form: () => JSX.Element) => JSX.Element;
  google_submit?: () => void;
}) {
  const f = props.fields;
  const google_form = () => (
    <DriveStorageForm
      screen={props.screen}
      kind="gdrive"
      name={f.gdrive_name}
      set_name={f.set_gdrive_name}
      on_submit={props.google_submit}
    />
  );
  return (
    <Switch>
      <Match when={props.kind === "s3"}>
        <S3StorageForm screen={props.screen} fields={f.s3} />
      </Match>
      <Match when={props.kind === "gdrive"}>{props.google ? props.google(google_form) : google_form()}</Match>
      <Match when={props.kind === "onedrive"}>
        <DriveStorageForm screen={props.screen} kind="onedrive" name={f.onedrive_name} set_name={f.set_onedrive_name} />
      </Match>
      <Match when={props.kind === "sftp"}>
        <SftpStorageForm {...sftp_form_words(props.screen)} on_success={props.sftp_saved} />
      </Match>
      <Match when={props.kind === "local"}>
        <FolderStorageForm screen={props.screen} fields={f.folder} />
      </Match>
    </Switch>
  );
}
