// Test support for the page: a static server for public/ on 127.0.0.1 that sends the launcher's
// content-security policy, headless Chromium through playwright-core, and a scripted bridge that
// records every call, answers from a table or holds the answer until the test releases it, and
// emits launcher events.
import { execFileSync } from "node:child_process";
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { dirname, extname, join, normalize, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

export const publicDir = join(dirname(fileURLToPath(import.meta.url)), "..", "public");

// The policy the launcher serves the page with; the avatar origin is the only remote one.
export const AVATAR_ORIGIN = "https://cdn.discordapp.com";
export const POLICY = [
  "default-src 'self'",
  `img-src 'self' data: ${AVATAR_ORIGIN}`,
  "font-src 'self'",
  "style-src 'self'",
  "script-src 'self'",
  "connect-src 'self' ipc: http://ipc.localhost",
].join("; ");

const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".webp": "image/webp",
  ".woff2": "font/woff2",
  ".wav": "audio/wav",
};

export async function startServer() {
  const server = createServer(async (request, response) => {
    const path = decodeURIComponent(new URL(request.url, "http://127.0.0.1").pathname);
    if (path === "/favicon.ico") {
      response.writeHead(204).end();
      return;
    }
    const relative = normalize(path === "/" ? "/index.html" : path).replace(/^[/\\]+/, "");
    const file = join(publicDir, relative);
    if (!file.startsWith(publicDir + sep)) {
      response.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      const headers = { "content-type": TYPES[extname(file)] ?? "application/octet-stream", "cache-control": "no-store" };
      if (extname(file) === ".html") headers["content-security-policy"] = POLICY;
      response.writeHead(200, headers).end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((resolve) => server.close(resolve)) };
}

export async function launchBrowser() {
  const executablePath = execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
  const args = ["--autoplay-policy=no-user-gesture-required", "--mute-audio"];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  return chromium.launch({ executablePath, headless: true, args });
}

// Runs in the page before its scripts, as the launcher's injected bridge does. `table` maps a
// command to {value}, {reject: message} or {hold: true}; a list gives one answer per call (the
// last one repeats).
function scriptedBridge(table) {
  const calls = [];
  const listeners = new Map();
  const held = [];
  const cues = [];
  const answers = { ...table };

  function next(command) {
    const entry = answers[command];
    if (Array.isArray(entry)) return entry.length > 1 ? entry.shift() : entry[0];
    return entry;
  }

  window.__LANTERN__ = Object.freeze({
    core: Object.freeze({
      invoke(command, args) {
        calls.push({ command, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
        const answer = next(command);
        if (answer === undefined) return Promise.reject(`no answer for ${command}`);
        if (answer.hold) return new Promise((resolve, reject) => held.push({ command, resolve, reject }));
        if ("reject" in answer) return Promise.reject(answer.reject);
        return Promise.resolve(structuredClone(answer.value));
      },
    }),
    event: Object.freeze({
      listen(name, handler) {
        if (!listeners.has(name)) listeners.set(name, []);
        listeners.get(name).push(handler);
        return Promise.resolve(() => {});
      },
    }),
    window: Object.freeze({
      getCurrentWindow() {
        return {
          minimize: () => (calls.push({ command: "window.minimize", args: null }), Promise.resolve()),
          close: () => (calls.push({ command: "window.close", args: null }), Promise.resolve()),
        };
      },
    }),
  });

  // Which cue sounded, told by the decoded clip's length.
  const lengths = { close: 0.405, open: 0.455, select: 0.155, press: 0.62, ready: 0.53 };
  const nameOf = (duration) => Object.keys(lengths).find((key) => Math.abs(lengths[key] - duration) < 0.003) ?? `?${duration}`;
  const start = AudioBufferSourceNode.prototype.start;
  AudioBufferSourceNode.prototype.start = function (...rest) {
    cues.push(nameOf(this.buffer?.duration ?? 0));
    return start.apply(this, rest);
  };
  // Which clips finished decoding: after that, a cue's fate is settled within a few microtasks.
  const decoded = [];
  const decode = BaseAudioContext.prototype.decodeAudioData;
  BaseAudioContext.prototype.decodeAudioData = function (...rest) {
    return decode.apply(this, rest).then((buffer) => {
      decoded.push(nameOf(buffer.duration));
      return buffer;
    });
  };
  const stop = AudioBufferSourceNode.prototype.stop;
  AudioBufferSourceNode.prototype.stop = function (...rest) {
    cues.push("stop");
    return stop.apply(this, rest);
  };

  document.addEventListener("securitypolicyviolation", (event) => {
    (window.__violations ??= []).push(`${event.violatedDirective} ${event.blockedURI}`);
  });

  window.__test = {
    calls,
    cues,
    decoded,
    listening: () => [...listeners.keys()],
    setAnswer(command, answer) {
      answers[command] = answer;
    },
    emit(name, payload) {
      for (const handler of listeners.get(name) ?? []) handler({ event: name, payload });
    },
    heldCommands: () => held.map((entry) => entry.command),
    release(command, answer) {
      const at = held.findIndex((entry) => entry.command === command);
      if (at < 0) throw new Error(`${command} is not held`);
      const [entry] = held.splice(at, 1);
      if ("reject" in answer) entry.reject(answer.reject);
      else entry.resolve(structuredClone(answer.value));
    },
  };
}

/** One server and one browser for a test file; `open` opens the page in a fresh context. */
export function useBrowser() {
  const env = {};
  before(async () => {
    env.server = await startServer();
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  env.open = (options) => openPage(env.browser, env.server, options);
  return env;
}

/**
 * Opens the page in a fresh context with the scripted bridge. Options: answers (the table),
 * bridge (false: no bridge at all), clock (install Playwright's clock, default true), reducedMotion,
 * lift (run the clock past the loading veil, default true), context (reuse a context).
 */
export async function openPage(browser, server, options = {}) {
  const context = options.context ?? (await browser.newContext({ viewport: { width: 1000, height: 640 } }));
  context.setDefaultTimeout(5000);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  page.on("console", (message) => {
    if (message.type() === "error") errors.push(message.text());
  });
  if (options.reducedMotion) await page.emulateMedia({ reducedMotion: "reduce" });
  if (options.bridge !== false) await page.addInitScript(scriptedBridge, options.answers ?? {});
  if (options.clock !== false) {
    // Paused: page timers move only when a test runs the clock.
    await page.clock.install({ time: new Date("2026-05-01T12:00:00Z") });
    await page.clock.pauseAt(new Date("2026-05-01T12:00:01Z"));
  }
  if (options.route) await options.route(page);
  await page.goto(server.url, { waitUntil: "domcontentloaded" });
  if (options.clock !== false && options.lift !== false) {
    await page.waitForFunction(() => document.fonts.status === "loaded");
    await page.clock.runFor(2000);
  }
  return { page, context, errors };
}

export const calls = (page) => page.evaluate(() => window.__test.calls.map((call) => ({ ...call })));
export const commands = async (page) => (await calls(page)).map((call) => call.command);
export const cues = (page) => page.evaluate(() => [...window.__test.cues]);
export const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__test.emit(n, p), [name, payload]);
export const release = (page, command, answer) =>
  page.evaluate(([c, a]) => window.__test.release(c, a), [command, answer]);
export const setAnswer = (page, command, answer) =>
  page.evaluate(([c, a]) => window.__test.setAnswer(c, a), [command, answer]);
export const text = (page, selector) => page.locator(selector).textContent();

// Waits until the page has no call in flight that the test did not hold on purpose.
export async function settle(page) {
  // Page timers are fake: settle through round trips, which let the page's promises run.
  for (let i = 0; i < 10; i++) await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
}

// Records of the launcher, as the page receives them.
export const user = { id: "u-1", name: "Ada Lovelace", image: null };
export const account = (extra = {}) => ({ user: { ...user }, tier: "free", beta: false, ...extra });
export const install = { branch: "forever", root: "/games/World of Warcraft/_forever_", addonsDir: "/games/World of Warcraft/_forever_/Interface/AddOns", executable: "/games/World of Warcraft/_forever_/Wow" };
export function status(extra = {}) {
  return { version: "0.2.13", account: account(), accountError: null, wow: install, channel: "stable", canInstall: true, localAvailable: false, ...extra };
}
export function checked(addons, extra = {}) {
  const changes = addons.filter((row) => row.state === "change").length;
  return {
    release: "2026.05.01-a1b2c3",
    channel: "stable",
    revisions: [null, null],
    plan: { addons, downloadBytes: changes ? 1_048_576 : 0, downloadFiles: changes * 2 },
    ...extra,
  };
}
export const upToDate = (name) => ({ name, tier: "free", state: "upToDate" });
export const change = (name, fresh) => ({ name, tier: "free", state: "change", fresh, download: {}, remove: [] });

/** The answers of a signed-in user with a game folder and everything up to date. */
export function readyAnswers(extra = {}) {
  return {
    status: { value: status() },
    update_launcher: { value: { state: "current" } },
    check: { value: checked([upToDate("Reruzaded"), upToDate("Reruzaded_Guides_Zones")]) },
    game_running: { value: false },
    ...extra,
  };
}

/** Waits until `check(arg)` holds in the page; fails with what `describe(arg)` returns then. */
export async function until(page, check, arg, describe) {
  try {
    await page.waitForFunction(check, arg, { polling: 20, timeout: 4000 });
  } catch (error) {
    const seen = describe ? await page.evaluate(describe, arg) : "";
    throw new Error(`page never reached the expected state ${seen ? `(saw ${JSON.stringify(seen)})` : ""}: ${error.message.split("\n")[0]}`);
  }
}

/** Waits (in real time, on this side) until `check()` holds, such as a request reaching a route. */
export async function eventually(check, what) {
  for (const deadline = Date.now() + 4000; !check(); ) {
    if (Date.now() > deadline) throw new Error(`never happened: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

/** Waits until the element's text is `expected`. */
export function expectText(page, selector, expected) {
  return until(
    page,
    ([s, e]) => document.querySelector(s)?.textContent === e,
    [selector, expected],
    ([s]) => document.querySelector(s)?.textContent,
  );
}

/** Waits until the element's attribute is `expected` (null: absent). */
export function expectAttr(page, selector, name, expected) {
  return until(
    page,
    ([s, n, e]) => document.querySelector(s)?.getAttribute(n) === e,
    [selector, name, expected],
    ([s, n]) => document.querySelector(s)?.getAttribute(n),
  );
}

/** Waits until the scripted bridge has seen `count` calls of `command`. */
export function expectCalls(page, command, count) {
  return until(
    page,
    ([c, n]) => window.__test.calls.filter((call) => call.command === c).length === n,
    [command, count],
    () => window.__test.calls.map((call) => call.command),
  );
}

/** Gives the bridge new answers, asks the page to check again ("updates-due") and waits for the pass. */
export async function refreshWith(page, answers) {
  for (const [command, answer] of Object.entries(answers)) await setAnswer(page, command, answer);
  await emit(page, "updates-due", null);
  await until(page, () => document.querySelector("#update-label").textContent !== "Checking…");
}
