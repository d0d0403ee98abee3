// The page's panels and effects in a real browser: the channel picker, the components drawer,
// the sound cues, the avatar, start-up failures and screenshots of the main states.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import * as h from "./harness.mjs";

const env = h.useBrowser();
const open = (options) => env.open(options);
const focused = (page) => page.evaluate(() => document.activeElement?.id || document.activeElement?.getAttribute("value") || document.activeElement?.dataset.id || document.activeElement?.tagName);
const expectCues = (page, expected) =>
  h.until(page, (e) => JSON.stringify(window.__test.cues) === JSON.stringify(e), expected, () => window.__test.cues);

test("channel picker by mouse: open, close outside, switch to Canary", async () => {
  const answers = h.readyAnswers({ status: { value: h.status({ account: h.account({ beta: true }) }) }, set_channel: { hold: true } });
  const { page, context } = await open({ answers });
  await h.expectText(page, "#primary", "Play");
  assert.equal(await page.locator('#channels [value="beta"]').isHidden(), true, "hidden until the popover opens");
  assert.equal(await page.locator('#channels [value="local"]').getAttribute("hidden"), "", "no local build: Local stays hidden");
  assert.equal(await page.locator("#channel").getAttribute("title"), "Release channel for Lantern, add-on and guides");
  assert.equal(await page.locator("#channel").getAttribute("aria-label"), "Release channels · Stable");

  await page.locator("#channel").click();
  assert.equal(await page.locator("#desktop-options").isVisible(), true);
  assert.equal(await page.locator("#channel").getAttribute("aria-expanded"), "true");
  assert.equal(await page.locator('#channels [value="stable"]').getAttribute("aria-pressed"), "true");
  assert.equal(await page.locator('#channels [value="beta"]').isVisible(), true);
  assert.equal(await h.text(page, "#desktop-version"), "Desktop v0.2.13");

  // A press outside the picker closes it.
  await page.mouse.click(700, 150);
  assert.equal(await page.locator("#desktop-options").isHidden(), true);
  assert.equal(await page.locator("#channel").getAttribute("aria-expanded"), "false");

  // The current channel again: nothing is invoked.
  await page.locator("#channel").click();
  await page.locator('#channels [value="stable"]').click();
  assert.equal(await page.locator("#desktop-options").isHidden(), true);
  assert.equal(await focused(page), "channel");
  assert.ok(!(await h.commands(page)).includes("set_channel"));

  await page.locator("#channel").click();
  await page.locator('#channels [value="beta"]').click();
  await h.expectCalls(page, "set_channel", 1);
  assert.deepEqual((await h.calls(page)).find((c) => c.command === "set_channel").args, { channel: "beta" });
  await h.expectText(page, "#primary", "Installing…");
  assert.equal(await page.locator("#channel").isDisabled(), true);
  await h.setAnswer(page, "status", { value: h.status({ channel: "beta", account: h.account({ beta: true }) }) });
  await h.release(page, "set_channel", { value: null });
  await h.expectText(page, "#channel-name", "Canary");
  await h.expectText(page, "#primary", "Play");
  assert.equal((await h.commands(page)).filter((c) => c === "status").length, 2, "a refresh follows the switch");
  assert.deepEqual((await h.cues(page)).filter((c) => c !== "stop"), ["open", "open", "open", "select"]);
  await context.close();
});

test("channel picker by keyboard: arrows open and move, Escape closes; nothing while the game runs", async () => {
  const answers = h.readyAnswers({
    status: { value: h.status({ account: h.account({ beta: true }), localAvailable: true }) },
    set_channel: { value: null },
  });
  const { page, context } = await open({ answers });
  await h.expectText(page, "#primary", "Play");
  await page.locator("#channel").focus();
  await page.keyboard.press("ArrowDown");
  assert.equal(await page.locator("#desktop-options").isVisible(), true);
  assert.equal(await focused(page), "stable");
  await page.keyboard.press("ArrowDown");
  assert.equal(await focused(page), "beta");
  await page.keyboard.press("ArrowDown");
  assert.equal(await focused(page), "local");
  await page.keyboard.press("ArrowDown");
  assert.equal(await focused(page), "stable", "from the last back to the first");
  await page.keyboard.press("ArrowUp");
  assert.equal(await focused(page), "local", "from the first to the last");
  await page.keyboard.press("Escape");
  assert.equal(await page.locator("#desktop-options").isHidden(), true);
  assert.equal(await focused(page), "channel");

  // From a closed popover, ArrowUp opens it and lands on the last option.
  await page.keyboard.press("ArrowUp");
  assert.equal(await focused(page), "local");
  // Focus leaving the picker closes it.
  await page.locator("#choose-wow").focus();
  assert.equal(await page.locator("#desktop-options").isHidden(), true);

  await page.locator("#channel").focus();
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Enter");
  await h.expectCalls(page, "set_channel", 1);
  assert.deepEqual((await h.calls(page)).find((c) => c.command === "set_channel").args, { channel: "beta" });
  await h.expectText(page, "#primary", "Play");

  await h.emit(page, "game-running", true);
  await h.expectText(page, "#primary", "Running");
  await page.locator("#channel").click();
  for (const value of ["stable", "beta", "local"]) {
    assert.equal(await page.locator(`#channels [value="${value}"]`).isDisabled(), true, value);
  }
  await page.keyboard.press("ArrowDown");
  assert.equal(await focused(page), "channel", "no usable option to move to");
  assert.equal((await h.commands(page)).filter((c) => c === "set_channel").length, 1);
  await context.close();
});

const fortyHex = "0123456789abcdef0123456789abcdef01234567";
function drawerPlan() {
  return h.checked(
    [
      h.upToDate("Reruzaded"),
      h.change("Reruzaded_Auction", false),
      h.upToDate("Reruzaded_Data"),
      h.upToDate("Reruzaded_Guides_Nav_Eastern_Kingdoms"),
      h.upToDate("Reruzaded_Guides_Zones"),
      h.change("Reruzaded_Mystery", false),
    ],
    { release: "2026.05.01-aaaa+2026.04.30-bbbb", revisions: [fortyHex, null] },
  );
}

test("components drawer: summaries, opening a group, its rows and revision, and every way to close", async () => {
  const { page, context } = await open({ answers: h.readyAnswers({ check: { value: drawerPlan() } }) });
  await h.expectText(page, "#primary", "Play");
  const [addon, guides] = [page.locator('.group[data-id="0"]'), page.locator('.group[data-id="1"]')];
  assert.equal(await addon.getAttribute("title"), "Update available");
  assert.equal(await addon.getAttribute("aria-label"), "Add-on");
  assert.equal(await addon.getAttribute("aria-description"), "Update available");
  assert.deepEqual(await addon.evaluate((e) => [...e.classList]), ["group", "amber"]);
  assert.equal(await addon.locator("small").textContent(), "Update available");
  assert.equal(await guides.getAttribute("title"), "Up to date");
  assert.deepEqual(await guides.evaluate((e) => [...e.classList]), ["group", "current"]);
  assert.equal(await guides.locator("small").textContent(), "");
  assert.equal(await page.locator("#info").evaluate((e) => e.inert), true);

  await addon.click();
  assert.equal(await page.locator(".groups").evaluate((e) => e.classList.contains("open")), true);
  assert.equal(await page.locator("#info").evaluate((e) => e.inert), false);
  assert.equal(await addon.getAttribute("aria-expanded"), "true");
  assert.equal(await guides.evaluate((e) => e.inert), true);
  assert.equal(await page.locator("#info").getAttribute("aria-label"), "Add-on");
  const rows = await page.locator("#components li").evaluateAll((items) =>
    items.map((li) => ({ name: li.textContent, state: li.dataset.state, icon: li.querySelector("i").className, cell: li.querySelector("i").style.getPropertyValue("--cell") })),
  );
  assert.deepEqual(rows, [
    { name: "Core", state: "upToDate", icon: "hearth", cell: "0% 50%" },
    { name: "Auction", state: "change", icon: "hearth", cell: `${600 / 7}% 50%` },
    { name: "Mystery", state: "change", icon: "", cell: "100% 0%" },
  ]);
  assert.equal(await h.text(page, "#revision"), "0123456789");
  assert.equal(await page.locator("#revision").getAttribute("title"), `Revision · ${fortyHex}`);
  await h.until(page, () => window.__test.cues.includes("open"));

  await page.keyboard.press("Escape");
  assert.equal(await page.locator(".groups").evaluate((e) => e.classList.contains("open")), false);
  assert.equal(await focused(page), "0", "focus returns to the group's button");
  await h.until(page, () => window.__test.cues.includes("close"));

  // Guides: no revision known, so the release's second part; names without their prefixes.
  await guides.click();
  assert.deepEqual(await page.locator("#components li span").allTextContents(), ["Navigation · Eastern Kingdoms", "Zones"]);
  assert.equal(await h.text(page, "#revision"), "2026.04.30");
  assert.equal(await page.locator("#components li i").nth(1).evaluate((e) => e.style.getPropertyValue("--cell")), `${200 / 3}% 100%`);
  // The sound toggle leaves it open; a press on another control closes it silently.
  await page.locator("#sound").dispatchEvent("pointerdown");
  assert.equal(await guides.getAttribute("aria-expanded"), "true");
  const before = (await h.cues(page)).length;
  await page.locator("#choose-wow").dispatchEvent("pointerdown");
  assert.equal(await guides.getAttribute("aria-expanded"), "false");
  await h.settle(page);
  assert.equal((await h.cues(page)).slice(before).filter((c) => c === "close").length, 0);

  // A press on the scenery closes it with the cue; a second click on the open group too.
  await guides.click();
  await page.mouse.click(700, 150);
  assert.equal(await guides.getAttribute("aria-expanded"), "false");
  await guides.click();
  await guides.click();
  assert.equal(await guides.getAttribute("aria-expanded"), "false");
  // Escape with nothing open does nothing.
  await page.keyboard.press("Escape");
  assert.equal(await page.locator(".groups").evaluate((e) => e.classList.contains("open")), false);
  await context.close();
});

test("components drawer: no release checked, fresh rows, an install, and re-rendering a new check", async () => {
  const signedOut = await open({ answers: h.readyAnswers({ status: { value: h.status({ account: null }) } }) });
  await h.expectText(signedOut.page, "#primary", "Sign in");
  for (const id of ["0", "1"]) {
    const group = signedOut.page.locator(`.group[data-id="${id}"]`);
    assert.equal(await group.isDisabled(), true);
    assert.ok((await group.evaluate((e) => [...e.classList])).includes("dim"));
    assert.equal(await group.locator("small").textContent(), "Sign in");
  }
  await signedOut.context.close();

  const fresh = h.checked([h.change("Reruzaded", true), h.change("Reruzaded_Data", true), h.change("Reruzaded_Guides_Zones", true)], { release: "abcdefghijkl" });
  const { page, context } = await open({ answers: h.readyAnswers({ check: { value: fresh }, sync: { hold: true } }) });
  await h.expectText(page, "#primary", "Install");
  assert.equal(await page.locator('.group[data-id="0"]').getAttribute("title"), "Ready to install");
  // A release without "+" shows its start on both plates.
  await page.locator('.group[data-id="1"]').click();
  assert.equal(await h.text(page, "#revision"), "abcdefghij");
  await page.locator("#components").evaluate((list) => {
    list.style.setProperty("grid-auto-columns", "60cqw");
    list.scrollLeft = 30;
  });
  // A new check object of equal content re-renders the list and resets its scroll.
  await page.locator("#check-updates").click();
  await h.expectCalls(page, "check", 2);
  await h.expectText(page, "#update-label", "Install content");
  assert.equal(await page.locator("#components").evaluate((list) => list.scrollLeft), 0);
  // An install closes the drawer and marks the groups.
  await page.locator("#primary").click();
  await h.expectText(page, "#primary", "Installing…");
  assert.equal(await page.locator('.group[data-id="1"]').getAttribute("aria-expanded"), "false");
  assert.equal(await page.locator('.group[data-id="0"]').getAttribute("title"), "Installing…");
  await context.close();
});

test("sound: cues for actions, muted and remembered across a reload, unmuting plays select", async () => {
  const { page, context } = await open({ answers: h.readyAnswers({ play: { value: null } }) });
  await h.expectText(page, "#primary", "Play");
  assert.equal(await page.locator("#sound").getAttribute("aria-pressed"), "true");
  assert.equal(await page.locator("#sound").getAttribute("title"), "Mute sound effects");
  await page.locator("#primary").click();
  await expectCues(page, ["press"]);

  await page.locator("#sound").click();
  assert.equal(await page.locator("#sound").getAttribute("aria-pressed"), "false");
  assert.equal(await page.locator("#sound").getAttribute("title"), "Enable sound effects");
  assert.equal(await page.evaluate(() => localStorage.getItem("lantern.soundMuted")), "true");
  await page.locator("#check-updates").click();
  await h.expectText(page, "#update-label", "All up to date");
  await h.settle(page);
  assert.deepEqual((await h.cues(page)).filter((c) => c !== "stop"), ["press"], "muted: no cue");
  await page.close();

  // The same profile again: still muted.
  const again = await open({ answers: h.readyAnswers(), context });
  assert.equal(await again.page.locator("#sound").getAttribute("aria-pressed"), "false");
  await again.page.locator("#sound").click();
  assert.equal(await again.page.locator("#sound").getAttribute("aria-pressed"), "true");
  assert.equal(await again.page.evaluate(() => localStorage.getItem("lantern.soundMuted")), "false");
  await expectCues(again.page, ["select"]);
  await context.close();
});

test("sound: only a stored \"true\" mutes", async () => {
  for (const [stored, pressed] of [["true", "false"], ["yes", "true"], ["TRUE", "true"], [null, "true"]]) {
    const context = await env.browser.newContext();
    const page = await context.newPage();
    await page.goto(env.server.url + "assets/lantern.webp");
    if (stored !== null) await page.evaluate((value) => localStorage.setItem("lantern.soundMuted", value), stored);
    await page.close();
    const opened = await open({ answers: h.readyAnswers(), context });
    assert.equal(await opened.page.locator("#sound").getAttribute("aria-pressed"), pressed, String(stored));
    await context.close();
  }
});

test("sound: a newer cue overtakes a pending one; a late cue is dropped; a failed fetch is retried", async () => {
  const heldOpen = [];
  const heldPress = [];
  let selectFailures = 1;
  const route = async (page) => {
    await page.route("**/sounds/press.wav", (r) => heldPress.push(r));
    await page.route("**/sounds/open.wav", (r) => heldOpen.push(r));
    await page.route("**/sounds/select.wav", (r) => (selectFailures-- > 0 ? r.fulfill({ status: 404 }) : r.continue()));
  };
  const { page, context } = await open({ answers: h.readyAnswers({ check: { value: drawerPlan() }, play: { value: null } }), route });
  await h.expectText(page, "#primary", "Play");
  // "open" waits for its file; "close" comes meanwhile and is the one that sounds.
  await page.locator('.group[data-id="0"]').click();
  await h.eventually(() => heldOpen.length === 1, "the open clip requested");
  await page.keyboard.press("Escape");
  await expectCues(page, ["close"]);
  assert.equal(heldOpen.length, 1);
  await heldOpen[0].continue();
  await h.settle(page);
  assert.deepEqual((await h.cues(page)).filter((c) => c !== "stop"), ["close"]);

  // The first select fails to load; the next one fetches again and plays.
  await page.locator("#check-updates").click();
  await h.expectText(page, "#update-label", "Update add-on");
  await h.settle(page);
  assert.ok(!(await h.cues(page)).includes("select"));
  await page.locator("#check-updates").click();
  await h.until(page, () => window.__test.cues.includes("select"));

  // A cue that is ready more than 200 ms after it was asked for is dropped.
  await page.locator("#primary").click();
  await h.expectCalls(page, "play", 1);
  await h.eventually(() => heldPress.length === 1, "the press clip requested");
  await page.clock.runFor(250);
  await heldPress[0].continue();
  await h.expectText(page, "#primary", "Play");
  await h.until(page, () => window.__test.decoded.includes("press"));
  await h.settle(page);
  assert.ok(!(await h.cues(page)).includes("press"), "late cue dropped");
  await context.close();
});

test("sound: reduced motion plays select for open and close; hiding the window cuts the cue", async () => {
  const { page, context } = await open({ answers: h.readyAnswers({ check: { value: drawerPlan() } }), reducedMotion: true });
  await h.expectText(page, "#primary", "Play");
  await page.locator('.group[data-id="0"]').click();
  await expectCues(page, ["select"]);
  await page.keyboard.press("Escape");
  await expectCues(page, ["select", "stop", "select"]);
  // Hidden: the playing cue stops and no new one starts.
  await page.evaluate(() => {
    Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
    document.dispatchEvent(new Event("visibilitychange"));
  });
  await expectCues(page, ["select", "stop", "select", "stop"]);
  await page.locator('.group[data-id="0"]').click();
  await h.settle(page);
  assert.deepEqual(await h.cues(page), ["select", "stop", "select", "stop"]);
  // Everything stands still.
  const motion = await page.evaluate(() => {
    const tab = getComputedStyle(document.querySelector("#update-tab"));
    const group = getComputedStyle(document.querySelector(".group"));
    return [tab.transitionDuration, group.transitionDuration];
  });
  assert.deepEqual(motion, ["0s", "0s"]);
  await context.close();
});

test("avatar: the account picture, a refused host falls back to the emblem, a data: picture loads", async () => {
  const tinyPng = readFileSync(join(h.publicDir, "assets", "lantern.webp"));
  const cases = [
    [`${h.AVATAR_ORIGIN}/avatars/1/a.webp`, `${h.AVATAR_ORIGIN}/avatars/1/a.webp`],
    ["https://images.example.org/a.webp", "/assets/lantern.webp"],
    [null, "/assets/lantern.webp"],
    ["", "/assets/lantern.webp"],
    [`data:image/webp;base64,${tinyPng.toString("base64")}`, "data:image/webp"],
  ];
  for (const [image, shown] of cases) {
    const answers = h.readyAnswers({ status: { value: h.status({ account: h.account({ user: { id: "u", name: "Ada", image } }) }) } });
    const route = (page) => page.route(`${h.AVATAR_ORIGIN}/**`, (r) => r.fulfill({ status: 200, contentType: "image/webp", body: tinyPng }));
    const { page, context } = await open({ answers, route });
    await h.expectText(page, "#account-name", "Ada");
    await h.until(page, (s) => document.querySelector("#avatar").src.includes(s) && document.querySelector("#avatar").complete, shown, () => document.querySelector("#avatar").src.slice(0, 60));
    assert.ok((await page.locator("#avatar").evaluate((img) => img.naturalWidth)) > 0, `${image} shows a picture`);
    await context.close();
  }
});

test("window buttons minimise and close through the bridge", async () => {
  const { page, context } = await open({ answers: h.readyAnswers() });
  await page.locator("#minimize").click();
  await page.locator("#close").click();
  await h.until(page, () => window.__test.calls.some((c) => c.command === "window.close"));
  const windowCalls = (await h.commands(page)).filter((c) => c.startsWith("window."));
  assert.deepEqual(windowCalls, ["window.minimize", "window.close"]);
  assert.equal(await page.locator(".drag").getAttribute("data-lantern-drag-region"), "");
  await context.close();
});

test("start-up stops without the bridge or with a missing or wrong element", async () => {
  const noBridge = await open({ bridge: false });
  await h.until(noBridge.page, () => true);
  assert.ok(noBridge.errors.some((e) => e.includes("__LANTERN__")), noBridge.errors.join("\n"));
  assert.equal(await noBridge.page.locator("#loading").isVisible(), true, "the veil stays");
  assert.equal(await h.text(noBridge.page, "#primary"), "Checking…");
  await noBridge.context.close();

  const malformed = await open({
    bridge: false,
    route: (page) => page.addInitScript(() => {
      window.__LANTERN__ = { core: {}, window: {} };
    }),
  });
  assert.ok(malformed.errors.some((e) => e.includes("__LANTERN__")), malformed.errors.join("\n"));
  await malformed.context.close();

  const html = readFileSync(join(h.publicDir, "index.html"), "utf8");
  const broken = [
    [html.replace('id="detail"', 'id="detail-gone"'), "missing #detail"],
    [html.replace('<button id="primary" class="action" type="button" disabled>Checking…</button>', '<div id="primary">Checking…</div>'), "#primary is not a HTMLButtonElement"],
    [html.replace('id="revision"', 'id="revision-gone"'), "Missing #revision"],
  ];
  for (const [body, message] of broken) {
    const opened = await open({
      answers: h.readyAnswers(),
      route: (page) => page.route(env.server.url, (r) => r.fulfill({ status: 200, headers: { "content-type": "text/html", "content-security-policy": h.POLICY }, body })),
    });
    await h.until(opened.page, () => true);
    assert.ok(opened.errors.some((e) => e.includes(message)), `${message}: ${opened.errors.join("\n")}`);
    await opened.context.close();
  }
});

test("the page obeys its content-security policy", async () => {
  const { page, context, errors } = await open({ answers: h.readyAnswers({ check: { value: drawerPlan() } }) });
  await h.expectText(page, "#primary", "Play");
  await page.locator('.group[data-id="0"]').click();
  const violations = await page.evaluate(() => window.__violations ?? []);
  assert.deepEqual(violations, []);
  assert.deepEqual(errors.filter((e) => /Content Security Policy|Refused/.test(e)), []);
  // Nothing in the markup that the policy would refuse.
  const html = readFileSync(join(h.publicDir, "index.html"), "utf8");
  assert.doesNotMatch(html, /\sstyle=|\son[a-z]+=|<script(?![^>]*\bsrc=)/i);
  await context.close();
});

// Screenshots of the main states: each must render at the window's size and show a picture.
async function pictureStats(png) {
  const page = await env.browser.newPage();
  const stats = await page.evaluate(async (b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const ctx = canvas.getContext("2d");
    ctx.drawImage(bitmap, 0, 0);
    const { data } = ctx.getImageData(0, 0, bitmap.width, bitmap.height);
    const colours = new Set();
    let sum = 0;
    let sumSq = 0;
    const n = data.length / 4;
    for (let i = 0; i < data.length; i += 4) {
      const y = 0.2126 * data[i] + 0.7152 * data[i + 1] + 0.0722 * data[i + 2];
      sum += y;
      sumSq += y * y;
      if (i % 64 === 0) colours.add((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]);
    }
    const mean = sum / n;
    return { width: bitmap.width, height: bitmap.height, deviation: Math.sqrt(sumSq / n - mean * mean), colours: colours.size };
  }, png.toString("base64"));
  await page.close();
  return stats;
}

test("screenshots of the main states render at 1000 x 640", async () => {
  const folder = process.env.LANTERN_SCREENSHOTS ?? join(tmpdir(), "lantern-page-screenshots");
  mkdirSync(folder, { recursive: true });
  const update = h.checked([h.change("Reruzaded", false), h.upToDate("Reruzaded_Guides_Zones")]);
  const states = [
    ["loading", { answers: h.readyAnswers({ status: { hold: true } }), lift: false }, async () => {}],
    ["ready", { answers: h.readyAnswers() }, (p) => h.expectText(p, "#primary", "Play")],
    ["signed-out", { answers: h.readyAnswers({ status: { value: h.status({ account: null, wow: null }) } }) }, (p) => h.expectText(p, "#primary", "Sign in")],
    ["failed", { answers: h.readyAnswers({ status: { reject: "could not reach Mossbury’s Lantern (Connection refused)" } }) }, (p) => h.expectText(p, "#primary", "Retry")],
    ["installing", { answers: h.readyAnswers({ check: { value: h.checked([h.change("Reruzaded", true)]) }, sync: { hold: true } }) }, async (p) => {
      await h.expectText(p, "#primary", "Install");
      await p.locator("#primary").click();
      await h.emit(p, "sync-progress", { addon: "Reruzaded", filesDone: 1, filesTotal: 2, bytesDone: 524_288, bytesTotal: 1_048_576 });
      await p.clock.runFor(1000);
    }],
    ["update-night-channels", { answers: h.readyAnswers({ check: { value: update }, update_launcher: { value: { state: "available", version: "0.3.0" } }, status: { value: h.status({ account: h.account({ beta: true }) }) } }) }, async (p) => {
      await h.expectText(p, "#primary", "Update");
      await p.locator("#channel").click();
    }],
    ["drawer", { answers: h.readyAnswers({ check: { value: drawerPlan() } }) }, async (p) => {
      await h.expectText(p, "#primary", "Play");
      await p.locator('.group[data-id="0"]').click();
      await p.clock.runFor(1000);
    }],
  ];
  for (const [name, options, prepare] of states) {
    const { page, context } = await open(options);
    await prepare(page);
    // The veil's own state keeps the page clock still.
    if (options.lift !== false) await page.clock.runFor(1000);
    // Transitions run on real time: finish them.
    await page.evaluate(() => document.getAnimations().filter((a) => Number.isFinite(a.effect?.getComputedTiming().endTime)).forEach((a) => a.finish()));
    const png = await page.screenshot();
    writeFileSync(join(folder, `${name}.png`), png);
    const stats = await pictureStats(png);
    assert.equal(stats.width, 1000, name);
    assert.equal(stats.height, 640, name);
    assert.ok(stats.deviation > 12, `${name} is not blank (deviation ${stats.deviation})`);
    assert.ok(stats.colours > 200, `${name} shows a picture (${stats.colours} colours)`);
    await context.close();
  }
});

test("installing: the tab slides and the empty bar sweeps, but not under reduced motion", async () => {
  for (const reducedMotion of [false, true]) {
    const answers = h.readyAnswers({ check: { value: h.checked([h.change("Reruzaded", true)]) }, sync: { hold: true } });
    const { page, context } = await open({ answers, reducedMotion });
    await h.expectText(page, "#primary", "Install");
    await page.locator("#primary").click();
    await h.expectText(page, "#primary", "Installing…");
    const look = await page.evaluate(() => ({
      slide: getComputedStyle(document.querySelector("#update-tab")).transitionDuration,
      sweep: getComputedStyle(document.querySelector("#progress")).animationName,
      meter: getComputedStyle(document.querySelector(".meter")).visibility,
      buttons: getComputedStyle(document.querySelector("#update-action")).visibility,
    }));
    assert.deepEqual(look, { slide: reducedMotion ? "0s" : "0.28s", sweep: reducedMotion ? "none" : "sweep", meter: "visible", buttons: "hidden" }, `reduced motion ${reducedMotion}`);
    await context.close();
  }
});
