import { cleanup } from "@solidjs/testing-library";
import { afterEach } from "vitest";

afterEach(() => {
  cleanup();
  delete (window as unknown as { vaultmere?: unknown }).vaultmere;
  window.localStorage.clear();
});
