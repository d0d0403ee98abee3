// The update prompt and the drawer's grouping, as plain functions (no browser).
import assert from "node:assert/strict";
import { test } from "node:test";
import { displayName, groupComponents, isCore } from "../public/drawer.effect.js";
import { needsSync, updatePrompt } from "../public/updates.js";

const account = { user: { id: "u", name: "A", image: null }, beta: false };
const wow = { root: "/games/wow/_forever_" };
const status = (extra = {}) => ({ channel: "stable", account, accountError: null, wow, ...extra });
const rows = (...addons) => ({ plan: { addons, downloadBytes: 0, downloadFiles: 0 } });
const up = (name) => ({ name, state: "upToDate" });
const change = (name, fresh = false) => ({ name, state: "change", fresh });

test("needsSync is true only for rows in the state change", () => {
  assert.equal(needsSync(change("A")), true);
  assert.equal(needsSync(change("A", true)), true);
  assert.equal(needsSync(up("A")), false);
  assert.equal(needsSync({ name: "A" }), false);
});

const base = { desktop: { state: "current" }, checked: rows(up("Reruzaded")), status: status(), checking: false, running: false };
const cases = [
  ["a refresh in flight wins over everything", { checking: true, desktop: { state: "available", version: "1" } }, ["Checking…", "checking", "check"]],
  ["launcher state checking", { desktop: { state: "checking" } }, ["Checking…", "checking", "check"]],
  ["local channel", { status: status({ channel: "local" }), checked: rows(change("Reruzaded")) }, ["Local development", "idle", "check"]],
  ["launcher update available", { desktop: { state: "available", version: "0.3.0" } }, ["Update & restart", "available", "desktop"]],
  ["launcher update while the game runs", { desktop: { state: "available", version: "0.3.0" }, running: true }, ["Desktop update", "available", "desktop"]],
  ["new guides only", { checked: rows(up("Reruzaded"), change("Reruzaded_Guides_Zones", true), change("Reruzaded_Guides_Classes", true)) }, ["Install guides", "available", "content"]],
  ["guides and add-on, some installed", { checked: rows(change("Reruzaded"), change("Reruzaded_Guides_Zones", true)) }, ["Update content", "available", "content"]],
  ["add-on only, installed", { checked: rows(change("Reruzaded_Auction"), up("Reruzaded_Guides_Zones")) }, ["Update add-on", "available", "content"]],
  ["add-on only, all new", { checked: rows(change("Reruzaded", true), change("Reruzaded_Auction", true)) }, ["Install add-on", "available", "content"]],
  ["content updates while the game runs", { checked: rows(change("Reruzaded")), running: true }, ["Updates available", "available", "content"]],
  ["failed launcher check, nothing to sync", { desktop: { state: "failed" } }, ["Desktop check failed", "failed", "check"]],
  ["failed launcher check and failed status", { desktop: { state: "failed" }, status: null, checked: null }, ["Desktop check failed", "failed", "check"]],
  ["signed out", { status: status({ account: null }), checked: null }, ["Check for updates", "idle", "check"]],
  ["no game folder", { status: status({ wow: null }), checked: null }, ["Check for updates", "idle", "check"]],
  ["account error", { status: status({ accountError: "sign in to continue" }), checked: null }, ["Check failed", "failed", "check"]],
  ["account error without account", { status: status({ account: null, accountError: "x" }), checked: null }, ["Check failed", "failed", "check"]],
  ["no status", { status: null, checked: null }, ["Check failed", "failed", "check"]],
  ["check refused", { checked: null }, ["Check failed", "failed", "check"]],
  ["updates disabled, content current", { desktop: { state: "disabled" } }, ["Content up to date", "idle", "check"]],
  ["everything current", {}, ["All up to date", "current", "check"]],
];
for (const [name, change_, [label, tone, action]] of cases) {
  test(`updatePrompt: ${name}`, () => {
    assert.deepEqual(updatePrompt({ ...base, ...change_ }), { label, tone, action });
  });
}

test("groupComponents folds the core components into one row in front of the features", () => {
  const addons = [
    up("Reruzaded"),
    up("ReruzadedProbe"),
    change("Reruzaded_Auction"),
    change("Reruzaded_Data", false),
    change("Reruzaded_Guides_Zones", true),
    change("Reruzaded_Nav_Kalimdor", true),
    up("Reruzaded_Questing"),
  ];
  const [features, guides] = groupComponents(addons);
  assert.deepEqual(features.map((row) => row.name), ["Reruzaded", "Reruzaded_Auction", "Reruzaded_Questing"]);
  // The representative is the first core row that needs a sync; fresh only if every core row is.
  assert.equal(features[0].state, "change");
  assert.equal(features[0].fresh, false);
  assert.deepEqual(guides.map((row) => row.name), ["Reruzaded_Guides_Zones"]);
  assert.equal(addons[3].name, "Reruzaded_Data", "the input rows are left alone");
});

test("groupComponents: folded core row is fresh only when every core row is", () => {
  assert.equal(groupComponents([change("Reruzaded", true), change("Reruzaded_Textures", true)])[0][0].fresh, true);
  assert.equal(groupComponents([change("Reruzaded", true), up("Reruzaded_Textures")])[0][0].fresh, false);
  assert.equal(groupComponents([up("Reruzaded"), up("Reruzaded_Data")])[0][0].state, "upToDate");
  assert.deepEqual(groupComponents([]), [[], []]);
});

test("isCore matches the whole name only", () => {
  for (const name of ["Reruzaded", "ReruzadedProbe", "Reruzaded_Data", "Reruzaded_AuctionData", "Reruzaded_Textures", "Reruzaded_Nav_X"]) {
    assert.equal(isCore(name), true, name);
  }
  for (const name of ["Reruzaded_Auction", "Reruzaded_Nav_", "XReruzaded", "Reruzaded_DataX", "Reruzaded_Guides_Nav_X"]) {
    assert.equal(isCore(name), false, name);
  }
});

test("displayName", () => {
  const table = [
    ["Reruzaded", "Core"],
    ["Reruzaded_Nav_Eastern", "Core"],
    ["Reruzaded_Auction", "Auction"],
    ["Reruzaded_Guides_Reputations", "Reputations"],
    ["Reruzaded_Guides_Nav_Eastern_Kingdoms", "Navigation · Eastern Kingdoms"],
    ["Reruzaded_Guides_Zone_Maps", "Zone Maps"],
    ["Other_Thing", "Other Thing"],
  ];
  for (const [name, shown] of table) assert.equal(displayName(name), shown, name);
});
