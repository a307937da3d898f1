import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { Channel, failureMessage, invoke, listen } from "./bridge";

// A scripted stand-in for what the shell injects.
class FakeShell {
  calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  callbacks = new Map<number, (payload: unknown) => void>();
  answers = new Map<string, (args: Record<string, unknown>) => Promise<unknown>>();
  nextId = 1;

  invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ cmd, args });
    const answer = this.answers.get(cmd);
    return answer ? answer(args) : Promise.reject(`Command ${cmd} not found`);
  }
  callback(fn: (payload: unknown) => void): number {
    const id = this.nextId++;
    this.callbacks.set(id, fn);
    return id;
  }
  uncallback(id: number): void {
    this.callbacks.delete(id);
  }
}

let fake: FakeShell;

beforeEach(() => {
  fake = new FakeShell();
  (globalThis as { window?: unknown }).window = { __LODERA__: fake };
});

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe("invoke", () => {
  it("sends the name and an empty object when there are no arguments", async () => {
    fake.answers.set("get_session", async () => ({ connected: false }));
    await expect(invoke("get_session")).resolves.toEqual({ connected: false });
    expect(fake.calls).toEqual([{ cmd: "get_session", args: {} }]);
  });

  it("passes both failure forms through unchanged", async () => {
    fake.answers.set("set_sync_zone", async () => {
      throw { code: "state", message: "base" };
    });
    await expect(invoke("set_sync_zone", { path: "/Docs" })).rejects.toEqual({ code: "state", message: "base" });
    await expect(invoke("nope")).rejects.toBe("Command nope not found");
  });

  it("rejects instead of throwing when the shell did not inject its global", async () => {
    delete (globalThis as { window?: { __LODERA__?: unknown } }).window!.__LODERA__;
    await expect(invoke("get_session")).rejects.toBe("Pont Lodera indisponible");
  });
});

describe("failureMessage", () => {
  it.each([
    [{ code: "other", message: "Une synchronisation est en cours." }, "Une synchronisation est en cours."],
    [{ code: "other", message: "" }, ""],
    [{ code: "other", message: null }, "repli"],
    [{ code: "other" }, "repli"],
    ["Command x not found", "repli"],
    [null, "repli"],
  ])("%j gives %j", (failure, shown) => {
    expect(failureMessage(failure, "repli")).toBe(shown);
  });
});

describe("listen", () => {
  it("subscribes for any target and delivers the whole message to the handler", async () => {
    fake.answers.set("plugin:event|listen", async () => 7);
    fake.answers.set("plugin:event|unlisten", async () => null);
    const seen: unknown[] = [];
    const unlisten = await listen<{ phase: string }>("sync:status", (m) => seen.push(m.payload));

    const { args } = fake.calls[0];
    expect(fake.calls[0].cmd).toBe("plugin:event|listen");
    expect(args).toEqual({ event: "sync:status", target: { kind: "Any" }, handler: args.handler });
    const handlerId = args.handler as number;
    fake.callbacks.get(handlerId)!({ event: "sync:status", id: 7, payload: { phase: "idle" } });
    expect(seen).toEqual([{ phase: "idle" }]);

    await unlisten();
    expect(fake.callbacks.has(handlerId)).toBe(false);
    expect(fake.calls[1]).toEqual({ cmd: "plugin:event|unlisten", args: { event: "sync:status", eventId: 7 } });
    await unlisten();
    expect(fake.calls).toHaveLength(2);
  });

  it("drops its callback when the subscription is refused", async () => {
    fake.answers.set("plugin:event|listen", async () => {
      throw "Command plugin:event|listen not allowed by ACL";
    });
    await expect(listen("sync:activity", () => {})).rejects.toMatch(/not allowed/);
    expect(fake.callbacks.size).toBe(0);
  });
});

describe("Channel", () => {
  it("crosses as its id and delivers numbered messages in order", () => {
    const got: number[] = [];
    const channel = new Channel<number>((m) => got.push(m));
    expect(JSON.stringify({ onEvent: channel })).toBe(`{"onEvent":"__CHANNEL__:${channel.id}"}`);
    const deliver = fake.callbacks.get(channel.id)!;
    deliver({ index: 1, message: 20 });
    expect(got).toEqual([]);
    deliver({ index: 0, message: 10 });
    deliver({ index: 2, message: 30 });
    expect(got).toEqual([10, 20, 30]);
    channel.close();
    expect(fake.callbacks.has(channel.id)).toBe(false);
  });
});
