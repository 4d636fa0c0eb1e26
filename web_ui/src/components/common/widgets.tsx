// The small building blocks every screen shares: message boxes, the labelled field, the
// password field with its visibility toggle, the spinner and the product mark.
import { Show, createSignal, type JSX } from "solid-js";
import { EyeIcon, EyeOffIcon, ShieldIcon } from "./icons";

export function ErrorBox(props: { message?: string }) {
  return (
    <Show when={props.message}>
      <div class="alert alert-error" role="alert">
        {props.message}
      </div>
    </Show>
  );
}

export function SuccessAlert(props: { message: string }) {
  return (
    <div class="alert alert-success" role="status">
      {props.message}
    </div>
  );
}

export function Spinner() {
  return <div class="spinner" aria-hidden="true" />;
}

export function BrandMark() {
  return (
    <div class="brand-mark">
      <span class="brand-icon">
        <ShieldIcon size={22} />
      </span>
      <span class="brand-name">Vaultmere</span>
    </div>
  );
}

// The eye button inside a password field: reached by Tab like any control; a click on it
// leaves the focus in the field.
export function VisibilityToggle(props: { visible: boolean; onToggle: () => void; label?: string }) {
  return (
    <button
      type="button"
      class="field-toggle"
      aria-label={props.label ?? "Toggle password visibility"}
      aria-pressed={props.visible}
      onMouseDown={(e) => e.preventDefault()}
      onClick={(e) => {
        e.preventDefault();
        props.onToggle();
      }}
    >
      {props.visible ? <EyeOffIcon /> : <EyeIcon />}
    </button>
  );
}

export function PasswordInput(props: {
  id: string;
  name: string;
  label: string;
  placeholder?: string;
  aria_label?: string;
  on_input?: (value: string) => void;
}) {
  const [visible, set_visible] = createSignal(false);
  return (
    <div class="field">
      <label for={props.id}>{props.label}</label>
      <div class="input-wrap">
        <input
          id={props.id}
          name={props.name}
          type={visible() ? "text" : "password"}
          placeholder={props.placeholder ?? "••••••••"}
          aria-label={props.aria_label}
          autocomplete="off"
          required
          class="has-toggle"
          onInput={(e) => props.on_input?.(e.currentTarget.value)}
        />
        <VisibilityToggle visible={visible()} onToggle={() => set_visible(!visible())} />
      </div>
    </div>
  );
}

// A labelled text input with its hint. `toggle` sits inside the input (the eye button),
// `beside` next to it (a Browse button); a `type` of null leaves the attribute out.
export function Field(props: {
  id: string;
  label: string;
  value?: string;
  on_input: (value: string) => void;
  aria_label?: string;
  placeholder?: string;
  hint?: string;
  type?: string | null;
  autocomplete?: string;
  toggle?: JSX.Element;
  beside?: JSX.Element;
}) {
  // Read once: each read of a JSX prop builds its element again.
  const toggle = props.toggle;
  const beside = props.beside;
  return (
    <div class="field">
      <label for={props.id}>{props.label}</label>
      <div class={toggle ? "input-wrap" : beside ? "input-row" : undefined}>
        <input
          id={props.id}
          aria-label={props.aria_label}
          type={props.type === null ? undefined : (props.type ?? "text")}
          placeholder={props.placeholder}
          required
          autocomplete={props.autocomplete}
          value={props.value ?? ""}
          class={toggle ? "has-toggle" : undefined}
          onInput={(e) => props.on_input(e.currentTarget.value)}
        />
        {toggle ?? beside}
      </div>
      <Show when={props.hint}>
        <p class="hint">{props.hint}</p>
      </Show>
    </div>
  );
}

export function CenteredPage(props: { children: JSX.Element; wide?: boolean }) {
  return (
    <div class="page-center">
      <div class={props.wide ? "page-column wide" : "page-column"}>
        <BrandMark />
        {props.children}
      </div>
    </div>
  );
}

// Reads a field of a submitted form by name; a missing field reads as empty text.
export function form_value(form: HTMLFormElement, name: string): string {
  const v = new FormData(form).get(name);
  return typeof v === "string" ? v : "";
}

// A password-type input with its eye button inside, for forms that keep the value and the
// visibility in cells of their own (the toggle may be shared by several inputs).
export function SecretInput(props: {
  id: string;
  aria_label: string;
  placeholder: string;
  visible: boolean;
  on_toggle: () => void;
  on_input: (value: string) => void;
  value?: string;
  testid?: string;
  autocomplete?: string;
  ref?: (el: HTMLInputElement) => void;
}) {
  return (
    <div class="input-wrap">
      <input
        ref={props.ref}
        id={props.id}
        data-testid={props.testid}
        aria-label={props.aria_label}
        placeholder={props.placeholder}
        type={props.visible ? "text" : "password"}
        class="has-toggle"
        autocomplete={props.autocomplete ?? "off"}
        required
        value={props.value ?? ""}
        onInput={(e) => props.on_input(e.currentTarget.value)}
      />
      <VisibilityToggle visible={props.visible} onToggle={props.on_toggle} />
    </div>
  );
}
