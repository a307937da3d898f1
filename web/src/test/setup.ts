import { afterEach } from "vitest";

// Dates are read in one fixed zone, whatever the machine's.
process.env.TZ = "Europe/Paris";

if (typeof document !== "undefined") {
  const { cleanup } = await import("@testing-library/react");
  afterEach(() => cleanup());
}
