// Named commands and events of the native side. Every failure (a rejection, an argument that
// cannot be sent, a reply of the wrong shape) comes back as an IpcClientError: nothing here
// throws, and no caller ever sees a half-read record.
import { decode, encode, is_plain_object, type Codec } from "../records/codec";
import { native_invoke, native_listen } from "./native";

export type IpcErrorKind = "NotFound" | "Unauthorized" | "Validation" | "Internal";

const CODES: Record<string, IpcErrorKind> = {
  not_found: "NotFound",
  unauthorized: "Unauthorized",
  validation: "Validation",
  internal: "Internal",
};

export const GENERIC_ERROR = "Something went wrong. Please check your connection and try again.";

export class IpcClientError {
  constructor(
    readonly kind: IpcErrorKind,
    readonly message: string,
  ) {}

  // What screens show: the generic connection text for internal failures.
  user_message(): string {
    return this.kind === "Internal" ? GENERIC_ERROR : this.message;
  }

  // The display text: the message as received, whatever the kind.
  toString(): string {
    return this.message;
  }
}

export type IpcResult<T> = { ok: true; value: T } | { ok: false; error: IpcClientError };

function debug_text(value: unknown): string {
  if (value instanceof Error) return `${value.name}: ${value.message}`;
  try {
    const s = JSON.stringify(value);
    if (s !== undefined) return s;
  } catch {
    // fall through
  }
  return String(value);
}

export function parse_ipc_error(value: unknown): IpcClientError {
  if (is_plain_object(value) && typeof value.code === "string" && typeof value.message === "string") {
    const kind = Object.prototype.hasOwnProperty.call(CODES, value.code) ? CODES[value.code] : undefined;
    if (kind) return new IpcClientError(kind, value.message);
  }
  return new IpcClientError("Internal", typeof value === "string" ? value : debug_text(value));
}

async function call<T>(cmd: string, args: Record<string, unknown>, reply: Codec<T>): Promise<IpcResult<T>> {
  let raw: unknown;
  try {
    raw = await native_invoke(cmd, args);
  } catch (rejected) {
    return { ok: false, error: parse_ipc_error(rejected) };
  }
  const read = decode(reply, raw);
  if (!read.ok) return { ok: false, error: new IpcClientError("Internal", read.error) };
  return { ok: true, value: read.value };
}

function refused(message: string): IpcResult<never> {
  return { ok: false, error: new IpcClientError("Internal", message) };
}

// One named argument: "request" for a record, otherwise the scalar's own name.
export async function ipc_invoke<A, T>(cmd: string, key: string, arg_codec: Codec<A>, value: A, reply: Codec<T>): Promise<IpcResult<T>> {
  const written = encode(arg_codec, value);
  if (!written.ok) return refused(written.error);
  const args: Record<string, unknown> = {};
  // An absent value is left out, so the native side sees no key rather than null.
  if (written.value !== undefined) args[key] = written.value;
  return call(cmd, args, reply);
}

// A record whose fields are the command's named arguments.
export async function ipc_invoke_with_args<A, T>(cmd: string, arg_codec: Codec<A>, value: A, reply: Codec<T>): Promise<IpcResult<T>> {
  const written = encode(arg_codec, value);
  if (!written.ok) return refused(written.error);
  if (!is_plain_object(written.value)) return refused(`${cmd}: the arguments must form an object`);
  return call(cmd, written.value, reply);
}

export function ipc_invoke_no_args<T>(cmd: string, reply: Codec<T>): Promise<IpcResult<T>> {
  return call(cmd, {}, reply);
}

// Subscribes for the life of the page. A payload that does not decode is dropped silently;
// so is a failed subscription.
export function ipc_listen_event<T>(event: string, payload: Codec<T>, handler: (value: T) => void): void {
  native_listen(event, (e) => {
    if (!is_plain_object(e) || !Object.prototype.hasOwnProperty.call(e, "payload")) return;
    const read = decode(payload, e.payload);
    if (read.ok) handler(read.value);
  }).catch(() => undefined);
}
