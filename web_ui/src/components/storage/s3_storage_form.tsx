// The Amazon S3 form: keys, region and bucket, tested before they are saved. The fields live
// with the screen, so they keep what was typed while another kind is shown.
import { Show, createSignal } from "solid-js";
import { add_remote_storage, test_s3_connection } from "../../bridge/commands";
import { ErrorBox, Field, VisibilityToggle } from "../common/widgets";
import { SaveButton, TestConnection, type StorageScreen } from "./storage_screen";

const S3_LINES = ["✓ Connection verified", "✓ Write access confirmed", "✓ Bucket reachable"];
const DEFAULT_REGION = "us-east-1";

export function create_s3_fields() {
  const [name, set_name] = createSignal("");
  const [access_key, set_access_key] = createSignal("");
  const [secret, set_secret] = createSignal("");
  const [region, set_region] = createSignal(DEFAULT_REGION);
  const [bucket, set_bucket] = createSignal("");
  const [secret_visible, set_secret_visible] = createSignal(false);
  const reset = () => {
    set_name("");
    set_access_key("");
    set_secret("");
    set_bucket("");
    set_region(DEFAULT_REGION);
  };
  return {
    name,
    set_name,
    access_key,
    set_access_key,
    secret,
    set_secret,
    region,
    set_region,
    bucket,
    set_bucket,
    secret_visible,
    set_secret_visible,
    reset,
  };
}

export type S3Fields = ReturnType<typeof create_s3_fields>;

export function S3StorageForm(props: { screen: StorageScreen; fields: S3Fields }) {
  const screen = props.screen;
  const f = props.fields;
  const w = screen.wizard;
  const credentials = () => ({
    s3_access_key: f.access_key(),
    s3_secret: f.secret(),
    s3_region: f.region(),
    s3_bucket: f.bucket(),
  });
  return (
    <form
      class="provider-form"
      onSubmit={(e) => {
        e.preventDefault();
        void screen.save("s3", () => add_remote_storage({ storage_name: f.name(), ...credentials() }));
      }}
    >
      <Field
        {...screen.field("s3", "name", "S3 Storage Name", "storage-name")}
        label="Storage Name"
        placeholder={w ? "My Backup Storage" : "My S3 Bucket"}
        value={f.name()}
        on_input={f.set_name}
      />
      <div class="grid-2">
        <Field
          {...screen.field("s3", "access-key", "S3 Access Key")}
          label="Access Key"
          placeholder="AKIA..."
          hint="Used only to authenticate writes to your bucket."
          value={f.access_key()}
          on_input={f.set_access_key}
        />
        <Field
          {...screen.field("s3", "secret-key", "S3 Secret Key")}
          label="Secret Key"
          type={w && f.secret_visible() ? "text" : "password"}
          placeholder={w ? "••••••••" : "secret"}
          hint="Stored encrypted on this device."
          value={f.secret()}
          on_input={f.set_secret}
          toggle={
            w ? (
              <VisibilityToggle
                visible={f.secret_visible()}
                label={f.secret_visible() ? "Hide secret key" : "Show secret key"}
                onToggle={() => f.set_secret_visible(!f.secret_visible())}
              />
            ) : undefined
          }
        />
      </div>
      <div class="grid-2">
        <Field
          {...screen.field("s3", "region", "S3 Region")}
          label="Region"
          hint="Must match the bucket's region."
          value={f.region()}
          on_input={f.set_region}
        />
        <Field
          {...screen.field("s3", "bucket", "S3 Bucket")}
          label="Bucket"
          placeholder={w ? "my-backup-bucket" : "my-bucket"}
          hint="Vaultmere will only write inside this bucket."
          value={f.bucket()}
          on_input={f.set_bucket}
        />
      </div>
      <Show when={w}>
        <p class="note">Vaultmere only uses the bucket you configure here.</p>
      </Show>
      <TestConnection screen={screen} lines={S3_LINES} send={() => test_s3_connection(credentials())} />
      <ErrorBox message={screen.error()} />
      <SaveButton screen={screen} />
    </form>
  );
}
