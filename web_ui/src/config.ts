// Build settings of the page. Neither follows the native side's API_BASE_URL: they are fixed
// when the page is built (VITE_SERVICE_URL, VITE_WEBSITE_URL).
const env = import.meta.env as Record<string, string | undefined>;

// Where the forgot-password form posts; the window's connect-src must admit its origin.
export const SERVICE_BASE_URL = (env.VITE_SERVICE_URL ?? "https://api.vaultmere.com").replace(/\/+$/, "");
// Under which policy texts are linked as /legal/{slug}.
export const WEBSITE_BASE_URL = (env.VITE_WEBSITE_URL ?? "https://vaultmere.com").replace(/\/+$/, "");
