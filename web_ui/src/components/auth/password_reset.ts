import { SERVICE_BASE_URL } from "../../config";
import { PasswordResetRequest } from "../../records/account";
import { encode } from "../../records/codec";

// The only request the page makes itself. Its outcome is never shown: a refused or failed
// request reads the same as a sent one.
export async function request_password_reset(email: string, base = SERVICE_BASE_URL): Promise<boolean> {
  const body = encode(PasswordResetRequest, { email });
  if (!body.ok) return false;
  try {
    const res = await fetch(`${base}/password-reset/request`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body.value),
      credentials: "omit",
    });
    return res.ok;
  } catch {
    return false;
  }
}
