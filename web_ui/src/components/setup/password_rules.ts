// The encryption password's rules. Only the length is enforced; the other rows are advice.
import { scalar_length } from "../../helpers/text";

export const MIN_ENCRYPTION_PASSWORD = 12;
// Also the refusal of a new password in the settings' password change.
export const PASSWORD_TOO_SHORT = `Password must be at least ${MIN_ENCRYPTION_PASSWORD} characters`;

export interface ChecklistRow {
  text: string;
  met: boolean;
}

export function password_checklist(p: string): ChecklistRow[] {
  return [
    { text: `At least ${MIN_ENCRYPTION_PASSWORD} characters`, met: scalar_length(p) >= MIN_ENCRYPTION_PASSWORD },
    { text: "One upper-case letter", met: /\p{Uppercase}/u.test(p) },
    { text: "One lower-case letter", met: /\p{Lowercase}/u.test(p) },
    { text: "One number", met: /[0-9]/.test(p) },
    { text: "One symbol", met: /[^\p{Alphabetic}\p{N}\p{White_Space}]/u.test(p) },
  ];
}

// The submit check: mismatch first, then the length. Undefined when the password may be sent.
export function encryption_password_error(password: string, confirmation: string): string | undefined {
  if (password !== confirmation) return "Passwords do not match";
  if (scalar_length(password) < MIN_ENCRYPTION_PASSWORD) return PASSWORD_TOO_SHORT;
  return undefined;
}
