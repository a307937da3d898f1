// The page's only way to the program: everything goes through the global the shell
// injects, and nothing else in the page touches that global.

export interface CommandFailure {
  code?: string;
  message?: string | null;
}

interface ShellBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  callback(fn: (payload: unknown) => void): number;
  uncallback(id: number): void;
}

declare global {
  interface Window {
    __LODERA__?: ShellBridge;
  }
}

function shell(): ShellBridge {
  const bridge = window.__LODERA__;
  if (!bridge) throw new Error("Pont Lodera indisponible");
  return bridge;
}

// Calls a command by name with its named arguments (an empty object when none). Rejects
// with {code, message} for a program error or a plain text for a refusal of the shell.
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return shell().invoke(cmd, args) as Promise<T>;
  } catch (err) {
    return Promise.reject(err instanceof Error ? err.message : String(err));
  }
}

// The text to show for a failure: its `message`, or the fallback when it has none.
export function failureMessage(failure: unknown, fallback: string): string {
  if (failure !== null && typeof failure === "object" && "message" in failure) {
    const message = (failure as CommandFailure).message;
    if (typeof message === "string") return message;
  }
  return fallback;
}

export interface EventMessage<T> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => Promise<void>;

// Subscribes to an event sent to any target. The handler sees the whole message; the page
// reads its `payload`. The returned function drops the callback first, then ends the
// subscription on the shell's side.
export async function listen<T>(event: string, handler: (message: EventMessage<T>) => void): Promise<UnlistenFn> {
  const bridge = shell();
  const handlerId = bridge.callback((message) => handler(message as EventMessage<T>));
  let eventId: unknown;
  try {
    eventId = await bridge.invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: handlerId });
  } catch (err) {
    bridge.uncallback(handlerId);
    throw err;
  }
  let done = false;
  return async () => {
    if (done) return;
    done = true;
    bridge.uncallback(handlerId);
    await bridge.invoke("plugin:event|unlisten", { event, eventId });
  };
}

// A one-way stream from a command back to the page (download progress, for instance).
// It crosses the bridge as "__CHANNEL__:<id>" and delivers messages in the order the
// shell numbered them.
export class Channel<T> {
  readonly id: number;
  onmessage: (message: T) => void = () => {};
  #next = 0;
  #waiting = new Map<number, T>();

  constructor(onmessage?: (message: T) => void) {
    if (onmessage) this.onmessage = onmessage;
    this.id = shell().callback((raw) => this.#receive(raw));
  }

  #receive(raw: unknown): void {
    const numbered = raw as { index?: unknown; message?: T };
    if (raw === null || typeof raw !== "object" || typeof numbered.index !== "number") {
      this.onmessage(raw as T);
      return;
    }
    this.#waiting.set(numbered.index, numbered.message as T);
    while (this.#waiting.has(this.#next)) {
      const message = this.#waiting.get(this.#next) as T;
      this.#waiting.delete(this.#next);
      this.#next += 1;
      this.onmessage(message);
    }
  }

  // Stops delivery; later messages for this id are dropped by the shell's side.
  close(): void {
    shell().uncallback(this.id);
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}
