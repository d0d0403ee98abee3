// The living details over the painted scene: clouds, sun glare and birds by day, stars, the moon's
// halo and lamps by night, the windmill, fires, smoke and glints; at sunset and night also the
// road comets and the traveller. It also steers the needle over the wordmark's dial. Everything
// moves as a function of the scene time t, which only animation frames advance, so a hidden or
// still window, or one left for the running game, costs nothing and resumes where it stood.
import { chartRoutes } from "./roads.effect.js";
import { traveller } from "./story.effect.js";

const WIDTH = 1774;
const HEIGHT = 887;
const FRAME_MS = 1000 / 60 - 1;
const MAX_STEP = 0.05;

const SKY =
  "M645 318 Q672 176 767 134 Q927 55 1263 27 L1490 7 L1540 164 L1440 185 L1330 221 L1270 240 L1231 251 L1182 241 L1153 254 L1120 268 L1090 274 L1068 267 L985 293 L962 285 L928 305 L889 320 L846 315 L762 328 L703 310Z";
const CONSTELLATION = [
  [1060, 89],
  [1119, 95],
  [1149, 113],
  [1187, 132],
  [1246, 141],
];
const LAMPS = [
  [881, 493],
  [988, 547],
  [1106, 543],
  [1020, 507],
];

/** The scene's generator: a 32-bit linear congruential one, so every start draws the same sky. */
export function generator(seed) {
  let state = seed >>> 0;
  return () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 4294967296;
  };
}

function makeStars(rnd) {
  const stars = [];
  for (let i = 0; i < 54; i++) {
    const x = 650 + 920 * rnd();
    const y = 26 + 280 * rnd();
    const phase = 5 * rnd();
    const radius = 0.3 + 1.65 * rnd();
    stars.push({ x, y, phase, radius });
  }
  return stars;
}

// Flat-bottomed cloud banks, tallest and densest in the middle, painted once.
function makeClouds(rnd) {
  const sprites = [];
  for (let j = 0; j < 5; j++) {
    const canvas = document.createElement("canvas");
    canvas.width = 560;
    canvas.height = 140;
    const ctx = canvas.getContext("2d");
    if (!ctx) break;
    for (let e = 0; e < 110; e++) {
      const x = 40 + 465 * rnd();
      const fall = Math.sin((Math.PI * (x - 40)) / 465);
      const y = 93 - fall * (22 + 26 * Math.sin(0.018 * x + j) + 28 * rnd()) + 10 * rnd();
      const rx = 16 + 40 * rnd();
      ctx.fillStyle = `rgba(255, 231, 216, ${0.08 + 0.24 * fall})`;
      const ry = 2 + fall * (7 + 13 * rnd());
      ctx.beginPath();
      ctx.ellipse(x, y, rx, ry, -0.15, 0, 2 * Math.PI);
      ctx.fill();
    }
    sprites.push(canvas);
  }
  return sprites;
}

/**
 * Starts the scene and returns its setter ("dawn", "sunset" or "night"); the setter's
 * `gameRunning(running)` tells the scene whether the game runs.
 */
export function startLandscape() {
  const scene = document.querySelector(".window");
  if (!(scene instanceof HTMLElement)) throw new Error("Missing scene");
  const canvas = document.querySelector("canvas");
  const ctx = canvas instanceof HTMLCanvasElement ? canvas.getContext("2d") : null;
  let current = "dawn";
  if (!ctx) {
    const platesOnly = (name) => {
      current = name;
      scene.dataset.time = name;
    };
    platesOnly.gameRunning = () => {};
    return platesOnly;
  }

  const plates = {
    sunset: document.getElementById("sunset"),
    night: document.getElementById("night"),
  };
  const needle = document.getElementById("needle");
  const motion = matchMedia("(prefers-reduced-motion: reduce)");
  const roads = chartRoutes(ctx);
  const rnd = generator(91833);
  const stars = makeStars(rnd);
  const clouds = makeClouds(rnd);
  const sky = new Path2D(SKY);

  // A glow is a radial gradient of one colour; it is painted once per colour into a sprite and
  // then only scaled and faded, so frames make no gradients.
  const glows = new Map();
  function glowSprite(colour) {
    let sprite = glows.get(colour);
    if (!sprite) {
      sprite = document.createElement("canvas");
      sprite.width = 128;
      sprite.height = 128;
      const g = sprite.getContext("2d");
      if (g) {
        const gradient = g.createRadialGradient(64, 64, 0, 64, 64, 64);
        gradient.addColorStop(0, colour);
        gradient.addColorStop(0.35, `${colour}68`);
        gradient.addColorStop(1, `${colour}00`);
        g.fillStyle = gradient;
        g.fillRect(0, 0, 128, 128);
      }
      glows.set(colour, sprite);
    }
    return sprite;
  }

  function glow(x, y, r, colour, opacity, k = 1) {
    const alpha = Math.min(1, Math.max(0, opacity));
    if (alpha === 0 || r <= 0) return;
    ctx.globalCompositeOperation = "lighter";
    ctx.globalAlpha = alpha;
    ctx.drawImage(glowSprite(colour), x - r, y - r * k, 2 * r, 2 * r * k);
    ctx.globalAlpha = 1;
    ctx.globalCompositeOperation = "source-over";
  }

  function sparkle(x, y, r, alpha, colour = "#d1eeff") {
    glow(x, y, 1.8 * r, colour, 0.55 * alpha);
    glow(x, y, r, colour, alpha, 0.14);
    glow(x, y, 0.19 * r, colour, alpha, 5);
  }

  function windmill(x, y, t, night) {
    ctx.save();
    ctx.translate(x, y);
    ctx.scale(0.94, 1);
    ctx.rotate(0.48 * t + 0.18);
    ctx.lineWidth = 1.35;
    ctx.strokeStyle = night ? "#241929" : "#643726";
    const sail = night ? "#94725b" : "#f1bd79";
    for (let s = 0; s < 4; s++) {
      ctx.beginPath();
      ctx.moveTo(0.1, -9);
      ctx.lineTo(6, -11);
      ctx.lineTo(8, -32);
      ctx.lineTo(-1, -32);
      ctx.closePath();
      ctx.fillStyle = sail;
      ctx.fill();
      ctx.stroke();
      ctx.strokeRect(-1, -33, 1.7, 33);
      ctx.lineWidth = 0.85;
      ctx.beginPath();
      for (let f = 12; f <= 28; f += 4) {
        ctx.moveTo(0, -f);
        ctx.lineTo(6 + 0.09 * (f - 12), -f);
      }
      ctx.moveTo(3, -10);
      ctx.lineTo(4, -32);
      ctx.stroke();
      ctx.lineWidth = 1.35;
      ctx.rotate(Math.PI / 2);
    }
    ctx.beginPath();
    ctx.arc(0, 0, 3.1, 0, 2 * Math.PI);
    ctx.fillStyle = "#e7a551";
    ctx.fill();
    ctx.stroke();
    ctx.restore();
  }

  function flame(x, y, t, s) {
    const pulse = 0.65 + 0.15 * Math.sin(8 * t + x) + 0.1 * Math.sin(17 * t + y) + 0.1 * Math.cos(27 * t);
    glow(x, y, 3.1 * s, "#ff6e14", 0.82 * pulse, 1.38);
    ctx.globalCompositeOperation = "lighter";
    for (let i = 0; i < 6; i++) {
      const v = (0.89 * t + 0.378 * i) % 1;
      ctx.globalAlpha = 0.66 * (1 - v);
      ctx.fillStyle = i % 2 ? "#ffad41" : "#e15617";
      ctx.beginPath();
      ctx.moveTo(x - 0.42 * s, y);
      ctx.quadraticCurveTo(x + 0.46 * s * Math.sin(i + 6 * t), y - 0.6 * s, x + 0.65 * s * Math.sin(4 * t + i), y - (1 + v) * s);
      ctx.quadraticCurveTo(x + 0.32 * s, y - 0.66 * s, x + 0.38 * s, y);
      ctx.fill();
    }
    ctx.globalAlpha = 1;
    ctx.globalCompositeOperation = "source-over";
    for (let i = 0; i < 5; i++) {
      const life = (0.48 * t + 0.299 * i) % 1;
      glow(x + Math.sin(3 * t + 6 * i) * life * s, y - 3.4 * life * s, 1.6, "#ff952b", 1 - life);
    }
  }

  let t = 3;
  let paused = motion.matches;

  function draw() {
    const night = current === "night";
    const dawn = current === "dawn";
    ctx.clearRect(0, 0, WIDTH, HEIGHT);

    ctx.save();
    ctx.clip(sky);
    if (night) {
      for (const star of stars) sparkle(star.x, star.y, 2 * star.radius, 0.55 + 0.44 * Math.sin(1.55 * t + star.phase));
    }
    if (clouds.length) {
      ctx.globalCompositeOperation = "screen";
      ctx.globalAlpha = dawn ? 0.38 : night ? 0.09 : 0.22;
      for (let j = 0; j < 7; j++) {
        const x = 240 + ((289 * j + t * (5 + 4 * (j % 3)) + 490) % 1410);
        const y = 4 + ((91 * j) % 245);
        ctx.drawImage(clouds[j % clouds.length], x, y, 415 + 35 * (j % 4), 55 + 25 * (j % 3));
      }
    }
    ctx.restore();

    if (!night) {
      const sx = dawn ? 814 : 824;
      const sy = dawn ? 322 : 307;
      const glint = 0.54 + 0.17 * Math.sin(1.24 * t) + 0.16 * Math.sin(2.5 * t) + 0.06 * Math.cos(6.4 * t);
      glow(sx, sy, 142, "#ff9a28", 0.48 * glint);
      glow(sx, sy, 115, "#ffea91", 0.87 * glint, 0.068);
      glow(sx, sy, 40, "#ffca61", 0.78 * glint);
      sparkle(sx + 15, sy - 6, 28, 0.64 * ((1 + Math.sin(1.5 * t)) / 2) ** 5, "#ffeda4");
      ctx.strokeStyle = "#382629";
      ctx.lineWidth = 1.8;
      for (let i = 0; i < 4; i++) {
        const x = 720 + ((17 * t + 23 * i) % 452);
        const y = 251 + 8 * Math.sin(3 * i + 0.72 * t) - 12 * i + 4 * Math.cos(7 * i);
        const alpha = 0.7 * Math.min(1, (x - 720) / 32, (1172 - x) / 37);
        if (alpha <= 0) continue;
        const wing = 3.4 * Math.sin(5 * t + 2 * i);
        ctx.globalAlpha = alpha;
        ctx.beginPath();
        ctx.moveTo(x - 7, y + wing);
        ctx.quadraticCurveTo(x - 3, y - 2, x, y + 1.4);
        ctx.quadraticCurveTo(x + 3, y - 2, x + 7, y + wing);
        ctx.stroke();
      }
      ctx.globalAlpha = 1;
    } else {
      glow(827, 183, 57, "#9dabff", 0.2 + 0.08 * Math.sin(t));
      for (let i = 0; i < CONSTELLATION.length; i++) {
        const [x, y] = CONSTELLATION[i];
        sparkle(x, y, 9, 0.5 + 0.46 * Math.sin(2 * t - 1.25 * i));
      }
      glow(1275, 512, 119, "#fb8224", 0.2 + 0.14 * Math.sin(1.5 * t), 0.51);
      for (const [x, y] of LAMPS) glow(x, y, 16, "#ff941e", 0.49 + 0.23 * Math.sin(9 * t + x));
    }

    if (dawn) windmill(961, 478, t, false);
    else if (night) windmill(957, 473, t, true);
    else windmill(961, 483, t, false);

    flame(1156, 397, t, 12);
    flame(1525, 277, t + 0.5, 10);
    flame(1125, 316, t, 6);

    for (let j = 0; j < 8; j++) {
      const v = (0.18 * t + 0.125 * j) % 1;
      glow(1095 + 43 * v + 8 * Math.sin(3 * v + j), 267 - 66 * v, 9 + 19 * v, night ? "#ad7896" : "#ffd0ad", 0.07 * (1 - v));
    }

    if (dawn) {
      sparkle(814, 707, 15, 0.55 + 0.36 * Math.sin(1.8 * t));
    } else {
      if (!paused) roads(t);
      traveller(ctx, night ? plates.night : plates.sunset, night, t);
    }
    sparkle(1051, 799, 13, 0.3 + 0.3 * Math.sin(1.7 * t));
  }

  // The needle over the wordmark's dial swings towards the pointer and sways when left alone.
  const hand = { angle: 0.64, velocity: 0, target: 0.64, until: 0 };

  function stepNeedle(dt) {
    if (!needle) return;
    if (paused) {
      needle.style.transform = "";
      return;
    }
    const aim = t <= hand.until ? hand.target : 0.64 + 0.065 * Math.sin(1.5 * t);
    const delta = Math.atan2(Math.sin(aim - hand.angle), Math.cos(aim - hand.angle));
    hand.velocity = (hand.velocity + 85 * delta * dt) * Math.exp(-10 * dt);
    hand.angle += hand.velocity * dt;
    needle.style.transform = `translate(-50%, -50%) rotate(${hand.angle}rad)`;
  }

  if (needle) {
    document.addEventListener("pointermove", (event) => {
      if (paused) return;
      const box = needle.getBoundingClientRect();
      const dx = event.clientX - (box.left + box.width / 2);
      const dy = event.clientY - (box.top + box.height / 2);
      if (Math.hypot(dx, dy) <= 10) return;
      hand.target = Math.atan2(dx, -dy);
      hand.until = t + 2.1;
    });
  }

  let last = 0;
  let pending = 0;
  // While the game runs behind an unfocused window the scene stands still, so that it takes
  // nothing from the game.
  let gameRunning = false;
  const moving = () => !paused && !document.hidden && !(gameRunning && !document.hasFocus());

  function tick(ms) {
    pending = 0;
    if (!moving()) return;
    if (ms - last >= FRAME_MS) {
      const dt = Math.min(MAX_STEP, (ms - last) / 1000);
      t += dt;
      stepNeedle(dt);
      last = ms;
      draw();
    }
    pending = requestAnimationFrame(tick);
  }

  function run() {
    if (pending) cancelAnimationFrame(pending);
    pending = 0;
    last = performance.now();
    draw();
    if (moving()) pending = requestAnimationFrame(tick);
  }

  function hold() {
    if (moving() || !pending) return;
    cancelAnimationFrame(pending);
    pending = 0;
  }

  document.addEventListener("visibilitychange", run);
  window.addEventListener("focus", run);
  window.addEventListener("blur", hold);
  for (const plate of Object.values(plates)) plate?.addEventListener("load", run);
  motion.addEventListener("change", () => {
    paused = motion.matches;
    stepNeedle(0);
    run();
  });

  run();

  const setScene = (name) => {
    if (name === current) return;
    current = name;
    scene.dataset.time = name;
    draw();
  };
  /** Tells the scene whether the game runs; it then holds still while the window has no focus. */
  setScene.gameRunning = (running) => {
    if (running === gameRunning) return;
    gameRunning = running;
    if (running) hold();
    else run();
  };
  return setScene;
}
