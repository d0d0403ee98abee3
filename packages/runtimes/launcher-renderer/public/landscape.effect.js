// The living details over the painted scene: clouds, sun glare and birds by day, stars, the moon's
// halo and lamps by night, the windmill, fires, smoke and glints; at sunset and night also the
// road comets and the traveller. It also steers the needle over the wordmark's dial. Everything
// moves as a function of the scene time t, which only animation frames advance, so a hidden or
// still window, or one left for the running game, costs nothing and resumes where it stood.
import { chartRoutes } from "./roads.effect.js";
import { dial, dialCentre, figure } from "./story.effect.js";

const WIDTH = 1774;
const HEIGHT = 887;
const FRAME_MS = 1000 / 60 - 1;
const MAX_STEP = 0.05;
// The details are slow: in a twentieth of a second none moves by more than about a pixel of the
// screen (a plate pixel is a little over half of one), so they are drawn at the scene time in steps
// of 1/20 s, all on the same frames, and the frames between change nothing: each change of the
// canvas costs the web view a repaint. The comets are fast and move on every frame.
const SCENE_RATE = 20;
// The slowest details (stars, glints, smoke, the moon's and the hearth's glow) take every second
// step.
const SLOW_RATE = 10;

const SKY =
  "M645 318 Q672 176 767 134 Q927 55 1263 27 L1490 7 L1540 164 L1440 185 L1330 221 L1270 240 L1231 251 L1182 241 L1153 254 L1120 268 L1090 274 L1068 267 L985 293 L962 285 L928 305 L889 320 L846 315 L762 328 L703 310Z";
// The sky's bounds in plate pixels.
const SKY_BOX = [645, 7, 1540, 328];
const CONSTELLATION = [
  [1060, 89],
  [1119, 95],
  [1149, 113],
  [1187, 132],
  [1246, 141],
];
// Where the traveller can reach: its pieces turned and breathing, the dial and its glow. The dial's
// glow reaches this far from its centre.
const TRAVELLER_BOX = [1120, 174, 1652, 772];
const DIAL_REACH = 58;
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
  const shown = canvas instanceof HTMLCanvasElement ? canvas.getContext("2d") : null;
  let current = "dawn";
  if (!shown) {
    const platesOnly = (name) => {
      current = name;
      scene.dataset.time = name;
    };
    platesOnly.gameRunning = () => {};
    return platesOnly;
  }

  // The scene is painted in a layer of its own and only the changed rectangles are copied to the
  // page's canvas: the web view redraws what a canvas call covers, whatever the clip, so painting
  // on the page's canvas directly would make every glow and cloud redraw its whole extent.
  const layer = document.createElement("canvas");
  layer.width = WIDTH;
  layer.height = HEIGHT;
  const scene2d = layer.getContext("2d") ?? shown;
  // The context the painters draw on: the layer, or the sky's own while the sky is painted.
  let ctx = scene2d;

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
  // Stars and clouds are painted in a layer of the sky's own, which is then cut to the sky by a
  // mask drawn once and laid on the scene. Clipping each to the sky's path instead gives the
  // path's antialiased edge a slightly different look wherever a repainted rectangle cuts it.
  const skyLayer = document.createElement("canvas");
  skyLayer.width = SKY_BOX[2] - SKY_BOX[0];
  skyLayer.height = SKY_BOX[3] - SKY_BOX[1];
  const sky2d = skyLayer.getContext("2d");
  const skyMask = document.createElement("canvas");
  skyMask.width = skyLayer.width;
  skyMask.height = skyLayer.height;
  const mask2d = skyMask.getContext("2d");
  if (sky2d && mask2d) {
    sky2d.translate(-SKY_BOX[0], -SKY_BOX[1]);
    mask2d.translate(-SKY_BOX[0], -SKY_BOX[1]);
    mask2d.fill(sky);
  }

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
  const night = () => current === "night";
  const dawn = () => current === "dawn";

  // Every moving detail is an item: the box it covers at a time, its painter, and for the slow
  // ones a key, a number that stays the same for as long as the item looks the same (its motion
  // rounded to what can show). A frame repaints only where items changed: the box each left and
  // the box it entered, merged into a few rectangles, so the web view recomposes small parts of
  // the scene and the empty reaches of the canvas are never touched.
  // An item is "smooth" when it moves on every frame instead of in the scene's steps; "whole" when
  // it is only ever repainted whole: an outline's antialiased edge comes out a little different
  // when a rectangle cuts through it, which shows where the comets pass the windmill, the fires,
  // the birds and the traveller's dial between steps; "sky" when it is painted in the sky's layer
  // (these come first).
  const items = [];
  function item(box, paint, key, kind = "") {
    items.push({ box, paint, key, smooth: kind === "smooth", whole: kind === "whole", sky: kind === "sky", k: NaN, t, on: false });
  }
  let bx0 = 0;
  let by0 = 0;
  let bx1 = 0;
  let by1 = 0;
  function setBox(x0, y0, x1, y1) {
    bx0 = x0;
    by0 = y0;
    bx1 = x1;
    by1 = y1;
    return true;
  }
  const glowBox = (x, y, r, k = 1) => setBox(x - r, y - r * k, x + r, y + r * k);
  // Slow details are drawn at a time rounded down to steps of 1/rate s (a whole step is not lost
  // to rounding in the sum of the frames' times); the step's number is their key.
  const stepOf = (time, rate) => Math.floor(time * rate + 1e-6);
  const stepped = (time, rate) => stepOf(time, rate) / rate;

  // A cloud drifts by less than a pixel in a frame; it is laid at whole pixels, so it is redrawn
  // only when it has moved by one.
  const cloudX = (j, time) => Math.round(240 + ((289 * j + time * (5 + 4 * (j % 3)) + 490) % 1410));
  const cloudY = (j) => 4 + ((91 * j) % 245);
  const cloudW = (j) => 415 + 35 * (j % 4);
  const cloudH = (j) => 55 + 25 * (j % 3);

  item(
    () => night() && setBox(SKY_BOX[0], SKY_BOX[1], SKY_BOX[2], SKY_BOX[3]),
    (time) => {
      const at = stepped(time, SLOW_RATE);
      for (let i = 0; i < stars.length; i++) {
        const star = stars[i];
        sparkle(star.x, star.y, 2 * star.radius, 0.55 + 0.44 * Math.sin(1.55 * at + star.phase));
      }
    },
    (time) => stepOf(time, SLOW_RATE),
    "sky",
  );
  for (let j = 0; j < 7; j++) {
    item(
      (time) => {
        if (!clouds.length) return false;
        const x = cloudX(j, time);
        const x0 = Math.max(SKY_BOX[0], x);
        const x1 = Math.min(SKY_BOX[2], x + cloudW(j));
        const y1 = Math.min(SKY_BOX[3], cloudY(j) + cloudH(j));
        return x0 < x1 && setBox(x0, Math.max(SKY_BOX[1], cloudY(j)), x1, y1);
      },
      (time) => {
        ctx.save();
        ctx.globalCompositeOperation = "screen";
        ctx.globalAlpha = dawn() ? 0.38 : night() ? 0.09 : 0.22;
        ctx.drawImage(clouds[j % clouds.length], cloudX(j, time), cloudY(j), cloudW(j), cloudH(j));
        ctx.restore();
      },
      (time) => cloudX(j, time),
      "sky",
    );
  }

  const sunX = () => (dawn() ? 814 : 824);
  const sunY = () => (dawn() ? 322 : 307);
  item(
    () => !night() && glowBox(sunX(), sunY(), 142),
    (time) => {
      const sx = sunX();
      const sy = sunY();
      const glint = 0.54 + 0.17 * Math.sin(1.24 * time) + 0.16 * Math.sin(2.5 * time) + 0.06 * Math.cos(6.4 * time);
      glow(sx, sy, 142, "#ff9a28", 0.48 * glint);
      glow(sx, sy, 115, "#ffea91", 0.87 * glint, 0.068);
      glow(sx, sy, 40, "#ffca61", 0.78 * glint);
      sparkle(sx + 15, sy - 6, 28, 0.64 * ((1 + Math.sin(1.5 * time)) / 2) ** 5, "#ffeda4");
    },
  );
  const birdX = (i, time) => 720 + ((17 * time + 23 * i) % 452);
  const birdY = (i, time) => 251 + 8 * Math.sin(3 * i + 0.72 * time) - 12 * i + 4 * Math.cos(7 * i);
  const birdAlpha = (x) => 0.7 * Math.min(1, (x - 720) / 32, (1172 - x) / 37);
  for (let i = 0; i < 4; i++) {
    item(
      (time) => {
        if (night()) return false;
        const x = birdX(i, time);
        const y = birdY(i, time);
        return birdAlpha(x) > 0 && setBox(x - 9, y - 6, x + 9, y + 6);
      },
      (time) => {
        const x = birdX(i, time);
        const y = birdY(i, time);
        const alpha = birdAlpha(x);
        if (alpha <= 0) return;
        const wing = 3.4 * Math.sin(5 * time + 2 * i);
        ctx.strokeStyle = "#382629";
        ctx.lineWidth = 1.8;
        ctx.globalAlpha = alpha;
        ctx.beginPath();
        ctx.moveTo(x - 7, y + wing);
        ctx.quadraticCurveTo(x - 3, y - 2, x, y + 1.4);
        ctx.quadraticCurveTo(x + 3, y - 2, x + 7, y + wing);
        ctx.stroke();
        ctx.globalAlpha = 1;
      },
      undefined,
      "whole",
    );
  }

  item(
    () => night() && glowBox(827, 183, 57),
    (time) => glow(827, 183, 57, "#9dabff", 0.2 + 0.08 * Math.sin(stepped(time, SLOW_RATE))),
    (time) => stepOf(time, SLOW_RATE),
  );
  item(
    () => night() && setBox(1060 - 16.2, 89 - 16.2, 1246 + 16.2, 141 + 16.2),
    (time) => {
      for (let i = 0; i < CONSTELLATION.length; i++) {
        sparkle(CONSTELLATION[i][0], CONSTELLATION[i][1], 9, 0.5 + 0.46 * Math.sin(2 * time - 1.25 * i));
      }
    },
  );
  item(
    () => night() && glowBox(1275, 512, 119, 0.51),
    (time) => glow(1275, 512, 119, "#fb8224", 0.2 + 0.14 * Math.sin(1.5 * stepped(time, SLOW_RATE)), 0.51),
    (time) => stepOf(time, SLOW_RATE),
  );
  for (let i = 0; i < LAMPS.length; i++) {
    const x = LAMPS[i][0];
    const y = LAMPS[i][1];
    item(
      () => night() && glowBox(x, y, 16),
      (time) => glow(x, y, 16, "#ff941e", 0.49 + 0.23 * Math.sin(9 * time + x)),
    );
  }

  const millX = () => (night() ? 957 : 961);
  const millY = () => (dawn() ? 478 : night() ? 473 : 483);
  item(
    () => setBox(millX() - 38, millY() - 38, millX() + 38, millY() + 38),
    (time) => windmill(millX(), millY(), time, night()),
    undefined,
    "whole",
  );

  const FIRES = [
    [1156, 397, 12, 0],
    [1525, 277, 10, 0.5],
    [1125, 316, 6, 0],
  ];
  for (let i = 0; i < FIRES.length; i++) {
    const [x, y, size, lead] = FIRES[i];
    item(
      () => setBox(x - 3.1 * size - 2, y - 4.28 * size - 2, x + 3.1 * size + 2, y + 4.28 * size + 2),
      (time) => flame(x, y, time + lead, size),
      undefined,
      "whole",
    );
  }
  // The smoke is faint and slow.
  item(
    () => setBox(1058, 172, 1175, 296),
    (time) => {
      const at = stepped(time, SLOW_RATE);
      const colour = night() ? "#ad7896" : "#ffd0ad";
      for (let j = 0; j < 8; j++) {
        const v = (0.18 * at + 0.125 * j) % 1;
        glow(1095 + 43 * v + 8 * Math.sin(3 * v + j), 267 - 66 * v, 9 + 19 * v, colour, 0.07 * (1 - v));
      }
    },
    (time) => stepOf(time, SLOW_RATE),
  );

  for (let lane = 0; lane < roads.lanes; lane++) {
    item(
      (time) => !dawn() && !paused && roads.bounds(time, lane, setBox),
      (time) => roads(time, lane),
      undefined,
      "smooth",
    );
  }

  // The traveller breathes on every step. Its figure is drawn once a step into a layer of its own
  // and laid on the scene as it is, so that a rectangle cutting it (the comets pass behind it all
  // the time) copies its pixels instead of drawing its turned pieces again, whose edges would come
  // out a little different where a rectangle cuts them.
  const figureLayer = document.createElement("canvas");
  figureLayer.width = TRAVELLER_BOX[2] - TRAVELLER_BOX[0];
  figureLayer.height = TRAVELLER_BOX[3] - TRAVELLER_BOX[1];
  const figure2d = figureLayer.getContext("2d");
  figure2d?.translate(-TRAVELLER_BOX[0], -TRAVELLER_BOX[1]);
  // What the layer shows: the time and the painting it was drawn from (none: draw it again).
  const shownFigure = { time: NaN, art: null };
  const art = () => (night() ? plates.night : plates.sunset);
  item(
    () => !dawn() && setBox(TRAVELLER_BOX[0], TRAVELLER_BOX[1], TRAVELLER_BOX[2], TRAVELLER_BOX[3]),
    (time) => {
      if (!figure2d) {
        figure(ctx, art(), night(), time);
        return;
      }
      if (shownFigure.time !== time || shownFigure.art !== art()) {
        figure2d.clearRect(TRAVELLER_BOX[0], TRAVELLER_BOX[1], figureLayer.width, figureLayer.height);
        figure(figure2d, art(), night(), time);
        shownFigure.time = time;
        shownFigure.art = art();
      }
      ctx.drawImage(figureLayer, TRAVELLER_BOX[0], TRAVELLER_BOX[1]);
    },
  );
  item(
    (time) => {
      if (dawn()) return false;
      const centre = dialCentre(night(), time);
      return glowBox(centre[0], centre[1], DIAL_REACH);
    },
    (time) => dial(ctx, night(), time),
    undefined,
    "whole",
  );
  // The glints twinkle like the stars, in the slow steps.
  item(
    () => dawn() && glowBox(814, 707, 27),
    (time) => sparkle(814, 707, 15, 0.55 + 0.36 * Math.sin(1.8 * stepped(time, SLOW_RATE))),
    (time) => stepOf(time, SLOW_RATE),
  );
  item(
    () => glowBox(1051, 799, 23.4),
    (time) => sparkle(1051, 799, 13, 0.3 + 0.3 * Math.sin(1.7 * stepped(time, SLOW_RATE))),
    (time) => stepOf(time, SLOW_RATE),
  );

  // Boxes as painted (whole pixels, a little wider for antialiasing), and the frame's rectangles.
  const painted = new Float64Array(4 * items.length);
  const rects = new Float64Array(8 * items.length);
  let rectCount = 0;

  function addRect(x0, y0, x1, y1) {
    const at = 4 * rectCount++;
    rects[at] = x0;
    rects[at + 1] = y0;
    rects[at + 2] = x1;
    rects[at + 3] = y1;
  }

  // The web view repaints the rectangles of a frame one by one, each at a cost of its own, but
  // when their union breaks into more than ten bands and pieces it repaints the bounding box of
  // them all, which may be most of the window. The scene keeps to seven, leaving room for the
  // needle's own repaint; a rectangle costs about as much as 26,000 more pixels of area.
  const MAX_PIECES = 7;
  const RECT_COST = 26000;
  const area = (a) => (rects[a + 2] - rects[a]) * (rects[a + 3] - rects[a + 1]);

  function join(a, b) {
    rects[a] = Math.min(rects[a], rects[b]);
    rects[a + 1] = Math.min(rects[a + 1], rects[b + 1]);
    rects[a + 2] = Math.max(rects[a + 2], rects[b + 2]);
    rects[a + 3] = Math.max(rects[a + 3], rects[b + 3]);
    rectCount--;
    for (let k = 0; k < 4; k++) rects[b + k] = rects[4 * rectCount + k];
  }

  // Joins rectangles that overlap or touch, until none do.
  function joinOverlaps() {
    for (let i = 0; i < rectCount; i++) {
      const a = 4 * i;
      for (let j = i + 1; j < rectCount; j++) {
        const b = 4 * j;
        if (rects[a] <= rects[b + 2] && rects[b] <= rects[a + 2] && rects[a + 1] <= rects[b + 3] && rects[b + 1] <= rects[a + 3]) {
          join(a, b);
          i = -1;
          break;
        }
      }
    }
  }

  // How many pieces the union of the rectangles breaks into when cut into horizontal bands, as
  // the web view cuts it: bands with the same pieces as the one above count once.
  const edges = new Float64Array(rects.length / 2);
  const pieces = new Float64Array(rects.length);
  const above = new Float64Array(rects.length);
  function pieceCount() {
    let n = 0;
    for (let r = 0; r < rectCount; r++) {
      edges[n++] = rects[4 * r + 1];
      edges[n++] = rects[4 * r + 3];
    }
    for (let i = 1; i < n; i++) {
      const e = edges[i];
      let j = i - 1;
      for (; j >= 0 && edges[j] > e; j--) edges[j + 1] = edges[j];
      edges[j + 1] = e;
    }
    let count = 0;
    let aboveCount = -1;
    for (let e = 0; e + 1 < n; e++) {
      const top = edges[e];
      const bottom = edges[e + 1];
      if (bottom <= top) continue;
      // The rectangles crossing this band, as [x0, x1] pairs in order; none of them overlap.
      let m = 0;
      for (let r = 0; r < rectCount; r++) {
        const a = 4 * r;
        if (rects[a + 1] > top || rects[a + 3] < bottom) continue;
        let j = m - 2;
        for (; j >= 0 && pieces[j] > rects[a]; j -= 2) {
          pieces[j + 2] = pieces[j];
          pieces[j + 3] = pieces[j + 1];
        }
        pieces[j + 2] = rects[a];
        pieces[j + 3] = rects[a + 2];
        m += 2;
      }
      let same = m === aboveCount;
      for (let k = 0; same && k < m; k++) same = pieces[k] === above[k];
      if (!same) count += m / 2;
      for (let k = 0; k < m; k++) above[k] = pieces[k];
      aboveCount = m;
    }
    return count;
  }

  function mergeRects() {
    joinOverlaps();
    for (;;) {
      let bi = -1;
      let bj = -1;
      let best = Infinity;
      for (let i = 0; i < rectCount; i++) {
        const a = 4 * i;
        for (let j = i + 1; j < rectCount; j++) {
          const b = 4 * j;
          const union =
            (Math.max(rects[a + 2], rects[b + 2]) - Math.min(rects[a], rects[b])) *
            (Math.max(rects[a + 3], rects[b + 3]) - Math.min(rects[a + 1], rects[b + 1]));
          const growth = union - area(a) - area(b);
          if (growth < best) {
            best = growth;
            bi = a;
            bj = b;
          }
        }
      }
      if (bi < 0 || (best > RECT_COST && pieceCount() <= MAX_PIECES)) return;
      join(bi, bj);
      joinOverlaps();
    }
  }

  // Measures item i at `time` into its painted box; false when it draws nothing now.
  function measure(i, time) {
    const at = 4 * i;
    if (!items[i].box(time)) return false;
    painted[at] = Math.max(0, Math.floor(bx0) - 2);
    painted[at + 1] = Math.max(0, Math.floor(by0) - 2);
    painted[at + 2] = Math.min(WIDTH, Math.ceil(bx1) + 2);
    painted[at + 3] = Math.min(HEIGHT, Math.ceil(by1) + 2);
    return true;
  }

  const overlaps = (i, x0, y0, x1, y1) =>
    items[i].on && painted[4 * i] < x1 && painted[4 * i + 2] > x0 && painted[4 * i + 1] < y1 && painted[4 * i + 3] > y0;

  // Repaints one rectangle of the layer: the sky's part of it in the sky's layer first, cut to
  // the sky and laid down, then every other item that reaches into it.
  function paintRect(x0, y0, x1, y1) {
    scene2d.save();
    scene2d.beginPath();
    scene2d.rect(x0, y0, x1 - x0, y1 - y0);
    scene2d.clip();
    scene2d.clearRect(x0, y0, x1 - x0, y1 - y0);
    const sx0 = Math.max(x0, SKY_BOX[0]);
    const sy0 = Math.max(y0, SKY_BOX[1]);
    const sx1 = Math.min(x1, SKY_BOX[2]);
    const sy1 = Math.min(y1, SKY_BOX[3]);
    let first = 0;
    if (sky2d && sx0 < sx1 && sy0 < sy1) {
      sky2d.save();
      sky2d.beginPath();
      sky2d.rect(sx0, sy0, sx1 - sx0, sy1 - sy0);
      sky2d.clip();
      sky2d.clearRect(sx0, sy0, sx1 - sx0, sy1 - sy0);
      ctx = sky2d;
      for (; first < items.length && items[first].sky; first++) {
        if (overlaps(first, sx0, sy0, sx1, sy1)) items[first].paint(items[first].t);
      }
      ctx = scene2d;
      sky2d.globalCompositeOperation = "destination-in";
      sky2d.drawImage(skyMask, SKY_BOX[0], SKY_BOX[1]);
      sky2d.restore();
      const w = sx1 - sx0;
      const h = sy1 - sy0;
      scene2d.drawImage(skyLayer, sx0 - SKY_BOX[0], sy0 - SKY_BOX[1], w, h, sx0, sy0, w, h);
    }
    for (let i = first; i < items.length; i++) {
      if (!items[i].sky && overlaps(i, x0, y0, x1, y1)) items[i].paint(items[i].t);
    }
    scene2d.restore();
  }

  // Adds the box of every whole item that a rectangle reaches and is not in yet; true if any.
  const pulled = new Uint8Array(items.length);
  function pullWhole() {
    const count = rectCount;
    let any = false;
    for (let i = 0; i < items.length; i++) {
      if (!items[i].whole || pulled[i]) continue;
      for (let r = 0; r < count; r++) {
        const a = 4 * r;
        if (overlaps(i, rects[a], rects[a + 1], rects[a + 2], rects[a + 3])) {
          const b = 4 * i;
          addRect(painted[b], painted[b + 1], painted[b + 2], painted[b + 3]);
          pulled[i] = 1;
          any = true;
          break;
        }
      }
    }
    return any;
  }

  function paintRects() {
    for (let r = 0; r < rectCount; r++) {
      const a = 4 * r;
      if (rects[a + 2] > rects[a] && rects[a + 3] > rects[a + 1]) paintRect(rects[a], rects[a + 1], rects[a + 2], rects[a + 3]);
    }
    // Copied once all are painted, so the layer is read between two frames' painting only.
    for (let r = 0; r < rectCount; r++) {
      const a = 4 * r;
      show(rects[a], rects[a + 1], rects[a + 2] - rects[a], rects[a + 3] - rects[a + 1]);
    }
  }

  function show(x, y, w, h) {
    if (scene2d === shown) return;
    shown.clearRect(x, y, w, h);
    shown.drawImage(layer, x, y, w, h, x, y, w, h);
  }

  // The whole scene at the current t, with the traveller drawn anew (its painting may have loaded
  // since).
  function draw() {
    shownFigure.time = NaN;
    const tick = stepped(t, SCENE_RATE);
    for (let i = 0; i < items.length; i++) {
      const entry = items[i];
      const at = entry.smooth ? t : tick;
      entry.t = at;
      entry.k = entry.key ? entry.key(at) : NaN;
      entry.on = measure(i, at);
    }
    paintRect(0, 0, WIDTH, HEIGHT);
    show(0, 0, WIDTH, HEIGHT);
  }

  // One animation frame: every item that changed moves to t (the slow ones to `tick`, t in the
  // scene's steps), and only the rectangles it left and entered are repainted.
  function step(tick) {
    rectCount = 0;
    for (let i = 0; i < items.length; i++) {
      const entry = items[i];
      const time = entry.smooth ? t : tick;
      if (entry.key) {
        const k = entry.key(time);
        if (k === entry.k) continue;
        entry.k = k;
      } else if (time === entry.t) {
        continue;
      }
      const at = 4 * i;
      const was = entry.on;
      const px0 = painted[at];
      const py0 = painted[at + 1];
      const px1 = painted[at + 2];
      const py1 = painted[at + 3];
      entry.t = time;
      entry.on = measure(i, time);
      if (was && entry.on) {
        addRect(Math.min(px0, painted[at]), Math.min(py0, painted[at + 1]), Math.max(px1, painted[at + 2]), Math.max(py1, painted[at + 3]));
      } else if (was) {
        addRect(px0, py0, px1, py1);
      } else if (entry.on) {
        addRect(painted[at], painted[at + 1], painted[at + 2], painted[at + 3]);
      }
    }
    // Joining rectangles makes them larger, so a whole item may be reached only once they are
    // joined: pull in what the rectangles reach until they reach nothing new.
    pulled.fill(0);
    do {
      mergeRects();
    } while (pullWhole());
    paintRects();
  }

  // The needle over the wordmark's dial swings towards the pointer and sways when left alone.
  // Its turn is written only once it has changed by NEEDLE_STEP (its tip, 17 px from the centre,
  // then moves by about a quarter of a pixel): each write repaints the wordmark. Swaying slowly, it
  // is written on the scene's steps only, so that frames between them change nothing.
  const NEEDLE_STEP = 0.016;
  const NEEDLE_SLOW = 0.3;
  const hand = { angle: 0.64, velocity: 0, target: 0.64, until: 0, shown: NaN };

  function stepNeedle(dt, onStep = false) {
    if (!needle) return;
    if (paused) {
      needle.style.transform = "";
      hand.shown = NaN;
      return;
    }
    const aim = t <= hand.until ? hand.target : 0.64 + 0.065 * Math.sin(1.5 * t);
    const delta = Math.atan2(Math.sin(aim - hand.angle), Math.cos(aim - hand.angle));
    hand.velocity = (hand.velocity + 85 * delta * dt) * Math.exp(-10 * dt);
    hand.angle += hand.velocity * dt;
    if (Math.abs(hand.angle - hand.shown) < NEEDLE_STEP) return;
    if (!onStep && Math.abs(hand.velocity) < NEEDLE_SLOW) return;
    hand.shown = hand.angle;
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
      const before = stepped(t, SCENE_RATE);
      t += dt;
      const tick = stepped(t, SCENE_RATE);
      stepNeedle(dt, tick !== before);
      last = ms;
      step(tick);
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

  // The still frame shows the whole scene at t, as resuming will.
  function hold() {
    if (moving() || !pending) return;
    cancelAnimationFrame(pending);
    pending = 0;
    draw();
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
