// Runs one walk: serves the built page on loopback with the window's content security policy,
// drives Debian's Chromium through it with the fake shell installed, takes a screenshot per
// step and writes every native call the page made to calls.jsonl.
//
// A walk fails on a page error, a policy violation, a request that leaves the test server
// (unless the walk answers it), an unknown command or refused arguments, or a failed step.
import { createServer } from "node:http";
import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const WEB_UI = resolve(here, "..");
export const SERVICE_ORIGIN = "https://api.vaultmere.com";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".json": "application/json",
};

// The window's policy, completed per response with a fresh script nonce.
export function content_security_policy(nonce) {
  return [
    "default-src 'self'",
    `script-src 'self' 'wasm-unsafe-eval' 'nonce-${nonce}'`,
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self' data: blob:",
    `connect-src 'self' ${SERVICE_ORIGIN}`,
    "font-src 'self' data:",
  ].join("; ");
}

function serve(dist) {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
    let file = normalize(join(dist, path));
    if (!file.startsWith(dist) || !existsSync(file) || statSync(file).isDirectory()) file = join(dist, "index.html");
    const type = TYPES[extname(file)] || "application/octet-stream";
    const headers = { "Content-Type": type, "Cache-Control": "no-store" };
    if (type.startsWith("text/html")) headers["Content-Security-Policy"] = content_security_policy(randomBytes(16).toString("base64"));
    res.writeHead(200, headers);
    res.end(readFileSync(file));
  });
  return new Promise((ok) => server.listen(0, "127.0.0.1", () => ok(server)));
}

// Reply templates for the fake shell: the first reply of each fixture record.
export function fixture_templates() {
  const dir = resolve(WEB_UI, "../tests/fixtures/ui_records");
  const templates = {};
  for (const file of [
    "account.json",
    "devices.json",
    "policies.json",
    "storage.json",
    "backup_config.json",
    "events.json",
    "backup_jobs.json",
    "restores.json",
    "files.json",
    "maintenance.json",
    "session.json",
  ]) {
    for (const rec of JSON.parse(readFileSync(join(dir, file), "utf8")).records) {
      if (rec.replies && rec.replies.length > 0) templates[rec.record] = rec.replies[0].json;
    }
  }
  templates.PendingPolicyResponse = templates.GetPendingPoliciesResponse.list[0];
  // The inner records of the main views' replies.
  templates.RemoteStorageSummary = templates.ListRemoteStoragesResponse.list[0];
  templates.DecryptedBackupJobDetail = templates.DecryptedBackupJobDetailResponse.job;
  templates.DecryptedBackupJobFileSummary = templates.DecryptedBackupJobDetail.files[0];
  templates.DecryptedRestoreJobDetail = templates.DecryptedRestoreJobDetailResponse.job;
  templates.DecryptedRestoreJobFileSummary = templates.DecryptedRestoreJobDetail.files[0];
  return templates;
}

const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export class Walk {
  constructor(name, { artifacts, dist, scenario, clock, color_scheme }) {
    this.name = name;
    this.dir = join(artifacts, name);
    this.dist = dist;
    this.scenario = scenario;
    this.clock = clock;
    this.color_scheme = color_scheme || "light";
    this.failures = [];
    this.calls = [];
    this.step_no = 0;
    this.aside_no = 0;
    this.routes = [];
  }

  fail(message) {
    this.failures.push(message);
  }

  // Answers requests to an outside address instead of refusing them (the reset POST).
  answer(matcher, handler) {
    this.routes.push({ matcher, handler });
  }

  async start() {
    rmSync(this.dir, { recursive: true, force: true });
    mkdirSync(this.dir, { recursive: true });
    this.server = await serve(this.dist);
    this.origin = `http://127.0.0.1:${this.server.address().port}`;
    this.profile = mkdtempSync(join(tmpdir(), "vaultmere-walk-"));
    this.context = await chromium.launchPersistentContext(this.profile, {
      executablePath: process.env.VAULTMERE_CHROMIUM || "/usr/bin/chromium",
      args: CHROMIUM_FLAGS,
      headless: true,
      viewport: { width: 1280, height: 800 },
      timezoneId: "Europe/Berlin",
      locale: "de-DE",
      colorScheme: this.color_scheme,
    });
    await this.context.exposeBinding("__vm_log_call", (_src, entry) => {
      this.calls.push(entry);
    });
    await this.context.exposeBinding("__vm_fail", (_src, message) => this.fail(message));
    const fake = readFileSync(join(here, "fake_shell.js"), "utf8");
    const config = { ...this.scenario, templates: fixture_templates() };
    await this.context.addInitScript({ content: `${fake}\ninstall_fake_shell(${JSON.stringify(config)});` });
    await this.context.route("**/*", async (route) => {
      const req = route.request();
      const url = req.url();
      if (url.startsWith(this.origin + "/") || url === this.origin) return route.continue();
      for (const r of this.routes) if (r.matcher(req)) return r.handler(route, req);
      this.fail(`request off the test server: ${req.method()} ${url}`);
      return route.abort("blockedbyclient");
    });
    this.page = this.context.pages()[0] || (await this.context.newPage());
    this.page.on("pageerror", (e) => this.fail(`page error: ${e.message}`));
    this.page.on("console", (m) => {
      const text = m.text();
      if (/Content Security Policy|Refused to (load|execute|connect|apply)/i.test(text)) this.fail(`console: ${text}`);
      for (const secret of this.secrets()) if (text.includes(secret)) this.fail(`the console showed a secret: ${text}`);
    });
    if (this.clock) await this.page.clock.install({ time: new Date(this.clock) });
    await this.open();
  }

  async open() {
    await this.page.goto(this.origin + "/");
    await this.page.waitForSelector('body[data-app-ready="true"]');
  }

  // NN-step.png at the current size; `narrow` also takes NN-step-390.png at 390×844. An
  // `aside` is named after the step before it (NNa-step.png, NNb-…) and leaves the numbers of
  // the steps after it as they were.
  async shot(step, { narrow = false, aside = false } = {}) {
    if (aside) this.aside_no += 1;
    else [this.step_no, this.aside_no] = [this.step_no + 1, 0];
    const suffix = aside ? String.fromCharCode(0x60 + this.aside_no) : "";
    const base = `${String(this.step_no).padStart(2, "0")}${suffix}-${step}`;
    await this.page.evaluate(() => document.fonts.ready);
    await this.page.screenshot({ path: join(this.dir, `${base}.png`), fullPage: true });
    if (narrow) {
      const size = this.page.viewportSize();
      await this.page.setViewportSize({ width: 390, height: 844 });
      await this.page.screenshot({ path: join(this.dir, `${base}-390.png`), fullPage: true });
      await this.page.setViewportSize(size);
    }
  }

  secrets() {
    return this.scenario.secrets || [];
  }

  // No typed secret may stay in the page's storage or its address.
  async check_no_secret_kept() {
    const kept = await this.page.evaluate(() => {
      const all = [location.href];
      for (const store of [localStorage, sessionStorage])
        for (let i = 0; i < store.length; i++) all.push(store.key(i) + "=" + store.getItem(store.key(i)));
      return all.join("\n");
    });
    for (const secret of this.secrets()) if (kept.includes(secret)) this.fail(`a secret was kept in storage or the URL`);
  }

  async stop() {
    writeFileSync(join(this.dir, "calls.jsonl"), this.calls.map((c) => JSON.stringify(c)).join("\n") + (this.calls.length ? "\n" : ""));
    await this.context?.close().catch(() => undefined);
    this.server?.close();
    rmSync(this.profile, { recursive: true, force: true });
  }
}

// Runs `body(walk, page)` and exits non-zero when the walk failed.
export async function run_walk(name, scenario, body, { clock, color_scheme } = {}) {
  const artifacts = process.env.VAULTMERE_UI_ARTIFACTS || resolve(WEB_UI, "../build/ui-artifacts");
  const dist = resolve(process.env.VAULTMERE_UI_DIST || join(WEB_UI, "dist"));
  if (!existsSync(join(dist, "index.html"))) {
    console.error(`walk ${name}: no built page in ${dist} (run the build first)`);
    process.exit(2);
  }
  const walk = new Walk(name, { artifacts, dist, scenario, clock, color_scheme });
  let error;
  try {
    await walk.start();
    await body(walk, walk.page);
    await walk.check_no_secret_kept();
  } catch (e) {
    error = e;
    await walk.shot("failure").catch(() => undefined);
  } finally {
    await walk.stop();
  }
  if (error) walk.failures.unshift(`step failed: ${error.stack || error}`);
  if (walk.failures.length > 0) {
    console.error(`walk ${name} FAILED:\n  ${walk.failures.join("\n  ")}`);
    process.exit(1);
  }
  console.log(`walk ${name} passed: ${walk.step_no} screenshots and ${walk.calls.length} calls in ${walk.dir}`);
}
