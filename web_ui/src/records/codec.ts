// The one way records cross the bridge: each record is declared once as a field table, and
// the same table reads replies and events and writes arguments. A reader either returns the
// whole record or fails with the path of the first field it could not read; it never hands
// out a half-filled record.
import { parse_rfc3339, type Instant } from "./rfc3339";

export class CodecError extends Error {
  constructor(
    readonly path: string,
    readonly reason: string,
  ) {
    super(`${path}: ${reason}`);
    this.name = "CodecError";
  }
}

export interface Codec<T> {
  readonly label: string;
  // Throws CodecError; callers outside this module use `decode`.
  read(value: unknown, path: string): T;
  // A script value ready for the bridge; throws CodecError for a value that cannot travel.
  write(value: T, path: string): unknown;
}

export type ValueOf<C> = C extends Codec<infer T> ? T : never;

export type Decoded<T> = { ok: true; value: T } | { ok: false; error: string };

export function decode<T>(codec: Codec<T>, value: unknown): Decoded<T> {
  try {
    return { ok: true, value: codec.read(value, codec.label) };
  } catch (e) {
    if (e instanceof CodecError) return { ok: false, error: e.message };
    return { ok: false, error: `${codec.label}: ${String(e)}` };
  }
}

export function encode<T>(codec: Codec<T>, value: T): { ok: true; value: unknown } | { ok: false; error: string } {
  try {
    return { ok: true, value: codec.write(value, codec.label) };
  } catch (e) {
    if (e instanceof CodecError) return { ok: false, error: e.message };
    return { ok: false, error: `${codec.label}: ${String(e)}` };
  }
}

function kind_of(value: unknown): string {
  if (value === null) return "null";
  if (Array.isArray(value)) return "an array";
  if (value instanceof Uint8Array) return "a byte array";
  return typeof value === "object" ? "an object" : `a ${typeof value}`;
}

export function is_plain_object(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value) && !(value instanceof Uint8Array);
}

// ---- scalars ---------------------------------------------------------------------------

export const text: Codec<string> = {
  label: "text",
  read(v, path) {
    if (typeof v !== "string") throw new CodecError(path, `expected text, found ${kind_of(v)}`);
    return v;
  },
  write(v, path) {
    if (typeof v !== "string") throw new CodecError(path, `expected text, found ${kind_of(v)}`);
    return v;
  },
};

export const bool: Codec<boolean> = {
  label: "boolean",
  read(v, path) {
    if (typeof v !== "boolean") throw new CodecError(path, `expected a boolean, found ${kind_of(v)}`);
    return v;
  },
  write(v, path) {
    if (typeof v !== "boolean") throw new CodecError(path, `expected a boolean, found ${kind_of(v)}`);
    return v;
  },
};

export type IntWidth = "u8" | "u16" | "u32" | "i32" | "u64" | "i64";

const INT_RANGE: Record<IntWidth, [number, number]> = {
  u8: [0, 255],
  u16: [0, 65535],
  u32: [0, 4294967295],
  i32: [-2147483648, 2147483647],
  // The page holds numbers as doubles: 2^64 and 2^63 are the nearest doubles of the limits.
  u64: [0, 2 ** 64],
  i64: [-(2 ** 63), 2 ** 63],
};

// 64-bit fields: exact up to 2^53-1 and kept as the rounded number above, never refused on
// reading; an argument above 2^53-1 is refused before it is sent.
export function int(width: IntWidth): Codec<number> {
  const [min, max] = INT_RANGE[width];
  const wide = width === "u64" || width === "i64";
  const check = (v: unknown, path: string): number => {
    if (typeof v !== "number") throw new CodecError(path, `expected an integer (${width}), found ${kind_of(v)}`);
    if (!Number.isInteger(v)) throw new CodecError(path, `expected an integer (${width}), found ${v}`);
    if (v < min || v > max) throw new CodecError(path, `${v} is out of range for ${width}`);
    return v;
  };
  return {
    label: width,
    read: check,
    write(v, path) {
      check(v, path);
      if (wide && Math.abs(v) > Number.MAX_SAFE_INTEGER) throw new CodecError(path, `${v} is beyond the exact integers a page can send`);
      return v;
    },
  };
}

export const u16 = int("u16");
export const u32 = int("u32");
export const i32 = int("i32");
export const u64 = int("u64");
export const i64 = int("i64");

const UUID_RE = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;

export const uuid: Codec<string> = {
  label: "UUID",
  read(v, path) {
    if (typeof v !== "string" || !UUID_RE.test(v)) throw new CodecError(path, `expected a UUID, found ${describe(v)}`);
    return v.toLowerCase();
  },
  write(v, path) {
    if (typeof v !== "string" || !UUID_RE.test(v)) throw new CodecError(path, `expected a UUID, found ${describe(v)}`);
    return v.toLowerCase();
  },
};

export const date_time: Codec<Instant> = {
  label: "date-time",
  read(v, path) {
    if (typeof v !== "string") throw new CodecError(path, `expected an RFC 3339 date-time, found ${kind_of(v)}`);
    const t = parse_rfc3339(v);
    if (!t) throw new CodecError(path, `expected an RFC 3339 date-time, found ${JSON.stringify(v)}`);
    return t;
  },
  write(v) {
    return v.text;
  },
};

// Byte strings travel as arrays of integers 0 to 255; a Uint8Array would become an object.
export const bytes: Codec<number[]> = {
  label: "bytes",
  read(v, path) {
    if (!Array.isArray(v)) throw new CodecError(path, `expected a byte array, found ${kind_of(v)}`);
    return v.map((b, i) => {
      if (typeof b !== "number" || !Number.isInteger(b) || b < 0 || b > 255)
        throw new CodecError(`${path}[${i}]`, `expected a byte, found ${describe(b)}`);
      return b;
    });
  },
  write(v, path) {
    if (!Array.isArray(v) && !((v as unknown) instanceof Uint8Array)) throw new CodecError(path, `expected bytes, found ${kind_of(v)}`);
    const src = v as ArrayLike<number>;
    const out: number[] = [];
    for (let i = 0; i < src.length; i++) {
      const b = src[i];
      if (typeof b !== "number" || !Number.isInteger(b) || b < 0 || b > 255)
        throw new CodecError(`${path}[${i}]`, `expected a byte, found ${describe(b)}`);
      out.push(b);
    }
    return out;
  },
};

// A text that must be one of a fixed set (enums without data travel as their name).
export function text_enum<const V extends string>(label: string, values: readonly V[]): Codec<V> {
  const check = (v: unknown, path: string): V => {
    if (typeof v !== "string" || !(values as readonly string[]).includes(v)) throw new CodecError(path, `unknown ${label} ${describe(v)}`);
    return v as V;
  };
  return { label, read: check, write: check };
}

export function list<T>(item: Codec<T>): Codec<T[]> {
  return {
    label: `list of ${item.label}`,
    read(v, path) {
      if (!Array.isArray(v)) throw new CodecError(path, `expected a list, found ${kind_of(v)}`);
      return v.map((e, i) => item.read(e, `${path}[${i}]`));
    },
    write(v, path) {
      if (!Array.isArray(v)) throw new CodecError(path, `expected a list, found ${kind_of(v)}`);
      return v.map((e, i) => {
        const out = item.write(e, `${path}[${i}]`);
        // JSON would turn a hole into null: an absent element has no place in a list.
        if (out === undefined) throw new CodecError(`${path}[${i}]`, "absent value in a list");
        return out;
      });
    },
  };
}

// A reply that may be null (an optional result such as check_for_updates).
export function nullable<T>(inner: Codec<T>): Codec<T | undefined> {
  return {
    label: `optional ${inner.label}`,
    read(v, path) {
      return v === null || v === undefined ? undefined : inner.read(v, path);
    },
    write(v, path) {
      return v === undefined ? undefined : inner.write(v, path);
    },
  };
}

// Replies of commands that answer nothing: any value is accepted (the shell sends null).
export const nothing: Codec<null> = {
  label: "nothing",
  read() {
    return null;
  },
  write() {
    return undefined;
  },
};

// ---- records ---------------------------------------------------------------------------

type Mode = "required" | "optional" | "null_when_absent" | "defaulted";

export interface FieldSpec<T, M extends Mode = Mode> {
  readonly codec: Codec<T>;
  readonly mode: M;
  readonly fallback?: T;
}

export const req = <T>(codec: Codec<T>): FieldSpec<T, "required"> => ({ codec, mode: "required" });
// Absent or null reads as absent; an absent value is left out when written.
export const opt = <T>(codec: Codec<T>): FieldSpec<T, "optional"> => ({ codec, mode: "optional" });
// As `opt`, but written as null (records whose every key the native side expects).
export const opt_null = <T>(codec: Codec<T>): FieldSpec<T, "null_when_absent"> => ({ codec, mode: "null_when_absent" });
export const defaulted = <T>(codec: Codec<T>, fallback: T): FieldSpec<T, "defaulted"> => ({
  codec,
  mode: "defaulted",
  fallback,
});

type Fields = Record<string, FieldSpec<any, Mode>>;
type Simplify<T> = { [K in keyof T]: T[K] } & {};
type OptionalKeys<S extends Fields> = {
  [K in keyof S]: S[K] extends FieldSpec<any, "optional" | "null_when_absent"> ? K : never;
}[keyof S];
type RequiredKeys<S extends Fields> = Exclude<keyof S, OptionalKeys<S>>;
export type RecordOf<S extends Fields> = Simplify<
  { [K in RequiredKeys<S>]: S[K] extends FieldSpec<infer T, any> ? T : never } & {
    [K in OptionalKeys<S>]?: S[K] extends FieldSpec<infer T, any> ? T : never;
  }
>;

export interface RecordCodec<T> extends Codec<T> {
  readonly keys: readonly string[];
}

export function record<S extends Fields>(name: string, fields: S): RecordCodec<RecordOf<S>> {
  const keys = Object.keys(fields);
  return {
    label: name,
    keys,
    read(v, path) {
      if (!is_plain_object(v)) throw new CodecError(path, `expected ${name} as an object, found ${kind_of(v)}`);
      const out: Record<string, unknown> = {};
      for (const key of keys) {
        const spec = fields[key];
        const present = Object.prototype.hasOwnProperty.call(v, key);
        const raw = present ? v[key] : undefined;
        const at = `${path}.${key}`;
        switch (spec.mode) {
          case "required":
            if (!present) throw new CodecError(at, "missing field");
            out[key] = spec.codec.read(raw, at);
            break;
          case "optional":
          case "null_when_absent":
            if (raw !== undefined && raw !== null) out[key] = spec.codec.read(raw, at);
            break;
          case "defaulted":
            out[key] = raw === undefined ? spec.fallback : spec.codec.read(raw, at);
            break;
        }
      }
      return out as RecordOf<S>;
    },
    write(v, path) {
      if (!is_plain_object(v)) throw new CodecError(path, `expected ${name} as an object, found ${kind_of(v)}`);
      const out: Record<string, unknown> = {};
      for (const key of keys) {
        const spec = fields[key];
        const value = (v as Record<string, unknown>)[key];
        const at = `${path}.${key}`;
        if (value === undefined || value === null) {
          if (spec.mode === "required") throw new CodecError(at, "missing field");
          if (spec.mode === "null_when_absent") out[key] = null;
          if (spec.mode === "defaulted") out[key] = spec.codec.write(spec.fallback, at);
          continue;
        }
        const written = spec.codec.write(value, at);
        if (written !== undefined) out[key] = written;
      }
      return out;
    },
  };
}

// ---- tagged unions ---------------------------------------------------------------------

type Variants = Record<string, RecordCodec<any>>;
export type UnionOf<V extends Variants> = {
  [K in keyof V & string]: Simplify<{ kind: K } & ValueOf<V[K]>>;
}[keyof V & string];

function split_kind(v: unknown, path: string): [string, Record<string, unknown>] {
  if (!is_plain_object(v) || typeof v.kind !== "string") throw new CodecError(path, "expected a tagged value");
  const { kind, ...rest } = v;
  return [kind as string, rest];
}

// {"Variant": {fields}}: exactly one key, the variant name.
export function externally_tagged<V extends Variants>(name: string, variants: V): Codec<UnionOf<V>> {
  return {
    label: name,
    read(v, path) {
      if (!is_plain_object(v)) throw new CodecError(path, `expected ${name} as an object, found ${kind_of(v)}`);
      const keys = Object.keys(v);
      if (keys.length !== 1) throw new CodecError(path, `expected one variant key, found ${keys.length}`);
      const kind = keys[0];
      const codec = Object.prototype.hasOwnProperty.call(variants, kind) ? variants[kind] : undefined;
      if (!codec) throw new CodecError(path, `unknown variant ${JSON.stringify(kind)} of ${name}`);
      return { kind, ...codec.read(v[kind], `${path}.${kind}`) } as UnionOf<V>;
    },
    write(v, path) {
      const [kind, rest] = split_kind(v, path);
      const codec = variants[kind];
      if (!codec) throw new CodecError(path, `unknown variant ${JSON.stringify(kind)} of ${name}`);
      return { [kind]: codec.write(rest, `${path}.${kind}`) };
    },
  };
}

// {"<tag>": "Variant", ...fields}: the tag first, the variant's fields beside it.
export function internally_tagged<V extends Variants>(name: string, tag: string, variants: V): Codec<UnionOf<V>> {
  return {
    label: name,
    read(v, path) {
      if (!is_plain_object(v)) throw new CodecError(path, `expected ${name} as an object, found ${kind_of(v)}`);
      if (!Object.prototype.hasOwnProperty.call(v, tag)) throw new CodecError(`${path}.${tag}`, "missing field");
      const kind = v[tag];
      if (typeof kind !== "string" || !Object.prototype.hasOwnProperty.call(variants, kind))
        throw new CodecError(`${path}.${tag}`, `unknown variant ${describe(kind)} of ${name}`);
      return { kind, ...variants[kind].read(v, path) } as UnionOf<V>;
    },
    write(v, path) {
      const [kind, rest] = split_kind(v, path);
      const codec = variants[kind];
      if (!codec) throw new CodecError(path, `unknown variant ${JSON.stringify(kind)} of ${name}`);
      return { [tag]: kind, ...(codec.write(rest, path) as Record<string, unknown>) };
    },
  };
}

function describe(v: unknown): string {
  if (typeof v === "string") return JSON.stringify(v);
  if (typeof v === "number" || typeof v === "boolean" || v === null) return String(v);
  return kind_of(v);
}
