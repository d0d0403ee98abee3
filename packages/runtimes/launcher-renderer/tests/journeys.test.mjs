// The user's journeys through the page, in headless Chromium against the page served with the
// launcher's policy and a scripted bridge.
import assert from "node:assert/strict";
import { test } from "node:test";
import * as h from "./harness.mjs";

const env = h.useBrowser();
const open = (options) => env.open(options);

const classes = (page, selector) => page.locator(selector).evaluate((element) => [...element.classList]);
const scene = (page) => page.locator(".window").getAttribute("data-time");

test("first load: checking, then the status decides the primary button", async () => {
  const { page, context, errors } = await open({ answers: h.readyAnswers({ status: { hold: true } }), lift: false });
  // Before any answer, and behind the veil.
  await h.expectText(page, "#primary", "Checking…");
  assert.equal(await page.locator("#primary").isDisabled(), true);
  assert.deepEqual(await classes(page, "#primary"), ["action", "compact"]);
  assert.equal(await h.text(page, "#status"), "Checking your route…");
  assert.equal(await h.text(page, "#update-label"), "Checking…");
  assert.equal(await page.locator(".window").evaluate((element) => element.inert), true);
  assert.equal(await page.locator("#choose-wow").getAttribute("data-valid"), null);
  await h.expectCalls(page, "status", 1);
  // The game state is asked once its event is heard.
  await h.expectCalls(page, "game_running", 1);
  assert.deepEqual(await page.evaluate(() => window.__test.listening().sort()), ["desktop-progress", "game-running", "sync-progress", "updates-due"]);

  // The veil lifts after 650 ms once fonts and the plate are ready.
  await page.clock.runFor(700);
  await h.until(page, () => document.querySelector("#loading").classList.contains("done"));
  assert.equal(await page.locator(".window").evaluate((element) => element.inert), false);
  await page.clock.runFor(500);
  await h.expectAttr(page, "#loading", "hidden", "");

  await h.release(page, "status", { value: h.status() });
  await h.expectText(page, "#primary", "Play");
  const seen = await h.calls(page);
  assert.deepEqual(
    seen.filter((call) => call.command !== "game_running"),
    [
      { command: "status", args: null },
      { command: "update_launcher", args: { channel: "stable" } },
      { command: "check", args: null },
    ],
  );
  assert.equal(await page.locator("#primary").isDisabled(), false);
  assert.deepEqual(await classes(page, "#primary"), ["action"]);
  assert.equal(await scene(page), "sunset");
  assert.equal(await h.text(page, "#update-label"), "All up to date");
  assert.equal(await page.locator("#update-tab").getAttribute("data-tone"), "current");
  assert.equal(await h.text(page, "#status"), "");
  assert.equal(await h.text(page, "#wow-path"), h.install.root);
  assert.equal(await page.locator("#choose-wow").getAttribute("data-valid"), "true");
  assert.equal(await page.locator("#choose-wow").getAttribute("title"), h.install.root);
  assert.equal(await h.text(page, "#desktop-version"), "Desktop v0.2.13");
  assert.equal(await h.text(page, "#desktop-status"), "Up to date");
  assert.equal(await h.text(page, "#account-name"), "Ada Lovelace");
  assert.equal(await page.locator("#sign-in").isHidden(), true);
  assert.equal(await page.locator("#error").isHidden(), true);
  assert.deepEqual(errors, []);
  await context.close();
});

test("the veil lifts at 1400 ms even when the plate never decodes", async () => {
  const { page, context } = await open({
    answers: h.readyAnswers(),
    lift: false,
    route: (p) => p.route("**/assets/dawn.webp", () => {}),
  });
  await page.clock.runFor(1300);
  assert.equal(await page.locator("#loading").evaluate((element) => element.classList.contains("done")), false);
  await page.clock.runFor(200);
  await h.until(page, () => document.querySelector("#loading").classList.contains("done"));
  await context.close();
});

test("signed out: sign in through the browser, then a refresh", async () => {
  const { page, context } = await open({
    answers: h.readyAnswers({ status: [{ value: h.status({ account: null }) }, { value: h.status() }], sign_in: { hold: true } }),
  });
  await h.expectText(page, "#primary", "Sign in");
  assert.deepEqual(await classes(page, "#primary"), ["action", "compact"]);
  assert.equal(await h.text(page, "#status"), "Sign in with Discord");
  assert.equal(await page.locator("#sign-in").isVisible(), true);
  assert.equal(await page.locator("#account-card").isHidden(), true);
  assert.equal(await h.text(page, "#update-label"), "Check for updates");
  assert.ok(!(await h.commands(page)).includes("check"), "no content check without an account");
  assert.equal(await page.locator(".group").first().getAttribute("title"), "Sign in");
  // Channels other than local are closed to a signed-out user.
  assert.equal(await page.locator('#channels [value="stable"]').isDisabled(), true);

  await page.locator("#sign-in").click();
  await h.expectText(page, "#status", "Continue in your browser…");
  assert.equal(await h.text(page, "#primary"), "Checking…");
  assert.equal(await page.locator("#sign-in").isDisabled(), true);
  await h.release(page, "sign_in", { value: h.account() });
  await h.expectText(page, "#primary", "Play");
  assert.equal(await page.locator("#account-card").isVisible(), true);
  assert.deepEqual((await h.commands(page)).filter((c) => c !== "game_running"), ["status", "update_launcher", "sign_in", "status", "update_launcher", "check"]);
  await context.close();
});

test("no folder: the chooser cancelled changes nothing; a chosen folder refreshes", async () => {
  const { page, context } = await open({
    answers: h.readyAnswers({ status: [{ value: h.status({ wow: null }) }, { value: h.status() }], choose_wow: [{ value: null }, { value: h.install }] }),
  });
  await h.expectText(page, "#primary", "Find WoW");
  assert.equal(await h.text(page, "#status"), "Select World of Warcraft or _forever_");
  assert.equal(await page.locator("#choose-wow").getAttribute("data-valid"), "false");
  assert.equal(await page.locator("#choose-wow").getAttribute("aria-label"), "No valid WoW Forever folder. Choose a folder");
  assert.equal(await page.locator("#choose-wow").getAttribute("title"), "Select World of Warcraft or _forever_");
  assert.equal(await h.text(page, "#wow-path"), "Choose WoW Forever folder");

  await page.locator("#primary").click();
  await h.expectCalls(page, "choose_wow", 1);
  await h.expectText(page, "#primary", "Find WoW");
  await h.settle(page);
  assert.equal((await h.commands(page)).filter((c) => c === "status").length, 1, "cancelled: no refresh");
  assert.equal(await page.locator("#error").isHidden(), true);

  await page.locator("#choose-wow").click();
  await h.expectText(page, "#primary", "Play");
  assert.equal(await page.locator("#choose-wow").getAttribute("aria-label"), "Verified WoW Forever folder. Choose another folder");
  await context.close();
});

test("a fresh install shows its progress and ends ready to play", async () => {
  const fresh = h.checked([h.change("Reruzaded", true), h.change("Reruzaded_Auction", true), h.change("Reruzaded_Guides_Zones", true)]);
  fresh.plan.downloadFiles = 1;
  const done = h.checked([h.upToDate("Reruzaded"), h.upToDate("Reruzaded_Auction"), h.upToDate("Reruzaded_Guides_Zones")]);
  const { page, context } = await open({ answers: h.readyAnswers({ check: { value: fresh }, sync: { hold: true } }) });
  await h.expectText(page, "#primary", "Install");
  assert.deepEqual(await classes(page, "#primary"), ["action", "install"]);
  assert.equal(await h.text(page, "#detail"), "1 file · 1.0 MB");
  assert.equal(await scene(page), "dawn");
  assert.equal(await h.text(page, "#update-label"), "Install content");

  await page.locator("#primary").click();
  await h.expectCalls(page, "sync", 1);
  await h.expectText(page, "#primary", "Installing…");
  assert.deepEqual(await classes(page, "#primary"), ["action", "install"], "never compact while the action is an install");
  assert.ok((await classes(page, "#update-tab")).includes("installing"));
  assert.equal(await page.locator(".group").first().getAttribute("title"), "Installing…");
  assert.equal(await page.locator("#progress").getAttribute("value"), null);

  // One of four files done, no byte total yet.
  await h.emit(page, "sync-progress", { addon: "Reruzaded", filesDone: 1, filesTotal: 4, bytesDone: 0, bytesTotal: 0 });
  assert.equal(await h.text(page, "#percent"), "25%");
  assert.equal(await h.text(page, "#transfer"), "");
  assert.equal(await page.locator("#progress").evaluate((element) => element.value), 25);
  await h.emit(page, "sync-progress", { addon: "Reruzaded", filesDone: 2, filesTotal: 4, bytesDone: 524_288, bytesTotal: 1_048_576 });
  assert.equal(await h.text(page, "#percent"), "50%");
  assert.equal(await h.text(page, "#transfer"), "512 KB / 1.0 MB");
  // Launcher download progress is ignored during a content install.
  await h.emit(page, "desktop-progress", [1, 4]);
  assert.equal(await h.text(page, "#percent"), "50%");

  await h.release(page, "sync", { value: done });
  await h.expectText(page, "#primary", "Play");
  assert.equal(await h.text(page, "#percent"), "");
  assert.equal(await h.text(page, "#transfer"), "");
  assert.equal(await page.locator("#progress").getAttribute("value"), null);
  assert.ok(!(await classes(page, "#update-tab")).includes("installing"));
  await context.close();
});

test("sizes in the detail line", async () => {
  const table = [
    [0, 0, "Local changes only"],
    [2, 0, "2 files · 0 KB"],
    [1, 1, "1 file · 1 KB"],
    [1, 511, "1 file · 1 KB"],
    [3, 1536, "3 files · 2 KB"],
    [2, 1_048_575, "2 files · 1024 KB"],
    [3, 1_048_576, "3 files · 1.0 MB"],
    [1, 4_194_304, "1 file · 4.0 MB"],
  ];
  const { page, context } = await open({ answers: h.readyAnswers() });
  await h.expectText(page, "#primary", "Play");
  for (const [files, bytes, shown] of table) {
    const plan = h.checked([h.change("Reruzaded", true)]);
    plan.plan.downloadFiles = files;
    plan.plan.downloadBytes = bytes;
    await h.refreshWith(page, { check: { value: plan } });
    assert.equal(await h.text(page, "#detail"), shown);
  }
  await context.close();
});

test("installed add-ons with changes: Play stays, the tab offers the update; with a launcher update: Update at night", async () => {
  const plan = h.checked([h.change("Reruzaded", false), h.upToDate("Reruzaded_Guides_Zones")]);
  const { page, context } = await open({ answers: h.readyAnswers({ check: { value: plan }, sync: { hold: true } }) });
  await h.expectText(page, "#primary", "Play");
  assert.equal(await h.text(page, "#update-label"), "Update add-on");
  assert.equal(await page.locator("#update-action").getAttribute("title"), "Install content updates");
  await page.locator("#update-action").click();
  await h.expectCalls(page, "sync", 1);
  await context.close();

  const withDesktop = await open({
    answers: h.readyAnswers({ check: { value: plan }, update_launcher: [{ value: { state: "available", version: "0.3.0" } }, { hold: true }] }),
  });
  const p2 = withDesktop.page;
  await h.expectText(p2, "#primary", "Update");
  assert.equal(await scene(p2), "night");
  assert.equal(await h.text(p2, "#update-label"), "Update & restart");
  assert.equal(await p2.locator("#update-tab").getAttribute("data-tone"), "available");
  assert.equal(await p2.locator("#update-action").getAttribute("title"), "Install Lantern v0.3.0 and restart");
  assert.equal(await h.text(p2, "#desktop-status"), "v0.3.0 available");
  assert.equal(await p2.locator("#desktop-version").getAttribute("data-state"), "available");
  assert.equal(await p2.locator("#desktop-version").getAttribute("aria-label"), "Desktop v0.2.13 · v0.3.0 available");

  await p2.locator("#update-action").click();
  await h.expectCalls(p2, "update_launcher", 2);
  assert.deepEqual((await h.calls(p2)).filter((c) => c.command === "update_launcher").at(-1).args, { channel: "stable", install: "0.3.0" });
  await h.expectText(p2, "#primary", "Installing…");
  await h.emit(p2, "desktop-progress", [262_144, 1_048_576]);
  assert.equal(await h.text(p2, "#percent"), "25%");
  assert.equal(await h.text(p2, "#transfer"), "256 KB / 1.0 MB");
  await h.emit(p2, "desktop-progress", [300_000, null]);
  assert.equal(await h.text(p2, "#percent"), "");
  assert.equal(await h.text(p2, "#transfer"), "293 KB");
  // Content progress is ignored during the launcher's own update.
  await h.emit(p2, "sync-progress", { addon: "x", filesDone: 1, filesTotal: 2, bytesDone: 1, bytesTotal: 2 });
  assert.equal(await h.text(p2, "#transfer"), "293 KB");
  // A refused install shows in the banner.
  await h.release(p2, "update_launcher", { reject: "Close WoW before updating Lantern" });
  await h.expectText(p2, "#error", "Close WoW before updating Lantern");
  await withDesktop.context.close();
});

test("the game running: Running, disabled controls, the tab waits for WoW to close", async () => {
  const plan = h.checked([h.change("Reruzaded", false)]);
  const { page, context } = await open({
    answers: h.readyAnswers({ check: { value: plan }, update_launcher: { value: { state: "available", version: "0.3.0" } }, play: { hold: true }, game_running: [{ value: false }, { value: true }] }),
  });
  await h.expectText(page, "#primary", "Update");
  await h.emit(page, "game-running", true);
  await h.expectText(page, "#primary", "Running");
  assert.deepEqual(await classes(page, "#primary"), ["action", "install"], "the action is still the install");
  assert.equal(await page.locator("#primary").isDisabled(), true);
  assert.equal(await h.text(page, "#status"), "WoW Forever is running");
  assert.equal(await page.locator("#choose-wow").isDisabled(), true);
  assert.equal(await page.locator('#channels [value="stable"]').isDisabled(), true);
  assert.equal(await h.text(page, "#update-label"), "Desktop update");
  assert.equal(await page.locator("#update-action").isDisabled(), true);
  assert.equal(await page.locator("#update-action").getAttribute("title"), "Close WoW to update Lantern");

  await h.emit(page, "game-running", false);
  await h.expectText(page, "#primary", "Update");
  await context.close();
});

test("play: Starting… while the launcher starts the game, then Running", async () => {
  const { page, context } = await open({ answers: h.readyAnswers({ play: { hold: true }, game_running: [{ value: false }, { value: true }] }) });
  await h.expectText(page, "#primary", "Play");
  await page.locator("#primary").click();
  await h.expectText(page, "#primary", "Starting…");
  assert.deepEqual(await classes(page, "#primary"), ["action", "compact"]);
  assert.equal(await h.text(page, "#status"), "Starting WoW Forever…");
  // A second press while the action runs does nothing.
  await page.locator("#primary").click({ force: true });
  await h.release(page, "play", { value: null });
  await h.expectText(page, "#primary", "Running");
  assert.deepEqual(await classes(page, "#primary"), ["action", "compact"]);
  assert.equal((await h.commands(page)).filter((c) => c === "play").length, 1);
  assert.equal(await scene(page), "sunset");
  await context.close();
});

test("a failed status: Retry and the banner; Retry checks again", async () => {
  const failure = "could not reach Mossbury’s Lantern (Connection refused)";
  const { page, context } = await open({ answers: h.readyAnswers({ status: [{ reject: failure }, { value: h.status() }] }) });
  await h.expectText(page, "#primary", "Retry");
  assert.equal(await page.locator("#error").isVisible(), true);
  assert.equal(await h.text(page, "#error"), failure);
  assert.equal(await page.locator("#desktop-version").getAttribute("data-state"), "failed");
  assert.equal(await h.text(page, "#update-label"), "Desktop check failed");
  assert.equal(await page.locator("#update-action").getAttribute("title"), failure);
  assert.equal(await page.locator(".group").first().getAttribute("title"), "Check failed");
  assert.ok(!(await h.commands(page)).includes("update_launcher"));

  await page.locator("#primary").click();
  await h.expectText(page, "#primary", "Play");
  assert.equal(await page.locator("#error").isHidden(), true);
  await context.close();
});

test("refusals: a refused check and an account error show in the banner; a failed launcher check only in the tab's title", async () => {
  const refused = await open({ answers: h.readyAnswers({ check: { reject: "Sign in to continue" }, update_launcher: { reject: "Unexpected update origin" } }) });
  await h.expectText(refused.page, "#error", "Sign in to continue");
  assert.equal(await h.text(refused.page, "#primary"), "Play");
  assert.equal(await refused.page.locator("#update-action").getAttribute("title"), "Desktop check failed · Unexpected update origin");
  assert.equal(await h.text(refused.page, "#desktop-status"), "Check failed");
  await refused.context.close();

  const accountError = await open({ answers: h.readyAnswers({ status: { value: h.status({ account: null, accountError: "Mossbury’s Lantern answered with HTTP 502" }) } }) });
  await h.expectText(accountError.page, "#error", "Mossbury’s Lantern answered with HTTP 502");
  assert.equal(await h.text(accountError.page, "#primary"), "Play");
  assert.ok(!(await h.commands(accountError.page)).includes("check"));
  assert.equal(await h.text(accountError.page, "#update-label"), "Check failed");
  await accountError.context.close();
});

test("the local channel: Play, no update or content check, updates paused", async () => {
  const { page, context } = await open({ answers: h.readyAnswers({ status: { value: h.status({ channel: "local", localAvailable: true }) } }) });
  await h.expectText(page, "#primary", "Play");
  await h.settle(page);
  assert.deepEqual((await h.commands(page)).filter((c) => c !== "game_running"), ["status"]);
  assert.equal(await page.locator("#desktop-version").getAttribute("data-state"), "disabled");
  assert.equal(await h.text(page, "#desktop-status"), "Updates paused");
  assert.equal(await h.text(page, "#update-label"), "Local development");
  assert.equal(await page.locator("#update-tab").getAttribute("data-tone"), "idle");
  assert.equal(await h.text(page, "#channel-name"), "Local");
  assert.equal(await page.locator("#channel").getAttribute("aria-label"), "Release channels · Local");
  assert.equal(await page.locator(".group").first().getAttribute("title"), "Local");
  await context.close();
});

test("sign-out refused: the page refreshes and then shows the refusal", async () => {
  const refusal = "Signed out locally. Could not reach the server to revoke this device.";
  const { page, context } = await open({
    answers: h.readyAnswers({ status: [{ value: h.status() }, { value: h.status({ account: null }) }], sign_out: { reject: refusal } }),
  });
  await h.expectText(page, "#primary", "Play");
  await page.locator("#sign-out").click();
  await h.expectText(page, "#primary", "Sign in");
  assert.equal(await h.text(page, "#error"), refusal);
  assert.equal(await page.locator("#sign-in").isVisible(), true);
  assert.deepEqual(await h.cues(page), [], "sign-out plays no cue");
  await context.close();
});

test("update checks: the refresh button, updates-due, and nothing while an action runs", async () => {
  const { page, context } = await open({ answers: h.readyAnswers({ update_launcher: [{ value: { state: "current" } }, { hold: true }, { value: { state: "current" } }], play: { hold: true } }) });
  await h.expectText(page, "#primary", "Play");
  await page.locator("#check-updates").click();
  await h.expectCalls(page, "update_launcher", 2);
  // While a pass is in flight both tab buttons are disabled and the tab says so; the primary
  // button is not held up by it.
  assert.equal(await h.text(page, "#update-label"), "Checking…");
  assert.equal(await page.locator("#check-updates").isDisabled(), true);
  assert.equal(await page.locator("#update-action").isDisabled(), true);
  assert.equal(await h.text(page, "#primary"), "Play");
  await h.release(page, "update_launcher", { value: { state: "current" } });
  await h.expectText(page, "#update-label", "All up to date");

  await h.emit(page, "updates-due", null);
  await h.expectCalls(page, "status", 3);

  await page.locator("#primary").click();
  await h.expectCalls(page, "play", 1);
  await h.emit(page, "updates-due", null);
  await h.settle(page);
  assert.equal((await h.commands(page)).filter((c) => c === "status").length, 3, "no refresh while busy");
  await context.close();
});

test("the sign-in watch: every 60 s and on focus; another user replaces the page's view", async () => {
  const other = h.status({ account: h.account({ user: { id: "u-2", name: "Grace", image: null } }) });
  const { page, context } = await open({ answers: h.readyAnswers({ status: [{ value: h.status() }, { value: h.status() }, { value: other }] }) });
  await h.expectText(page, "#primary", "Play");
  // Jump the minute rather than step the scene through 3,600 animation frames.
  await page.clock.fastForward(60_000);
  await h.expectCalls(page, "status", 2);
  await h.settle(page);
  assert.equal((await h.commands(page)).filter((c) => c === "check").length, 1, "same user: nothing else");

  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await h.expectText(page, "#account-name", "Grace");
  // The changed sign-in runs a full refresh pass.
  await h.expectCalls(page, "check", 2);
  await context.close();
});

test("texts from outside are shown as text, never as markup", async () => {
  const hostile = '<img src=x id="injected" onerror="window.__pwned=1">';
  const { page, context } = await open({
    answers: h.readyAnswers({
      status: { value: h.status({ account: h.account({ user: { id: "u", name: hostile, image: null } }), wow: { ...h.install, root: hostile } }) },
      check: { reject: hostile },
    }),
  });
  await h.expectText(page, "#error", hostile);
  assert.equal(await h.text(page, "#account-name"), hostile);
  assert.equal(await h.text(page, "#wow-path"), hostile);
  assert.equal(await page.locator("#injected").count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await context.close();
});

test("the primary button's rules, labels, classes and scene", async () => {
  const installed = [h.change("Reruzaded", false), h.change("Reruzaded_Auction", false)];
  const table = [
    ["local with a folder", { status: { value: h.status({ channel: "local", account: null }) } }, ["Play", [], "sunset"]],
    ["local without a folder", { status: { value: h.status({ channel: "local", wow: null }) } }, ["Find WoW", ["compact"], "dawn"]],
    ["account error without a folder", { status: { value: h.status({ account: null, accountError: "sign in to continue", wow: null }) } }, ["Find WoW", ["compact"], "dawn"]],
    ["installing not possible", { status: { value: h.status({ canInstall: false }) } }, ["Play", [], "sunset"]],
    ["one new row among installed ones", { check: { value: h.checked([...installed, h.change("Reruzaded_Guides_Zones", true)]) } }, ["Update", ["install"], "night"]],
    ["every changed row new", { check: { value: h.checked([h.upToDate("Reruzaded"), h.change("Reruzaded_Guides_Zones", true)]) } }, ["Install", ["install"], "dawn"]],
    ["installed rows changed, no launcher update", { check: { value: h.checked(installed) } }, ["Play", [], "sunset"]],
  ];
  const { page, context } = await open({ answers: h.readyAnswers() });
  await h.expectText(page, "#primary", "Play");
  for (const [name, answers, [label, extra, time]] of table) {
    await h.refreshWith(page, { ...h.readyAnswers(), ...answers });
    assert.equal(await h.text(page, "#primary"), label, name);
    assert.deepEqual(await classes(page, "#primary"), ["action", ...extra], name);
    assert.equal(await scene(page), time, name);
  }
  // A launcher that answers null for its update check counts as updates disabled.
  await h.refreshWith(page, { ...h.readyAnswers(), update_launcher: { value: null } });
  assert.equal(await h.text(page, "#desktop-status"), "Manual updates only");
  assert.equal(await h.text(page, "#update-label"), "Content up to date");
  assert.equal(await page.locator("#desktop-version").getAttribute("data-state"), "disabled");
  const seen = await h.commands(page);
  assert.ok(seen.includes("check"));
  await context.close();
  const noInstall = await open({ answers: h.readyAnswers({ status: { value: h.status({ canInstall: false }) } }) });
  await h.expectText(noInstall.page, "#primary", "Play");
  assert.ok(!(await h.commands(noInstall.page)).includes("check"), "no content check when installing is not possible");
  assert.equal(await noInstall.page.locator(".group").first().getAttribute("title"), "Unavailable");
  await noInstall.context.close();
});
