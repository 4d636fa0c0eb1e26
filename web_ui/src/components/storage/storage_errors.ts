// What a failed storage test or save tells the user: the message lower-cased and tested
// against rows of substrings, the first row that matches wins; no match shows the message as
// received.

type Row = { any: string[]; all?: string[]; text: string };

function map_by(rows: Row[], message: string): string {
  const m = message.toLowerCase();
  for (const row of rows) {
    const hit = row.any.some((s) => m.includes(s)) && (row.all ?? []).every((s) => m.includes(s));
    if (hit) return row.text;
  }
  return message;
}

const STORAGE_ROWS: Row[] = [
  {
    any: ["nosuchbucket", "no such bucket", "bucket not found"],
    text: "Bucket not found — check the bucket name and region.",
  },
  {
    any: ["invalidregion", "incorrect region", "redirect"],
    text: "Region does not match bucket — check the bucket's actual region.",
  },
  {
    any: ["accessdenied", "access denied", "forbidden"],
    text: "Access denied — verify the access key has s3:GetObject and s3:PutObject permissions.",
  },
  {
    any: ["invalidsignature", "invalid access key", "invalid secret"],
    text: "Invalid credentials — check the access key and secret key.",
  },
  { any: ["timeout", "timed out", "connection refused"], text: "Connection timed out — check your network connectivity." },
];

export function map_storage_error(message: string): string {
  return map_by(STORAGE_ROWS, message);
}

const SFTP_ROWS: Row[] = [
  {
    any: ["authentication failed", "permission denied", "unauthorized"],
    text: "Authentication failed - check the username and password or private key.",
  },
  {
    any: ["timed out", "timeout"],
    text: "Connection timed out - check the server address, port, firewall, and network connection.",
  },
  { any: ["connection refused"], text: "Connection refused - check that SFTP is running on this port." },
  // Before "not reachable": a refused server key is reported inside "SFTP server not
  // reachable: Unknown server key", and the user must be told the server's identity changed.
  {
    any: ["server key", "host key"],
    text: "Server identity changed - the SFTP host key no longer matches the saved fingerprint. Do not continue unless you intentionally changed the server.",
  },
  {
    any: ["not reachable", "network", "could not resolve"],
    text: "Server not reachable - check the server address, port, and network connection.",
  },
  {
    any: ["remote folder is not writable", "not writable", "failed to open sftp file for writing"],
    text: "Remote folder is not writable - check permissions for this user.",
  },
  {
    any: ["no such file", "not found", "does not exist"],
    text: "Remote folder not found - create the folder or choose a different path.",
  },
  {
    any: ["private key could not be read", "key could not be read", "invalid key"],
    text: "Private key could not be read - paste a valid OpenSSH private key.",
  },
  { any: ["passphrase"], text: "Private key requires a passphrase." },
  { any: ["unsupported"], all: ["key"], text: "Private key format is not supported. Use an OpenSSH private key." },
  { any: ["no space", "disk full"], text: "Remote server is out of space." },
  { any: ["sftp"], text: "SFTP connection failed - check the server details and try again." },
];

export function map_sftp_storage_error(message: string): string {
  return map_by(SFTP_ROWS, message);
}

// A test whose reply is false did not pass, whatever the reply's shape says.
export const TEST_FALSE_TEXT = "Connection test failed.";
