// The verification screen: the 6-digit code the service e-mailed, then a sign-in with the
// password kept since sign-in or sign-up. Leaving the screen any other way empties that
// password.
import { Show, createSignal, onCleanup } from "solid-js";
import { login, resend_verification, verify_email } from "../../bridge/commands";
import { trim_ws } from "../../helpers/text";
import { Phase } from "../../state/app_state";
import { use_app } from "../../state/context";
import { MailIcon } from "../common/icons";
import { CenteredPage, ErrorBox, SuccessAlert, form_value } from "../common/widgets";

export function EmailVerification() {
  const app = use_app();
  const [error, set_error] = createSignal<string>();
  const [success, set_success] = createSignal<string>();
  const [loading, set_loading] = createSignal(false);
  const [resending, set_resending] = createSignal(false);

  onCleanup(() => app.patch_session({ pending_password: "" }));

  const verify = async (e: SubmitEvent) => {
    e.preventDefault();
    set_loading(true);
    set_error(undefined);
    const code = trim_ws(form_value(e.target as HTMLFormElement, "code"));
    const email = app.session().email;
    const r = await verify_email({ email, code });
    if (!r.ok) {
      set_error(r.error.user_message());
      set_loading(false);
      return;
    }
    if (!r.value.verified) {
      set_error("Verification failed. Try again.");
      set_loading(false);
      return;
    }
    const signed_in = await login({ email, password: app.session().pending_password });
    if (!signed_in.ok) {
      set_error(signed_in.error.user_message());
      set_loading(false);
      return;
    }
    app.patch_session({
      user_id: signed_in.value.user_id,
      name: signed_in.value.name,
      email_verified: true,
      pending_password: "",
    });
    app.set_phase(Phase.policies());
  };

  const resend = async () => {
    set_resending(true);
    set_error(undefined);
    set_success(undefined);
    const r = await resend_verification({ email: app.session().email });
    if (r.ok) set_success(r.value.message);
    else set_error(r.error.user_message());
    set_resending(false);
  };

  return (
    <CenteredPage>
      <div class="card auth-card" data-testid="verification-card">
        <div class="icon-tile">
          <MailIcon />
        </div>
        <h1 class="form-title">Verify Your Email</h1>
        <p class="form-subtitle">
          We sent a 6-digit code to <span class="text-primary strong">{app.session().email}</span>
        </p>
        <ErrorBox message={error()} />
        <Show when={success()}>
          <SuccessAlert message={success()!} />
        </Show>
        <form class="auth-form" onSubmit={verify}>
          <div class="field">
            <label for="verification-code">Verification Code</label>
            <input
              id="verification-code"
              name="code"
              type="text"
              maxLength={6}
              pattern="[0-9]{6}"
              inputMode="numeric"
              autocomplete="one-time-code"
              placeholder="000000"
              class="code-input"
              required
            />
          </div>
          <button type="submit" class="btn btn-primary btn-block" disabled={loading()}>
            {loading() ? "Verifying..." : "Verify Email"}
          </button>
        </form>
        <div class="row-center muted small">
          <span>Didn't receive the code?</span>
          <button type="button" class="link-button" disabled={resending()} onClick={resend}>
            {resending() ? "Sending..." : "Resend Code"}
          </button>
        </div>
        <div class="row-center">
          <button type="button" class="link-button small muted" onClick={() => app.set_phase(Phase.auth())}>
            Back to Sign In
          </button>
        </div>
      </div>
    </CenteredPage>
  );
}
