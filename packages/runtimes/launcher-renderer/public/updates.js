// What the update tab says and what a press on it does. Pure: no state, no page access, so the
// controller and the components drawer share one reading of the plan.

const GUIDE_PREFIX = "Reruzaded_Guides_";

/** True for a component of the guides release. */
export function isGuide(name) {
  return typeof name === "string" && name.startsWith(GUIDE_PREFIX);
}

/** True when a plan row has files to fetch or remove. */
export function needsSync(row) {
  return row?.state === "change";
}

function pendingRows(checked) {
  const rows = checked?.plan?.addons;
  return Array.isArray(rows) ? rows.filter(needsSync) : [];
}

function contentLabel(rows) {
  const verb = rows.every((row) => row.fresh === true) ? "Install" : "Update";
  const guides = rows.filter((row) => isGuide(row.name));
  const target = guides.length === rows.length ? "guides" : guides.length > 0 ? "content" : "add-on";
  return `${verb} ${target}`;
}

/**
 * The tab's label, tone and action for the controller's state
 * ({desktop, checked, status, checking, running}); the first rule that holds wins.
 */
export function updatePrompt(state) {
  const desktop = state?.desktop?.state;
  const status = state?.status ?? null;
  if (state?.checking || desktop === "checking") {
    return { label: "Checking…", tone: "checking", action: "check" };
  }
  if (status?.channel === "local") {
    return { label: "Local development", tone: "idle", action: "check" };
  }
  if (desktop === "available") {
    return { label: state.running ? "Desktop update" : "Update & restart", tone: "available", action: "desktop" };
  }
  const rows = pendingRows(state?.checked);
  if (rows.length > 0) {
    return { label: state.running ? "Updates available" : contentLabel(rows), tone: "available", action: "content" };
  }
  if (desktop === "failed") {
    return { label: "Desktop check failed", tone: "failed", action: "check" };
  }
  if (status && !status.accountError && (!status.account || !status.wow)) {
    return { label: "Check for updates", tone: "idle", action: "check" };
  }
  if (!state?.checked || !status || status.accountError) {
    return { label: "Check failed", tone: "failed", action: "check" };
  }
  if (desktop === "disabled") {
    return { label: "Content up to date", tone: "idle", action: "check" };
  }
  return { label: "All up to date", tone: "current", action: "check" };
}
