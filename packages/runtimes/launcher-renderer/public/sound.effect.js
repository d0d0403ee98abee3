// Short sound cues for the page's controls. One cue sounds at a time; a cue that is ready too late
// is dropped so that it never plays out of step with what the user did.

const STORAGE_KEY = "lantern.soundMuted";
const GAIN = 0.68;
const LATE_MS = 200;
const reducedMotion = window.matchMedia("(prefers-reduced-motion: reduce)");

function readMuted() {
  try {
    return window.localStorage.getItem(STORAGE_KEY) === "true";
  } catch {
    return false;
  }
}

function storeMuted(muted) {
  try {
    window.localStorage.setItem(STORAGE_KEY, muted ? "true" : "false");
  } catch {
    // Storage refused: the choice holds for this page only.
  }
}

/** Wires the sound toggle and returns the cue function ("open", "close", "select", "press", "ready"). */
export function createSound(button) {
  if (!(button instanceof HTMLElement)) throw new Error("Missing #sound");
  const AudioContextClass = window.AudioContext ?? window.webkitAudioContext;
  let muted = readMuted();
  let context = null;
  const clips = new Map();
  let playing = null;
  let sequence = 0;

  function showState() {
    button.setAttribute("aria-pressed", muted ? "false" : "true");
    button.title = muted ? "Enable sound effects" : "Mute sound effects";
  }

  function stop() {
    sequence += 1;
    if (!playing) return;
    const { source, gain } = playing;
    playing = null;
    const now = gain.context.currentTime;
    gain.gain.cancelScheduledValues(now);
    gain.gain.setTargetAtTime(0, now, 0.004);
    try {
      source.stop(now + 0.024);
    } catch {
      // Already stopped.
    }
  }

  function clip(cue) {
    let pending = clips.get(cue);
    if (!pending) {
      pending = fetch(`./sounds/${cue}.wav`)
        .then((response) => {
          if (!response.ok) throw new Error("Audio unavailable");
          return response.arrayBuffer();
        })
        .then((bytes) => context.decodeAudioData(bytes));
      clips.set(cue, pending);
    }
    return pending;
  }

  async function start(cue) {
    if (muted || document.hidden || !AudioContextClass) return;
    stop();
    const mine = sequence;
    const asked = performance.now();
    if (!context) context = new AudioContextClass({ latencyHint: "interactive" });
    const [buffer] = await Promise.all([clip(cue), context.resume()]);
    if (mine !== sequence || document.hidden || performance.now() - asked > LATE_MS) return;
    const gain = context.createGain();
    gain.gain.value = GAIN;
    gain.connect(context.destination);
    const source = context.createBufferSource();
    source.buffer = buffer;
    source.connect(gain);
    const pair = { source, gain };
    playing = pair;
    source.addEventListener(
      "ended",
      () => {
        if (playing === pair) playing = null;
        source.disconnect();
        gain.disconnect();
      },
      { once: true },
    );
    source.start();
  }

  function cue(name) {
    const chosen = reducedMotion.matches && (name === "open" || name === "close") ? "select" : name;
    start(chosen).catch(() => {
      // Fetched again next time; a cue's failure is never shown.
      clips.delete(chosen);
    });
  }

  button.addEventListener("click", () => {
    muted = !muted;
    showState();
    if (muted) stop();
    else cue("select");
    storeMuted(muted);
  });
  document.addEventListener("visibilitychange", () => {
    if (document.hidden) stop();
  });
  showState();
  return cue;
}
