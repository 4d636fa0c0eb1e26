// The presentational halves of the sign-in forms: fields, hints, error box and the submit
// button. The behavioural halves (auth_page.tsx) catch the submit and talk to the native side.
import { Show, createSignal, type JSX } from "solid-js";
import { scalar_length, trim_ws } from "../../helpers/text";
import { ErrorBox, PasswordInput, SuccessAlert } from "../common/widgets";

interface CommonProps {
  action?: string;
  title?: string;
  subtitle?: string;
  error?: string;
  loading: boolean;
  button_text?: string;
  button_loading_text?: string;
  children?: JSX.Element;
}

function FormShell(props: CommonProps & { defaults: [string, string]; body: JSX.Element }) {
  return (
    <form class="auth-form" action={props.action} method={props.action ? "post" : undefined} novalidate={false}>
      <h1 class="form-title">{props.title ?? props.defaults[0]}</h1>
      <p class="form-subtitle">{props.subtitle ?? props.defaults[1]}</p>
      {props.body}
    </form>
  );
}

function SubmitButton(props: { loading: boolean; disabled?: boolean; text: string; loading_text: string }) {
  return (
    <button type="submit" class="btn btn-primary btn-block" disabled={props.loading || props.disabled}>
      {props.loading ? props.loading_text : props.text}
    </button>
  );
}

export function LoginFormView(props: CommonProps) {
  return (
    <FormShell
      {...props}
      defaults={["Welcome Back", "Log in to manage your private backups"]}
      body={
        <>
          <div class="field">
            <label for="login-email">Email</label>
            <input
              id="login-email"
              name="email"
              type="email"
              aria-label="Login Email"
              placeholder="you@example.com"
              autocomplete="username"
              required
            />
          </div>
          <PasswordInput id="login-password" name="password" label="Password" aria_label="Login Password" />
          <ErrorBox message={props.error} />
          {props.children}
          <SubmitButton
            loading={props.loading}
            text={props.button_text ?? "Log In"}
            loading_text={props.button_loading_text ?? "Logging in..."}
          />
        </>
      }
    />
  );
}

export function SignupFormView(props: CommonProps & { extra_disabled?: boolean }) {
  const [name, set_name] = createSignal("");
  const [email, set_email] = createSignal("");
  const [password, set_password] = createSignal("");
  return (
    <FormShell
      {...props}
      defaults={["Create Account", "Create your account to start private backup"]}
      body={
        <>
          <div class="field">
            <label for="signup-name">Name</label>
            <input
              id="signup-name"
              name="name"
              type="text"
              aria-label="Signup Name"
              placeholder="Alex Morgan"
              required
              onInput={(e) => set_name(e.currentTarget.value)}
            />
            <Show when={trim_ws(name()) === ""}>
              <p class="hint">Name is required</p>
            </Show>
          </div>
          <div class="field">
            <label for="signup-email">Email</label>
            <input
              id="signup-email"
              name="email"
              type="email"
              aria-label="Signup Email"
              placeholder="you@example.com"
              required
              onInput={(e) => set_email(e.currentTarget.value)}
            />
            <Show when={email() !== "" && !(email().includes("@") && email().includes("."))}>
              <p class="hint hint-error">Enter a valid email address</p>
            </Show>
          </div>
          <PasswordInput id="signup-password" name="password" label="Password" aria_label="Signup Password" on_input={set_password} />
          <Show when={password() !== "" && scalar_length(password()) < 8}>
            <p class="hint hint-error">Use at least 8 characters</p>
          </Show>
          <ErrorBox message={props.error} />
          {props.children}
          <SubmitButton
            loading={props.loading}
            disabled={props.extra_disabled}
            text={props.button_text ?? "Sign Up"}
            loading_text={props.button_loading_text ?? "Creating..."}
          />
        </>
      }
    />
  );
}

export function ForgotPasswordFormView(props: CommonProps & { success?: string }) {
  return (
    <FormShell
      {...props}
      defaults={["Forgot Password", "Enter your email and we'll send you a reset link."]}
      body={
        <>
          <Show when={props.success}>
            <SuccessAlert message={props.success!} />
          </Show>
          <ErrorBox message={props.error} />
          <div class="field">
            <label for="forgot-email">Email</label>
            <input id="forgot-email" name="email" type="email" aria-label="Forgot Email" placeholder="you@example.com" required />
          </div>
          <SubmitButton
            loading={props.loading}
            text={props.button_text ?? "Send Reset Link"}
            loading_text={props.button_loading_text ?? "Sending..."}
          />
          {props.children}
        </>
      }
    />
  );
}
