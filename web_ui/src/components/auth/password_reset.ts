import { SERVICE_BASE_URL } from "../../config";

// The only request the page makes itself. Its outcome is never shown: a refused or failed
// request reads the same as a sent one.
export async function request_password_reset(email: string, base = SERVICE_BASE_URL): Promise<boolean> {
  try {
    const res = await fetch(`${base}/password-reset/request`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ email }),
      credentials: "omit",
    });
    return res.ok;
  } catch {
    return false;
  }
}
