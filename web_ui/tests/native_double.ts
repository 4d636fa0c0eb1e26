// A scripted native side for component tests: each command answers through its handler
// (a value resolves, a thrown value rejects); every call is recorded.
export type Handler = (args: Record<string, any>) => unknown;

export interface NativeDouble {
  calls: { cmd: string; args: Record<string, any> }[];
  emit(event: string, payload: unknown): void;
  called(cmd: string): Record<string, any>[];
}

export function install_native(handlers: Record<string, Handler>): NativeDouble {
  const listeners: Record<string, ((e: unknown) => void)[]> = {};
  const calls: NativeDouble["calls"] = [];
  (window as any).vaultmere = {
    core: {
      invoke(cmd: string, args: Record<string, any>) {
        calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
        const h = handlers[cmd];
        if (!h) return Promise.reject(`Command ${cmd} not found`);
        try {
          return Promise.resolve(h(args));
        } catch (e) {
          return Promise.reject(e);
        }
      },
    },
    event: {
      listen(event: string, handler: (e: unknown) => void) {
        (listeners[event] ??= []).push(handler);
        return Promise.resolve(() => undefined);
      },
    },
  };
  return {
    calls,
    emit(event, payload) {
      for (const h of listeners[event] ?? []) h({ event, id: 1, payload });
    },
    called: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
  };
}

export const error = (code: string, message: string) => {
  throw { code, message };
};

export const tick = () => new Promise((r) => setTimeout(r, 0));
export async function flush(times = 5) {
  for (let i = 0; i < times; i++) await tick();
}
