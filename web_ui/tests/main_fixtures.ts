// Replies of the main views' commands as the native side writes them, small enough to read.
export const MACHINE = "5f2b8c1e-7a34-4d9b-b1c6-0e8f2a4d6c13";
export const USER = "7d3f1c2a-5b6e-4f80-9a1b-2c3d4e5f6a7b";
export const uid = (n: number, group = "00000000") => `${group}-0000-4000-8000-${n.toString(16).padStart(12, "0")}`;

export function config(n: number, over: Record<string, unknown> = {}) {
  return {
    storage_id: uid(900),
    source_directory: `/home/alex/Folder${n}`,
    config_id: uid(n, "c0000000"),
    display_name: `Folder ${n}`,
    storage_type: "Aws",
    config: { nonce: "AAECAwQFBgcICQoL", ciphertext: "c2VjcmV0", algorithm: "Aes256Gcm" },
    local_device_id: uid(800),
    physical_device_id: MACHINE,
    is_active: true,
    cleanup_type: "NoCleanup",
    exclusion_config: { entries: [] },
    ...over,
  };
}

export function version(n: number, over: Record<string, unknown> = {}) {
  return {
    version_id: uid(n, "e0000000"),
    version: 1,
    size: 100,
    status: "VerifiedOnRemoteStorage",
    created_at: "2025-01-10T10:00:00Z",
    ...over,
  };
}

export function file(n: number, path: string, versions: unknown[] = [version(n)]) {
  return {
    file_id: uid(n, "f0000000"),
    encrypted_name: [1],
    name_nonce: [2],
    blind_index: [n & 255, 7],
    path,
    size: 100 + n,
    file_updated_at: "2025-01-10T10:00:00Z",
    versions,
  };
}

export const page = (files: unknown[], has_more: boolean, next_cursor: number[] | null, total_files: number | null) => ({
  files,
  has_more,
  next_cursor,
  total_files,
});

export function job(n: number, over: Record<string, unknown> = {}) {
  return {
    id: uid(n, "b0000000"),
    backup_config_id: uid(1, "c0000000"),
    status: "completed",
    total_files: 10,
    original_bytes: 1000,
    uploaded_bytes: 250,
    deduplicated_bytes: 0,
    started_at: "2025-01-14T21:00:00Z",
    completed_at: "2025-01-14T21:01:01Z",
    ...over,
  };
}

export function job_detail(n: number, over: Record<string, unknown> = {}) {
  return {
    ...job(n),
    total_files_succeeded: 9,
    total_files_failed: 1,
    deduplicated_chunks: 0,
    error_message: null,
    files: [],
    ...over,
  };
}

export function restore_detail(n: number, over: Record<string, unknown> = {}) {
  return {
    id: uid(n, "a0000000"),
    backup_config_id: uid(1, "c0000000"),
    overwrite_behavior: "Overwrite",
    destination_type: "configured_storage",
    destination_storage_id: null,
    destination_prefix: "restored/u1/",
    status: "completed",
    total_files: 1,
    total_files_succeeded: 1,
    total_files_failed: 0,
    original_bytes: 10,
    restored_bytes: 10,
    error_message: null,
    started_at: "2025-01-14T21:00:00Z",
    completed_at: "2025-01-14T21:01:00Z",
    files: [],
    ...over,
  };
}

export const storage = (n: number, status: string, name = `Storage ${n}`, storage_type = "Aws") => ({
  id: uid(n, "50000000"),
  name,
  storage_type,
  status,
  created_at: "2025-01-01T00:00:00Z",
});

// A reply held back until the test lets it go.
export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}
