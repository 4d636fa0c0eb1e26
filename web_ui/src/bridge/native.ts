// The one module that knows the shell's global object. Everything else reaches the native
// side through ipc.ts.

export interface NativeEvent {
  event: string;
  id: number;
  payload: unknown;
}

interface ShellGlobal {
  core: { invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> };
  event: { listen(event: string, handler: (e: NativeEvent) => void): Promise<() => void> };
}

function shell(): ShellGlobal | undefined {
  if (typeof window === "undefined") return undefined;
  return (window as unknown as { vaultmere?: ShellGlobal }).vaultmere;
}

export function native_invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  const s = shell();
  if (!s) return Promise.reject("The native bridge is not available");
  try {
    return s.core.invoke(cmd, args);
  } catch (e) {
    return Promise.reject(e);
  }
}

export function native_listen(event: string, handler: (e: NativeEvent) => void): Promise<() => void> {
  const s = shell();
  if (!s) return Promise.reject("The native bridge is not available");
  try {
    return s.event.listen(event, handler);
  } catch (e) {
    return Promise.reject(e);
  }
}
