// The components drawer: two group buttons ("Add-on", "Guides") over the bottom strip and the
// panel that slides open to list one group's components. It only shows the last release check;
// the controller feeds it and tells it to close.
import { isGuide, needsSync } from "./updates.js";

const CORE = /^(Reruzaded|ReruzadedProbe|Reruzaded_(Data|AuctionData|Textures|Nav_.+))$/;
const TITLES = ["Add-on", "Guides"];

const TAB_CELLS = { core: 0, questing: 1, dungeons: 2, events: 3, gathering: 4, professions: 5, auction: 6, character: 7 };
const ICONS = new Map([
  ["Reruzaded", { tab: "core" }],
  ["Reruzaded_Character", { tab: "character" }],
  ["Reruzaded_Auction", { tab: "auction" }],
  ["Reruzaded_Dungeons", { tab: "dungeons" }],
  ["Reruzaded_Events", { tab: "events" }],
  ["Reruzaded_Gathering", { tab: "gathering" }],
  ["Reruzaded_Professions", { tab: "professions" }],
  ["Reruzaded_Questing", { tab: "questing" }],
  ["Reruzaded_Guides_Dungeons", { tab: "dungeons" }],
  ["Reruzaded_Guides_Events", { tab: "events" }],
  ["Reruzaded_Guides_Leveling", { tab: "questing" }],
  ["Reruzaded_Guides_Professions", { tab: "professions" }],
  ["Reruzaded_Guides_Classes", { cell: 3 }],
  ["Reruzaded_Guides_Reputations", { cell: 13 }],
  ["Reruzaded_Guides_Zones", { cell: 14 }],
]);
const DEFAULT_ICON = { cell: 3 };

export function isCore(name) {
  return CORE.test(name);
}

/** Splits plan rows into [add-on rows, guide rows]; the core components fold into one row in front. */
export function groupComponents(addons) {
  const rows = Array.isArray(addons) ? addons : [];
  const core = rows.filter((row) => isCore(row.name));
  const features = rows.filter((row) => !isCore(row.name) && !isGuide(row.name));
  const guides = rows.filter((row) => isGuide(row.name));
  if (core.length > 0) {
    const representative = core.find(needsSync) ?? core[0];
    features.unshift({ ...representative, name: "Reruzaded", fresh: core.every((row) => row.fresh === true) });
  }
  return [features, guides];
}

/** The name a component shows in the drawer. */
export function displayName(name) {
  if (isCore(name)) return "Core";
  return name
    .replace(/^Reruzaded_(Guides_)?/, "")
    .replace(/^Nav_/, "Navigation · ")
    .replaceAll("_", " ");
}

function required(selector) {
  const element = document.querySelector(selector);
  if (!(element instanceof HTMLElement)) throw new Error(`Missing ${selector}`);
  return element;
}

function rowElement(row) {
  const item = document.createElement("li");
  item.dataset.state = row.state;
  const icon = document.createElement("i");
  icon.setAttribute("aria-hidden", "true");
  const found = ICONS.get(row.name) ?? DEFAULT_ICON;
  if (found.tab !== undefined) {
    icon.className = "hearth";
    icon.style.setProperty("--cell", `${(100 * TAB_CELLS[found.tab]) / 7}% 50%`);
  } else {
    const across = (100 * (found.cell % 4)) / 3;
    const down = (100 * Math.floor(found.cell / 4)) / 3;
    icon.style.setProperty("--cell", `${across}% ${down}%`);
  }
  const label = document.createElement("span");
  label.textContent = displayName(row.name);
  item.append(icon, label);
  return item;
}

function revisionOf(checked, index) {
  const known = Array.isArray(checked.revisions) ? checked.revisions[index] : null;
  if (typeof known === "string") return known;
  const release = typeof checked.release === "string" ? checked.release : "";
  const pieces = release.split("+");
  return pieces[index] ?? release;
}

export function createDrawer(sound) {
  const bar = required(".groups");
  const panel = required("#info");
  const plate = required("#revision");
  const list = required("#components");
  const buttons = [...bar.querySelectorAll(".group")].filter((element) => element instanceof HTMLButtonElement);

  let openGroup = -1;
  let current = null;
  let installing = false;
  let fallback = "Not checked";
  let rendered = false;

  function render() {
    bar.classList.toggle("open", openGroup >= 0);
    panel.inert = openGroup < 0;
    let revision = "";
    const groups = current ? groupComponents(current.plan?.addons) : [[], []];
    buttons.forEach((button, index) => {
      const rows = groups[index] ?? [];
      const changes = rows.filter(needsSync);
      const upToDate = rows.filter((row) => row.state === "upToDate").length;
      const expanded = openGroup === index;
      button.disabled = rows.length === 0;
      button.inert = openGroup >= 0 && !expanded;
      button.setAttribute("aria-expanded", expanded ? "true" : "false");
      const isCurrent = upToDate > 0 && changes.length === 0;
      let summary;
      if (rows.length === 0) summary = fallback;
      else if (changes.length > 0) {
        if (installing) summary = "Installing…";
        else if (changes.every((row) => row.state === "change" && row.fresh === true)) summary = "Ready to install";
        else summary = "Update available";
      } else summary = "Up to date";
      const title = TITLES[index] ?? "";
      button.title = summary;
      button.setAttribute("aria-description", summary);
      button.setAttribute("aria-label", title);
      button.classList.toggle("current", isCurrent);
      button.classList.toggle("dim", rows.length === 0);
      button.classList.toggle("amber", changes.length > 0);
      const small = button.querySelector("small");
      if (small) small.textContent = isCurrent ? "" : summary;
      if (expanded) {
        revision = current && rows.length > 0 ? revisionOf(current, index) : "";
        panel.setAttribute("aria-label", title);
        list.replaceChildren(...rows.map(rowElement));
        list.scrollLeft = 0;
      }
    });
    plate.textContent = revision.slice(0, 10);
    plate.title = revision ? `Revision · ${revision}` : "";
  }

  function close(audible = true) {
    if (openGroup < 0) return;
    if (audible) sound("close");
    const button = buttons[openGroup];
    openGroup = -1;
    render();
    button?.focus({ preventScroll: true });
  }

  buttons.forEach((button, index) => {
    button.addEventListener("click", () => {
      if (openGroup >= 0) {
        close(true);
        return;
      }
      sound("open");
      openGroup = index;
      render();
    });
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && openGroup >= 0) close(true);
  });
  document.addEventListener("pointerdown", (event) => {
    if (openGroup < 0) return;
    const target = event.target instanceof Element ? event.target : null;
    if (target && (bar.contains(target) || target.closest("#sound"))) return;
    close(!target?.closest("button"));
  });

  function update(next, nextInstalling, message = "Not checked") {
    const checked = next ?? null;
    const busy = nextInstalling === true;
    if (rendered && checked === current && busy === installing && message === fallback) return;
    rendered = true;
    current = checked;
    installing = busy;
    fallback = message;
    if (!checked) openGroup = -1;
    render();
  }

  return { close, update };
}
