// The sign-in page: one card whose form follows the AuthMode cell.
import { Match, Switch, createSignal } from "solid-js";
import { login, signup_and_login } from "../../bridge/commands";
import { Phase } from "../../state/app_state";
import { use_app } from "../../state/context";
import { CenteredPage, form_value } from "../common/widgets";
import { ForgotPasswordFormView, LoginFormView, SignupFormView } from "./forms";
import { request_password_reset } from "./password_reset";
import { UnlockForm } from "./unlock_form";

export const RESET_CONFIRMATION = "If that email exists, a reset link has been sent. Check your inbox.";

function on_form_submit(handler: (form: HTMLFormElement) => void) {
  return (e: SubmitEvent) => {
    e.preventDefault();
    handler(e.target as HTMLFormElement);
  };
}

export function LoginForm() {
  const app = use_app();
  // A session that ended without the person asking says so first.
  const [error, set_error] = createSignal<string | undefined>(app.auth_notice());
  app.set_auth_notice(undefined);
  const [loading, set_loading] = createSignal(false);
  const submit = async (form: HTMLFormElement) => {
    set_loading(true);
    set_error(undefined);
    const email = form_value(form, "email");
    const password = form_value(form, "password");
    const r = await login({ email, password });
    if (r.ok) {
      app.patch_session({ user_id: r.value.user_id, name: r.value.name, email: r.value.email });
      if (r.value.encryption_setup_required) app.set_phase(Phase.setup("Encryption"));
      else app.set_auth_mode("Unlock");
      return;
    }
    if (r.error.kind === "Validation") {
      app.patch_session({ email, pending_password: password });
      app.set_phase(Phase.verification());
      return;
    }
    set_error(r.error.kind === "Unauthorized" ? "Invalid email or password." : r.error.user_message());
    set_loading(false);
  };
  return (
    <div onSubmit={on_form_submit(submit)}>
      <LoginFormView error={error()} loading={loading()}>
        <div class="row-end">
          <button type="button" class="link-button small" onClick={() => app.set_auth_mode("ForgotPassword")}>
            Forgot your password?
          </button>
        </div>
      </LoginFormView>
    </div>
  );
}

export function SignupForm() {
  const app = use_app();
  const [error, set_error] = createSignal<string>();
  const [loading, set_loading] = createSignal(false);
  const submit = async (form: HTMLFormElement) => {
    set_loading(true);
    set_error(undefined);
    const name = form_value(form, "name");
    const email = form_value(form, "email");
    const password = form_value(form, "password");
    const r = await signup_and_login({ name, email, password });
    if (!r.ok) {
      set_error(r.error.user_message());
      set_loading(false);
      return;
    }
    const verified = r.value.email_verified;
    app.patch_session({
      user_id: r.value.user_id,
      name,
      email,
      email_verified: verified,
      pending_password: verified ? "" : password,
    });
    app.set_phase(verified ? Phase.policies() : Phase.verification());
  };
  return (
    <div onSubmit={on_form_submit(submit)}>
      <SignupFormView error={error()} loading={loading()} />
    </div>
  );
}

export function ForgotPasswordForm() {
  const app = use_app();
  const [success, set_success] = createSignal<string>();
  const [loading, set_loading] = createSignal(false);
  const submit = async (form: HTMLFormElement) => {
    set_loading(true);
    set_success(undefined);
    await request_password_reset(form_value(form, "email"));
    set_success(RESET_CONFIRMATION);
    set_loading(false);
  };
  return (
    <div onSubmit={on_form_submit(submit)}>
      <ForgotPasswordFormView success={success()} loading={loading()}>
        <div class="row-center">
          <button type="button" class="link-button small" onClick={() => app.set_auth_mode("Login")}>
            Back to login
          </button>
        </div>
      </ForgotPasswordFormView>
    </div>
  );
}

export function AuthPage() {
  const app = use_app();
  return (
    <CenteredPage>
      <div class="card auth-card" data-testid="auth-card">
        <Switch>
          <Match when={app.auth_mode() === "Login"}>
            <LoginForm />
          </Match>
          <Match when={app.auth_mode() === "Signup"}>
            <SignupForm />
          </Match>
          <Match when={app.auth_mode() === "ForgotPassword"}>
            <ForgotPasswordForm />
          </Match>
          <Match when={app.auth_mode() === "Unlock"}>
            <UnlockForm />
          </Match>
        </Switch>
        <div class="mode-links">
          <Switch>
            <Match when={app.auth_mode() === "Login"}>
              <span>Don't have an account?</span>
              <button type="button" class="link-button" onClick={() => app.set_auth_mode("Signup")}>
                Sign Up
              </button>
            </Match>
            <Match when={app.auth_mode() === "Signup"}>
              <span>Already have an account?</span>
              <button type="button" class="link-button" onClick={() => app.set_auth_mode("Login")}>
                Log In
              </button>
            </Match>
            <Match when={app.auth_mode() === "ForgotPassword"}>
              <button type="button" class="link-button" onClick={() => app.set_auth_mode("Login")}>
                Back to Sign In
              </button>
            </Match>
            <Match when={app.auth_mode() === "Unlock"}>
              <button type="button" class="link-button" onClick={() => app.set_auth_mode("Login")}>
                Sign in with a different account
              </button>
            </Match>
          </Switch>
        </div>
      </div>
    </CenteredPage>
  );
}
