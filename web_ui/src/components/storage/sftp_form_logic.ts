// The SFTP form's rules as pure functions: when the form is ready, and what it sends.
import type { AddSftpStorageRequest, TestSftpConnectionRequest } from "../../records/storage";
import { parse_u16, trim_ws } from "../../helpers/text";

export type SftpAuthMethod = "password" | "private_key";

export interface SftpFields {
  storage_name: string;
  host: string;
  port: string;
  username: string;
  auth_method: SftpAuthMethod;
  password: string;
  private_key: string;
  private_key_passphrase: string;
  remote_root_path: string;
}

export const empty_sftp_fields = (): SftpFields => ({
  storage_name: "",
  host: "",
  port: "22",
  username: "",
  auth_method: "password",
  password: "",
  private_key: "",
  private_key_passphrase: "",
  remote_root_path: "",
});

export const NEEDS_TEST = "Test the connection before continuing.";
export const NEEDS_CONFIRMATION = "Confirm the server fingerprint before continuing.";

// A number input cannot hold "abc", yet the field's text is what is checked.
export function parse_port(text: string): number | undefined {
  const n = parse_u16(text);
  return n === undefined || n === 0 ? undefined : n;
}

export function readiness_message(f: SftpFields, confirmed: string | undefined, pending: string | undefined): string | undefined {
  if (trim_ws(f.storage_name) === "") return "Storage name is required.";
  if (trim_ws(f.host) === "") return "Server is required.";
  if (parse_port(f.port) === undefined) return "Port must be between 1 and 65535.";
  if (trim_ws(f.username) === "") return "Username is required.";
  if (f.auth_method === "password" && f.password === "") return "Password is required for password authentication.";
  if (f.auth_method === "private_key" && trim_ws(f.private_key) === "")
    return "SSH private key is required for private key authentication.";
  if (trim_ws(f.remote_root_path) === "") return "Remote folder is required.";
  if (!trim_ws(f.remote_root_path).startsWith("/")) return "Remote folder must start with /.";
  if (confirmed !== undefined) return undefined;
  if (pending !== undefined) return NEEDS_CONFIRMATION;
  return NEEDS_TEST;
}

// Values go untrimmed; trimming serves only the checks.
export function connection_request(f: SftpFields, known_host_key: string | undefined): TestSftpConnectionRequest {
  return {
    host: f.host,
    port: parse_port(f.port) ?? 22,
    username: f.username,
    auth_method: f.auth_method,
    password: f.password === "" ? undefined : f.password,
    private_key_pem: trim_ws(f.private_key) === "" ? undefined : f.private_key,
    private_key_passphrase: f.private_key_passphrase === "" ? undefined : f.private_key_passphrase,
    remote_root_path: f.remote_root_path,
    known_host_key,
  };
}

export function save_request(f: SftpFields, confirmed: string | undefined): AddSftpStorageRequest {
  return { storage_name: f.storage_name, ...connection_request(f, confirmed) };
}
