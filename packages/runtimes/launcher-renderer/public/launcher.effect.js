// The page controller. Every action is one launcher command; this module only keeps the page's
// view of the launcher and renders it. Texts from outside (messages, names, paths) reach the page
// through textContent and attributes only.
import { startLandscape } from "./landscape.effect.js";
import { createSound } from "./sound.effect.js";
import { createDrawer } from "./drawer.effect.js";
import { needsSync, updatePrompt } from "./updates.js";

// The scene comes first so that the painting stands even if the rest fails to start.
const setScene = startLandscape();

const BRIDGE_NAME = "__LANTERN__";
const EMBLEM = "assets/lantern.webp";
const SESSION_CHECK_MS = 60_000;

const bridge = window[BRIDGE_NAME];
if (typeof bridge !== "object" || bridge === null || !("core" in bridge) || !("window" in bridge) || !("event" in bridge)) {
  throw new Error(
    `window.${BRIDGE_NAME} is missing or malformed: the web view must inject the launcher bridge ` +
      "(core, window, event) at document start",
  );
}

function element(id, type) {
  const found = document.getElementById(id);
  if (!found) throw new Error(`missing #${id}`);
  if (type && !(found instanceof type)) throw new Error(`#${id} is not a ${type.name}`);
  return found;
}

const $ = {};
for (const id of ["primary", "sign-in", "sign-out", "choose-wow", "channel", "update-action", "check-updates", "sound"]) {
  $[id] = element(id, HTMLButtonElement);
}
$.progress = element("progress", HTMLProgressElement);
$.avatar = element("avatar", HTMLImageElement);
$.dawn = element("dawn", HTMLImageElement);
for (const id of [
  "status", "detail", "percent", "transfer", "error", "account-card", "account-name", "wow-path",
  "channel-picker", "desktop-options", "channels", "channel-name", "desktop-version", "desktop-status",
  "update-tab", "update-label", "minimize", "close", "loading",
]) {
  $[id] = element(id);
}
const sceneWindow = document.querySelector(".window");
const channelOptions = [...$.channels.querySelectorAll("button")];

const state = {
  status: null,
  checked: null,
  desktop: { state: "checking" },
  installing: null,
  checking: false,
  busy: false,
  starting: false,
  running: false,
};
let generation = 0;
let desktopError = "";
let checkingSession = false;
let avatarWanted = null;

function invoke(command, args) {
  return bridge.core.invoke(command, args);
}

function messageOf(failure) {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return failure.message;
  return String(failure);
}

function background(promise) {
  Promise.resolve(promise).catch((failure) => console.error(failure));
}

// Avatar: a picture that cannot load (refused host, broken address) falls back to the emblem.
$.avatar.addEventListener("error", () => {
  if (!$.avatar.src.endsWith(`/${EMBLEM}`)) $.avatar.src = EMBLEM;
});

const sound = createSound($.sound);
const drawer = createDrawer(sound);

function size(bytes) {
  if (!(bytes > 0)) return "0 KB";
  if (bytes < 1_048_576) return `${Math.max(1, Math.round(bytes / 1024))} KB`;
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

function showError(text) {
  $.error.textContent = text;
  $.error.hidden = false;
}

function clearError() {
  $.error.textContent = "";
  $.error.hidden = true;
}

function pendingRows() {
  const rows = state.checked?.plan?.addons;
  return Array.isArray(rows) ? rows.filter(needsSync) : [];
}

function primaryAction() {
  const status = state.status;
  if (!status) return { label: "Retry", kind: "retry", run: retry };
  if (status.channel === "local" && status.wow) return { label: "Play", kind: "play", run: play };
  if (!status.account && !status.accountError) return { label: "Sign in", kind: "signIn", run: signIn };
  if (!status.wow) return { label: "Find WoW", kind: "chooseWow", run: chooseWow };
  if (status.canInstall === false) return { label: "Play", kind: "play", run: play };
  if (!state.checked) return { label: "Play", kind: "play", run: play };
  const rows = pendingRows();
  if (rows.some((row) => row.fresh === true) || (rows.length > 0 && state.desktop.state === "available")) {
    return { label: rows.every((row) => row.fresh === true) ? "Install" : "Update", kind: "sync", run: sync };
  }
  return { label: "Play", kind: "play", run: play };
}

function currentChannel() {
  return state.status?.channel ?? "stable";
}

function popoverOpen() {
  return !$["desktop-options"].hidden;
}

function closePopover() {
  $["desktop-options"].hidden = true;
  $.channel.setAttribute("aria-expanded", "false");
}

function render() {
  const action = primaryAction();
  const playing = (action.kind === "play" || action.kind === "sync") && state.running;
  const status = state.status;

  let text;
  if (state.busy) text = state.starting ? "Starting…" : state.installing ? "Installing…" : "Checking…";
  else text = playing ? "Running" : action.label;
  $.primary.textContent = text;
  $.primary.classList.toggle("install", action.kind === "sync");
  $.primary.classList.toggle("compact", [...text].length >= 7 && action.kind !== "sync");
  $.primary.disabled = state.busy || playing;

  $.channel.disabled = state.busy;
  if (state.busy) closePopover();

  const selectedChannel = currentChannel();
  for (const option of channelOptions) {
    const selected = option.value === selectedChannel;
    option.hidden =
      !selected &&
      ((option.value === "beta" && status?.account?.beta !== true) ||
        (option.value === "local" && status?.localAvailable !== true));
    option.disabled = state.running || !status?.wow || (!status?.account && option.value !== "local");
    option.setAttribute("aria-pressed", selected ? "true" : "false");
    if (selected) $["channel-name"].textContent = option.textContent;
  }
  $.channel.setAttribute("aria-label", `Release channels · ${$["channel-name"].textContent}`);

  $["sign-in"].disabled = state.busy;
  $["sign-out"].disabled = state.busy;
  $["choose-wow"].disabled = state.busy || state.running;

  if (status) {
    $["desktop-version"].textContent = `Desktop v${status.version}`;
    const root = status.wow ? status.wow.root : null;
    $["wow-path"].textContent = root ?? "Choose WoW Forever folder";
    $["choose-wow"].dataset.valid = root !== null ? "true" : "false";
    $["choose-wow"].setAttribute(
      "aria-label",
      root !== null ? "Verified WoW Forever folder. Choose another folder" : "No valid WoW Forever folder. Choose a folder",
    );
    $["choose-wow"].title = root ?? "Select World of Warcraft or _forever_";
  }

  if (!state.busy) {
    $.status.textContent = "";
    $.detail.textContent = "";
    if (playing) $.status.textContent = "WoW Forever is running";
    else if (status && !status.account && !status.accountError) $.status.textContent = "Sign in with Discord";
    else if (status && !status.wow) $.status.textContent = "Select World of Warcraft or _forever_";
    else if (state.checked && action.kind === "sync") {
      const files = state.checked.plan.downloadFiles;
      $.detail.textContent =
        files === 0
          ? "Local changes only"
          : `${files} ${files === 1 ? "file" : "files"} · ${size(state.checked.plan.downloadBytes)}`;
    }
  }

  if (action.kind === "sync" && action.label === "Update") setScene("night");
  else if (action.kind === "play") setScene("sunset");
  else setScene("dawn");

  renderAccount();
  renderUpdates();
}

function renderAccount() {
  const account = state.status?.account ?? null;
  $["sign-in"].hidden = account !== null;
  $["account-card"].hidden = account === null;
  if (!account) return;
  const name = account.user?.name ?? "";
  $["account-name"].textContent = name;
  $["account-name"].title = name;
  const image = account.user?.image;
  const wanted = typeof image === "string" && image !== "" ? image : EMBLEM;
  if (wanted !== avatarWanted) {
    avatarWanted = wanted;
    $.avatar.src = wanted;
  }
}

function emptyGroupText() {
  const status = state.status;
  if (status?.channel === "local") return "Local";
  if (state.checking) return "Checking…";
  if (!status || status.accountError) return "Check failed";
  if (!status.account) return "Sign in";
  if (!status.wow) return "Locate WoW";
  if (status.canInstall === false) return "Unavailable";
  return "Check failed";
}

function renderUpdates() {
  const desktop = state.desktop;
  const status = state.status;
  let message;
  if (state.checking || desktop.state === "checking") message = "Checking…";
  else if (status?.channel === "local") message = "Updates paused";
  else if (desktop.state === "available") message = `v${desktop.version} available`;
  else if (desktop.state === "failed") message = "Check failed";
  else if (desktop.state === "disabled") message = "Manual updates only";
  else message = "Up to date";
  $["desktop-status"].textContent = message;
  $["desktop-version"].dataset.state = desktop.state;
  $["desktop-version"].setAttribute("aria-label", `${$["desktop-version"].textContent} · ${message}`);
  $.channel.title = "Release channel for Lantern, add-on and guides";

  const prompt = updatePrompt(state);
  $["update-label"].textContent = prompt.label;
  $["update-tab"].classList.toggle("installing", state.installing !== null);
  $["update-tab"].dataset.tone = prompt.tone;

  const blocked = state.busy || state.checking;
  $["check-updates"].disabled = blocked;
  $["update-action"].disabled = blocked || (state.running && prompt.action !== "check");

  let title;
  if (desktop.state === "available") {
    title = state.running ? "Close WoW to update Lantern" : `Install Lantern v${desktop.version} and restart`;
  } else if (prompt.action === "content") {
    title = state.running ? "Close WoW to update" : "Install content updates";
  } else {
    title = desktopError || "Check for updates";
  }
  $["update-action"].title = title;
  $["update-action"].setAttribute("aria-label", prompt.action === "check" ? `${prompt.label} · Check for updates` : title);

  drawer.update(state.checked, state.installing === "content", emptyGroupText());
}

// One user action at a time; a second one while it runs is dropped.
async function busy(work, kind = null) {
  if (state.busy) return;
  generation += 1;
  state.checking = false;
  state.busy = true;
  state.installing = kind;
  drawer.close(true);
  $.status.textContent = state.starting ? "Starting WoW Forever…" : "Checking your route…";
  $.detail.textContent = "";
  clearError();
  render();
  try {
    await work();
  } catch (failure) {
    showError(messageOf(failure));
  } finally {
    state.busy = false;
    state.starting = false;
    state.installing = null;
    $.progress.removeAttribute("value");
    $.percent.textContent = "";
    $.transfer.textContent = "";
    render();
  }
}

function startBusy(work, kind) {
  background(busy(work, kind));
}

async function refresh() {
  generation += 1;
  const request = generation;
  state.checking = true;
  clearError();
  renderUpdates();

  let status;
  try {
    status = await invoke("status");
  } catch (failure) {
    if (request !== generation) return;
    const text = messageOf(failure);
    state.status = null;
    state.checked = null;
    state.desktop = { state: "failed" };
    desktopError = text;
    showError(text);
    state.checking = false;
    render();
    return;
  }
  if (request !== generation) return;

  const remote = status.channel !== "local";
  const wantCheck = remote && status.account && status.wow && status.canInstall && !status.accountError;
  const [desktop, checked] = await Promise.allSettled([
    remote ? invoke("update_launcher", { channel: status.channel }) : null,
    wantCheck ? invoke("check") : null,
  ]);
  if (request !== generation) return;

  if (desktop.status === "fulfilled") {
    state.desktop = desktop.value ?? { state: "disabled" };
    desktopError = "";
  } else {
    state.desktop = { state: "failed" };
    desktopError = `Desktop check failed · ${messageOf(desktop.reason)}`;
  }
  state.status = status;
  state.checked = checked.status === "fulfilled" ? checked.value ?? null : null;
  if (checked.status === "rejected") showError(messageOf(checked.reason));
  else if (status.accountError) showError(status.accountError);

  state.checking = false;
  render();
}

function checkUpdates() {
  if (state.busy) return;
  background(refresh());
}

function retry() {
  return busy(refresh);
}

function sync() {
  return busy(async () => {
    const checked = await invoke("sync");
    state.checked = checked;
    const rows = checked?.plan?.addons;
    if (!Array.isArray(rows) || !rows.some(needsSync)) sound("ready");
  }, "content");
}

function play() {
  if (state.busy || state.running) return Promise.resolve();
  state.starting = true;
  return busy(async () => {
    await invoke("play");
    showGame(await invoke("game_running"));
  });
}

function chooseWow() {
  return busy(async () => {
    const install = await invoke("choose_wow");
    if (install) await refresh();
  });
}

function signIn() {
  return busy(async () => {
    $.status.textContent = "Continue in your browser…";
    $.detail.textContent = "";
    await invoke("sign_in");
    await refresh();
  });
}

function signOut() {
  return busy(async () => {
    let refusal = null;
    try {
      await invoke("sign_out");
    } catch (failure) {
      refusal = failure;
    }
    await refresh();
    if (refusal !== null) throw refusal;
  });
}

function showGame(running) {
  const value = running === true;
  if (value === state.running) return;
  state.running = value;
  setScene.gameRunning(value);
  render();
}

function showTransfer(done, total, fileProgress = null) {
  const fraction = typeof total === "number" && total !== 0 ? done / total : fileProgress ?? null;
  if (fraction === null || !Number.isFinite(fraction)) {
    $.progress.removeAttribute("value");
    $.percent.textContent = "";
  } else {
    const value = Math.min(100, Math.max(0, 100 * fraction));
    $.progress.value = value;
    $.percent.textContent = `${Math.floor(value)}%`;
  }
  if (total) $.transfer.textContent = `${size(done)} / ${size(total)}`;
  else $.transfer.textContent = done ? size(done) : "";
}

async function checkSession() {
  if (checkingSession || state.busy || !state.status?.account) return;
  checkingSession = true;
  const before = state.status;
  let next;
  try {
    next = await invoke("status");
  } finally {
    checkingSession = false;
  }
  if (state.status !== before || state.busy || !next || next.accountError) return;
  if (!next.account || next.account.user?.id !== before.account.user?.id || next.channel !== before.channel) {
    state.status = next;
    state.checked = null;
    state.desktop = { state: "disabled" };
    render();
    await refresh();
  }
}

function listen(name, handler) {
  return Promise.resolve(bridge.event.listen(name, handler));
}

function askGame() {
  background(invoke("game_running").then(showGame));
}

background(listen("game-running", (event) => showGame(event?.payload)).then(askGame));
window.addEventListener("focus", () => {
  askGame();
  background(checkSession());
});

// Buttons.
$.primary.addEventListener("click", () => {
  const action = primaryAction();
  sound(action.kind === "play" ? "press" : "select");
  background(action.run());
});
$["choose-wow"].addEventListener("click", () => {
  sound("select");
  background(chooseWow());
});
$["sign-in"].addEventListener("click", () => {
  sound("select");
  background(signIn());
});
$["sign-out"].addEventListener("click", () => background(signOut()));
$.minimize.addEventListener("click", () => background(bridge.window.getCurrentWindow().minimize()));
$.close.addEventListener("click", () => background(bridge.window.getCurrentWindow().close()));

// Channel picker.
$.channel.addEventListener("click", () => {
  if (popoverOpen()) {
    closePopover();
    return;
  }
  drawer.close(false);
  sound("open");
  $["desktop-options"].hidden = false;
  $.channel.setAttribute("aria-expanded", "true");
});
document.addEventListener("pointerdown", (event) => {
  if (popoverOpen() && !(event.target instanceof Node && $["channel-picker"].contains(event.target))) closePopover();
});
document.addEventListener("focusin", (event) => {
  if (popoverOpen() && !(event.target instanceof Node && $["channel-picker"].contains(event.target))) closePopover();
});
$["channel-picker"].addEventListener("keydown", (event) => {
  if (event.key === "Escape") {
    closePopover();
    $.channel.focus();
    return;
  }
  if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
  event.preventDefault();
  if (!popoverOpen()) $.channel.click();
  const usable = channelOptions.filter((option) => !option.hidden && !option.disabled);
  if (usable.length === 0) return;
  const at = usable.indexOf(document.activeElement);
  let next;
  if (event.key === "ArrowDown") next = at < 0 || at === usable.length - 1 ? 0 : at + 1;
  else next = at <= 0 ? usable.length - 1 : at - 1;
  usable[next].focus();
});
for (const option of channelOptions) {
  option.addEventListener("click", () => {
    if (option.disabled || option.hidden) return;
    closePopover();
    $.channel.focus();
    if (option.value === currentChannel() || state.running) return;
    sound("select");
    startBusy(async () => {
      await invoke("set_channel", { channel: option.value });
      await refresh();
    }, "content");
  });
}

// Update tab.
$["check-updates"].addEventListener("click", () => {
  sound("select");
  checkUpdates();
});
$["update-action"].addEventListener("click", () => {
  sound("select");
  const prompt = updatePrompt(state);
  if (prompt.action === "check") {
    checkUpdates();
    return;
  }
  if (state.running || state.busy || state.checking) return;
  if (prompt.action === "content") {
    background(sync());
    return;
  }
  const channel = state.status?.channel;
  if (state.desktop.state !== "available" || !channel || channel === "local") return;
  const version = state.desktop.version;
  startBusy(async () => {
    const answer = await invoke("update_launcher", { channel, install: version });
    state.desktop = answer ?? { state: "disabled" };
  }, "desktop");
});

background(
  listen("desktop-progress", (event) => {
    if (state.installing !== "desktop") return;
    const [done, total] = Array.isArray(event?.payload) ? event.payload : [0, null];
    showTransfer(done, total);
  }),
);
background(listen("updates-due", () => checkUpdates()));
background(
  listen("sync-progress", (event) => {
    if (state.installing !== "content") return;
    const progress = event?.payload ?? {};
    const files = progress.filesTotal ? progress.filesDone / progress.filesTotal : null;
    showTransfer(progress.bytesDone, progress.bytesTotal, files);
  }),
);

// Loading veil: until the fonts and the dawn plate are ready (at least 650 ms), at most 1400 ms.
function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}
sceneWindow.inert = true;
const decoded = $.dawn.decode().catch((failure) => console.error(failure));
background(
  Promise.race([Promise.all([document.fonts.ready, decoded, delay(650)]), delay(1400)]).then(() => {
    $.loading.classList.add("done");
    sceneWindow.inert = false;
    setTimeout(() => {
      $.loading.hidden = true;
    }, 500);
  }),
);

setInterval(() => background(checkSession()), SESSION_CHECK_MS);

startBusy(refresh);
