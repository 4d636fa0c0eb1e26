// The policies the user still has to accept, each with its text, a link to the full policy
// and, while the policy allows it, a skip.
import { For, Show, createSignal, onMount } from "solid-js";
import { accept_policy, get_pending_policies, skip_policy } from "../../bridge/commands";
import { WEBSITE_BASE_URL } from "../../config";
import type { PendingPolicyResponse, PolicyType } from "../../records/account";
import { Phase } from "../../state/app_state";
import { use_app } from "../../state/context";
import { CenteredPage, ErrorBox } from "../common/widgets";

export const POLICY_SLUGS: Record<PolicyType, string> = {
  privacy_policy: "privacy-policy",
  terms_of_service: "terms-of-service",
  cookie_policy: "cookie-policy",
  acceptable_use: "acceptable-use-policy",
  refund_and_cancellation: "refund-and-cancellation-policy",
  security_and_data_handling: "security-and-data-handling",
  subprocessors: "subprocessors",
  data_retention_and_deletion: "data-retention-and-deletion-policy",
};

export function policy_slug(t: PolicyType): string {
  return POLICY_SLUGS[t];
}

// Skips left, or undefined when the policy can no longer be skipped.
export function skips_left(p: Pick<PendingPolicyResponse, "max_skips" | "times_skipped">): number | undefined {
  return p.max_skips > 0 && p.times_skipped < p.max_skips ? p.max_skips - p.times_skipped : undefined;
}

export function PolicyAcceptance() {
  const app = use_app();
  const [policies, set_policies] = createSignal<PendingPolicyResponse[]>([]);
  const [loading, set_loading] = createSignal(true);
  const [error, set_error] = createSignal<string>();
  const [busy, set_busy] = createSignal(false);

  const move_on = () => {
    if (app.session().email_verified) {
      app.set_phase(Phase.setup("Encryption"));
    } else {
      app.set_unlocked(true);
      app.set_phase(Phase.main("Dashboard"));
    }
  };

  onMount(async () => {
    const r = await get_pending_policies();
    if (!r.ok) {
      set_error(`Failed to load policies: ${r.error}`);
      set_loading(false);
      return;
    }
    if (r.value.list.length === 0) {
      move_on();
      return;
    }
    set_policies(r.value.list);
    set_loading(false);
  });

  const decide = async (p: PendingPolicyResponse, how: "accept" | "skip") => {
    set_busy(true);
    set_error(undefined);
    const body = {
      policy_version_id: p.policy_version_id,
      ip_address: undefined,
      user_agent: undefined,
      physical_device_id: app.session().machine_id,
    };
    const r = how === "accept" ? await accept_policy(body) : await skip_policy(body);
    if (r.ok) {
      const left = policies().filter((q) => q.policy_version_id !== p.policy_version_id);
      set_policies(left);
      if (left.length === 0) move_on();
    } else {
      set_error(`Failed to ${how} policy: ${r.error}`);
    }
    set_busy(false);
  };

  return (
    <CenteredPage wide>
      <div class="policy-page" data-testid="policy-page">
        <h1 class="page-title">Before you continue</h1>
        <p class="page-subtitle">
          {app.session().email_verified
            ? "To complete your account setup, please review and accept the following policies."
            : "Our policies have been updated. Please review and accept them to continue using Vaultmere."}
        </p>
        <ErrorBox message={error()} />
        <Show when={!loading()} fallback={<p class="row-center muted">Loading policies...</p>}>
          <For each={policies()}>
            {(p) => (
              <article class="card policy-card">
                <header class="policy-head">
                  <h2>{p.policy_title}</h2>
                  <span class="badge">Version {p.version}</span>
                </header>
                <div class="policy-content">{p.content}</div>
                <a
                  class="policy-link"
                  href={`${WEBSITE_BASE_URL}/legal/${policy_slug(p.policy_type)}`}
                  target="_blank"
                  rel="noopener noreferrer"
                >
                  View full policy ↗
                </a>
                <div class="policy-actions">
                  <Show when={skips_left(p) !== undefined} fallback={<span />}>
                    <button type="button" class="btn btn-ghost" disabled={busy()} onClick={() => decide(p, "skip")}>
                      Skip for now ({skips_left(p)} left)
                    </button>
                  </Show>
                  <button type="button" class="btn btn-primary" disabled={busy()} onClick={() => decide(p, "accept")}>
                    I Accept
                  </button>
                </div>
              </article>
            )}
          </For>
        </Show>
      </div>
    </CenteredPage>
  );
}
