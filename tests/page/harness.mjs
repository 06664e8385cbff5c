// The page under test: the real files of web/, served over loopback the way the app's private
// scheme serves them, in Debian's Chromium with a scripted window.__HOST_BRIDGE__ and a clock
// that moves only when a test says so.
//
// A test file calls usePage() once: one browser for the file, a fresh context per open().

import { after, afterEach, before } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { chromium } from "playwright-core";

export const WEB_DIR = path.resolve(import.meta.dirname, "../../web");
export const WEB_ORIGIN = "https://vpn-kivo.example";
export const CHROMIUM = process.env.KIVO_CHROMIUM || "/usr/bin/chromium";
const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export const DISCONNECTED = { connected: false, ipv4: false, ipv6: false, location_id: null, protocol: null };

const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".otf": "application/font-sfnt",
};

async function readAsset(key) {
  if (!Object.hasOwn(TYPES, path.extname(key))) {
    return null;
  }
  const file = path.join(WEB_DIR, key);
  if (!file.startsWith(WEB_DIR + path.sep)) {
    return null;
  }
  try {
    return await fs.readFile(file);
  } catch {
    return null;
  }
}

// The app's lookup: the key, the key with ".html", the key's "/index.html", and else the page.
async function serveAsset(request, response) {
  let key = decodeURIComponent(new URL(request.url, "http://localhost").pathname);
  if (!key.startsWith("/")) {
    key = "/" + key;
  }
  for (const candidate of [key, key + ".html", key.replace(/\/?$/, "/index.html"), "/index.html"]) {
    const body = await readAsset(candidate);
    if (body !== null) {
      response.writeHead(200, { "Content-Type": TYPES[path.extname(candidate)], "Cache-Control": "no-store" });
      response.end(body);
      return;
    }
  }
  response.writeHead(500).end();
}

export async function startServer() {
  const server = http.createServer((request, response) => {
    serveAsset(request, response).catch(() => response.writeHead(500).end());
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
}

// Runs in the page before its scripts. Answers come from `responses`: command -> answer, or a
// list of answers used in turn (the last one stays). An answer is {value}, {error} or {hold:true};
// held calls wait until the test settles them. Unscripted commands are refused as the app
// refuses unknown ones.
function installBridge(config) {
  if (!sessionStorage.getItem("kivo-test-seeded")) {
    for (const [key, value] of Object.entries(config.storage)) {
      localStorage.setItem(key, value);
    }
    sessionStorage.setItem("kivo-test-seeded", "1");
  }
  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  const control = { calls: [], held: [], responses: config.responses };
  window.__bridgeControl = control;
  if (!config.bridge) {
    return;
  }
  const invoke = (command, args) => {
    control.calls.push({ command, args: args === undefined ? null : clone(args) });
    let answer = control.responses[command];
    if (Array.isArray(answer)) {
      answer = answer.length > 1 ? answer.shift() : answer[0];
    }
    if (answer === undefined) {
      return Promise.reject(`Command ${command} not found`);
    }
    if (answer.hold) {
      return new Promise((resolve, reject) => control.held.push({ command, resolve, reject }));
    }
    return "error" in answer ? Promise.reject(clone(answer.error)) : Promise.resolve(clone(answer.value));
  };
  const bridge = Object.freeze({ core: Object.freeze({ invoke }) });
  Object.defineProperty(window, "__HOST_BRIDGE__", { value: bridge, enumerable: false });
}

export class PageUnderTest {
  constructor(context, page, errors) {
    this.context = context;
    this.page = page;
    this.errors = errors;
  }

  locator(selector) {
    return this.page.locator(selector);
  }

  // Every command the page called so far, as [{command, args}].
  async calls(command) {
    const calls = await this.page.evaluate(() => window.__bridgeControl.calls);
    return command === undefined ? calls : calls.filter((call) => call.command === command);
  }

  async commands() {
    return (await this.calls()).map((call) => call.command);
  }

  async respond(command, answer) {
    await this.page.evaluate(([c, a]) => {
      window.__bridgeControl.responses[c] = a;
    }, [command, answer]);
  }

  async heldCommands() {
    return this.page.evaluate(() => window.__bridgeControl.held.map((call) => call.command));
  }

  // Waits for a held call of `command`, then resolves ({value}) or rejects ({error}) the oldest.
  async settle(command, answer) {
    await this.page.waitForFunction((c) => window.__bridgeControl.held.some((call) => call.command === c), command);
    await this.page.evaluate(([c, a]) => {
      const held = window.__bridgeControl.held;
      const call = held.splice(held.findIndex((entry) => entry.command === c), 1)[0];
      if ("error" in a) {
        call.reject(a.error);
      } else {
        call.resolve(a.value);
      }
    }, [command, answer]);
    await this.idle();
  }

  // One round trip through the page's task queue: promise chains started before have run.
  async idle() {
    await this.page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
    await this.page.evaluate(() => 0);
  }

  // Advances the page's clock by whole poll intervals and lets the answers arrive.
  async tick(milliseconds = 3000) {
    await this.page.clock.runFor(milliseconds);
    await this.idle();
  }

  async text(selector) {
    return (await this.page.locator(selector).first().innerText()).trim();
  }

  async texts(selector) {
    return (await this.page.locator(selector).allInnerTexts()).map((text) => text.trim());
  }

  // Resolves once the start-up sequence has drawn a screen; usually it has by DOMContentLoaded,
  // and asking is much cheaper than a locator's wait.
  async drawn() {
    if (!(await this.page.evaluate(() => document.querySelector("[data-screen]") !== null))) {
      await this.page.locator("[data-screen]").waitFor();
    }
  }

  // A restart of the app: same storage, a fresh page.
  async reload() {
    await this.page.reload({ waitUntil: "domcontentloaded" });
    await this.drawn();
  }

  // The chosen server's line on the connect card, without its flag.
  async currentServer() {
    return this.page.$eval(".current-server", (element) => element.textContent.replace(/^\s*🌐/u, "").trim());
  }

  async storage(key) {
    return this.page.evaluate((k) => localStorage.getItem(k), key);
  }

  async screen() {
    return this.page.locator("[data-screen]").getAttribute("data-screen");
  }
}

/**
 * Opens the page in a new context of `browser`, served from `origin`.
 *   responses       command -> answer (see installBridge); defaults: no stored session,
 *                   disconnected VPN
 *   bridge          false for the design preview (no window.__HOST_BRIDGE__)
 *   storage         web storage before the first load
 *   viewport        {width, height}, default 720 x 960 (the app's window)
 *   reducedMotion   "reduce" to ask for less motion
 *   tables          script appended to desktop-i18n.js, to change the tables in a test
 *   wait            false to return before the start-up sequence has ended
 * The result's `loaded` settles once the start-up sequence has drawn a screen.
 */
export async function openPage(browser, origin, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport || { width: 720, height: 960 },
    reducedMotion: options.reducedMotion || "no-preference",
    deviceScaleFactor: options.deviceScaleFactor || 1,
    locale: "en-US",
  });
  const page = await context.newPage();
  const tested = new PageUnderTest(context, page, []);
  page.on("pageerror", (error) => tested.errors.push(String(error)));
  page.on("console", (message) => {
    if (message.type() === "error") {
      tested.errors.push(message.text());
    }
  });
  if (options.tables) {
    await page.route("**/desktop-i18n.js", async (route) => {
      const original = await route.fetch();
      await route.fulfill({ response: original, body: (await original.text()) + "\n" + options.tables + "\n" });
    });
  }
  // Installed time would still flow with the wall clock; paused, it moves only by tick().
  await page.clock.install({ time: new Date("2026-01-15T12:00:00Z") });
  await page.clock.pauseAt(new Date("2026-01-15T12:00:01Z"));
  await page.addInitScript(installBridge, {
    bridge: options.bridge !== false,
    storage: options.storage || {},
    responses: { auth_restore: { value: null }, vpn_status: { value: DISCONNECTED }, ...(options.responses || {}) },
  });
  // The page draws from deferred scripts before DOMContentLoaded; fonts may load after.
  await page.goto(`${origin}/index.html`, { waitUntil: "domcontentloaded" });
  tested.loaded = options.wait === false ? Promise.resolve() : tested.drawn();
  return tested;
}

// Registers the file's browser and server, and closes each test's contexts after it; a test
// fails when its page threw or logged an error.
export function usePage() {
  const shared = { browser: null, server: null, origin: "", open: [] };

  before(async () => {
    const started = await startServer();
    shared.server = started.server;
    shared.origin = started.origin;
    shared.browser = await launchBrowser();
  });

  after(async () => {
    await shared.browser?.close();
    await new Promise((resolve) => (shared.server ? shared.server.close(resolve) : resolve()));
  });

  afterEach(async () => {
    const opened = shared.open.splice(0);
    for (const tested of opened) {
      await tested.context.close();
    }
    for (const tested of opened) {
      assert.deepEqual(tested.errors, [], "the page reported errors");
    }
  });

  async function open(options = {}) {
    const tested = await openPage(shared.browser, shared.origin, options);
    shared.open.push(tested);
    await tested.loaded;
    return tested;
  }

  return { open, shared };
}
