// A scripted stand-in for the global the shell injects, for the page's component tests.
// Commands answer through handlers set per name; events are delivered to the callbacks
// the page registered with "plugin:event|listen".

import type { SessionInfo } from "../records";

type Handler = (args: Record<string, unknown>) => unknown;

export interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(failure: unknown): void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (failure: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

export class FakeShell {
  calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  #handlers = new Map<string, Handler>();
  #callbacks = new Map<number, (message: unknown) => void>();
  #listeners = new Map<number, { event: string; handler: number }>();
  #nextId = 1;

  constructor() {
    this.on("plugin:event|listen", (args) => {
      const id = this.#nextId++;
      this.#listeners.set(id, { event: args.event as string, handler: args.handler as number });
      return id;
    });
    this.on("plugin:event|unlisten", (args) => {
      this.#listeners.delete(args.eventId as number);
      return null;
    });
  }

  // Sets what a command answers: a value, or a handler's result (thrown = failure).
  on(cmd: string, handler: Handler): this {
    this.#handlers.set(cmd, handler);
    return this;
  }
  answer(cmd: string, value: unknown): this {
    return this.on(cmd, () => value);
  }
  fail(cmd: string, failure: unknown): this {
    return this.on(cmd, () => {
      throw failure;
    });
  }
  // The command answers only when the test settles the returned promise.
  hold<T = unknown>(cmd: string): Deferred<T> {
    const d = deferred<T>();
    this.on(cmd, () => d.promise);
    return d;
  }

  invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ cmd, args });
    const handler = this.#handlers.get(cmd);
    if (!handler) return Promise.reject(`Command ${cmd} not found`);
    try {
      return Promise.resolve(handler(args));
    } catch (failure) {
      return Promise.reject(failure);
    }
  }
  callback(fn: (message: unknown) => void): number {
    const id = this.#nextId++;
    this.#callbacks.set(id, fn);
    return id;
  }
  uncallback(id: number): void {
    this.#callbacks.delete(id);
  }

  // Hands a message to one registered callback (a channel's, say), as the shell does;
  // false when the page has dropped that callback.
  deliver(callbackId: number, message: unknown): boolean {
    const fn = this.#callbacks.get(callbackId);
    fn?.(message);
    return fn !== undefined;
  }

  // Delivers an event to every live subscription, as the shell does.
  emit(event: string, payload: unknown): void {
    for (const [id, listener] of this.#listeners) {
      if (listener.event !== event) continue;
      this.#callbacks.get(listener.handler)?.({ event, id, payload });
    }
  }
  subscriptions(): string[] {
    return [...this.#listeners.values()].map((l) => l.event);
  }
  names(): string[] {
    return this.calls.map((c) => c.cmd);
  }
  argsOf(cmd: string): Array<Record<string, unknown>> {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }
}

export function installShell(): FakeShell {
  const shell = new FakeShell();
  (window as unknown as { __LODERA__: FakeShell }).__LODERA__ = shell;
  return shell;
}

export const baseSession: SessionInfo = {
  connected: true,
  username: "marie",
  org: "Martin",
  webdavUrl: "https://dav.lodera.example",
  appUrl: "https://app.lodera.example",
  deviceName: "portable",
  syncRoot: "/home/marie/Coffre",
  syncZone: "/Famille",
  notifications: true,
  spaceId: "s1",
  spaceKind: "family",
  spaceCount: 1,
};

export function session(changes: Partial<SessionInfo> = {}): SessionInfo {
  return { ...baseSession, ...changes };
}
