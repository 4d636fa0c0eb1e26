// The pure parts of the security tab: the typed-back recovery key, the password change's
// checks and this device's facts.
import { scalar_length, scalar_prefix } from "../../../helpers/text";
import { MIN_ENCRYPTION_PASSWORD, PASSWORD_TOO_SHORT } from "../../setup/password_rules";

// Upper case, and nothing but letters and digits: a key typed in lower case, without its
// hyphens or with spaces and line breaks still matches.
export function normalize_rk(text: string): string {
  return text.toUpperCase().replace(/[^\p{Alphabetic}\p{N}]/gu, "");
}

export const rk_matches = (typed: string, key: string) => normalize_rk(typed) === normalize_rk(key);

// Mismatch first, then emptiness, then set-up's own length rule.
export function password_change_error(new_password: string, confirmation: string): string | undefined {
  if (new_password !== confirmation) return "New passwords do not match.";
  if (new_password === "") return "New password cannot be empty.";
  if (scalar_length(new_password) < MIN_ENCRYPTION_PASSWORD) return PASSWORD_TOO_SHORT;
  return undefined;
}

// "linux" → "Linux", "windows server" → "Windows Server".
export function capitalize_words(text: string): string {
  return text.replace(/(^|\s)(\S)/gu, (_, space: string, first: string) => space + first.toUpperCase());
}

export function short_machine_id(id: string): string {
  return scalar_length(id) > 16 ? `${scalar_prefix(id, 16)}...` : id;
}
