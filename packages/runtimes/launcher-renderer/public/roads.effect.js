// Comets of blue-white light that travel the valley's roads at sunset and at night. Each road is
// measured once into a table of points one unit apart, and every light is a scaled copy of one of
// two stamps painted once, so a frame costs only table look-ups and image copies.

const SVG = "http://www.w3.org/2000/svg";

/** The serpentine from the valley floor up to the fortress; two comets share it. */
export const valley =
  "M1256 553 C1227 537 1138 523 1091 514 Q1018 506 1099 493 C1167 474 1012 468 996 451 C976 440 1062 439 1073 430 C1085 421 1023 420 1068 411 L1157 399";

const valleyBehind = [
  [68, 76],
  [108, 116],
  [222, 229],
];

/**
 * The lanes in drawing order. Depth (0 to 1) is nearness: it scales speed, tail, light size and
 * the pause between comets. Offset is the lane's starting fraction of its cycle; `behind` lists
 * the stretches (arc lengths) where the road runs behind scenery.
 */
export const roads = [
  { path: valley, depth: 0.83, offset: 0.13, behind: valleyBehind },
  { path: valley, depth: 0.59, offset: 0.68, behind: valleyBehind },
  {
    path: "M877 501 Q894 504 919 515 L970 521 Q1000 517 1020 511 L1056 506",
    depth: 0.6,
    offset: 0.44,
    behind: [
      [38, 46],
      [76, 80],
    ],
  },
  {
    path: "M1157 396 L1212 390 Q1251 378 1274 361 L1320 351 Q1354 346 1382 344 L1430 321 Q1473 290 1520 280",
    depth: 0.48,
    offset: 0.46,
    behind: [
      [116, 143],
      [241, 264],
    ],
  },
  { path: "M1591 321 L1554 311 L1510 306 L1479 293 L1519 277", depth: 0.43, offset: 0.21, behind: [] },
];

const SAMPLES = 44;
const STAMP = 96;

/** Measures a lane into per-unit points with their opacity (faded at the ends and behind scenery). */
export function sample(lane) {
  const path = document.createElementNS(SVG, "path");
  path.setAttribute("d", lane.path);
  const length = Math.floor(path.getTotalLength());
  const xs = new Float32Array(length + 1);
  const ys = new Float32Array(length + 1);
  const alpha = new Float32Array(length + 1);
  for (let i = 0; i <= length; i++) {
    const point = path.getPointAtLength(i);
    xs[i] = point.x;
    ys[i] = point.y;
    let opacity = Math.min(1, i / 22, (length - i) / 22);
    for (const [a, b] of lane.behind) opacity = Math.min(opacity, Math.max(0, a - i, i - b) / 8);
    alpha[i] = opacity;
  }
  const { depth, offset } = lane;
  return {
    depth,
    offset,
    length,
    xs,
    ys,
    alpha,
    period: length + 120 * depth + 138,
    speed: 153 * depth ** 0.72,
    tail: 60 * depth,
  };
}

function light(stops) {
  const canvas = document.createElement("canvas");
  canvas.width = STAMP;
  canvas.height = STAMP;
  const ctx = canvas.getContext("2d");
  if (!ctx) return canvas;
  const half = STAMP / 2;
  const gradient = ctx.createRadialGradient(half, half, 0, half, half, half);
  stops.forEach((colour, i) => gradient.addColorStop(i / (stops.length - 1), colour));
  ctx.fillStyle = gradient;
  ctx.fillRect(0, 0, STAMP, STAMP);
  return canvas;
}

/** Creates the road painter for the landscape's context; `paint(time)` draws one frame of comets. */
export function chartRoutes(ctx) {
  const lanes = roads.map(sample);
  const aura = light(["#18dfff", "#0581ffd4", "#1557ff85", "#384fff38", "#291fff00"]);
  const flame = light(["#ffffff", "#bcfcff", "#55ebffbe", "#269bff50", "#1763ff00"]);

  // Stamps either draw or widen the bounds; the walk over a lane's samples is the same for both.
  let measuring = false;
  let x0 = 0;
  let y0 = 0;
  let x1 = 0;
  let y1 = 0;

  function stamp(image, x, y, w, h, a) {
    // Fainter than one step of an 8-bit channel: nothing to draw.
    if (a < 1 / 512) return;
    if (measuring) {
      x0 = Math.min(x0, x - w);
      y0 = Math.min(y0, y - h);
      x1 = Math.max(x1, x + w);
      y1 = Math.max(y1, y + h);
      return;
    }
    ctx.globalAlpha = Math.min(1, a);
    ctx.drawImage(image, x - w, y - h, 2 * w, 2 * h);
  }

  function walk(lane, time) {
    const { depth, offset, length, xs, ys, alpha, period, tail } = lane;
    const head = (((time * lane.speed + offset * period) % period) + period) % period;
    const phase = 13 * offset + 5 * time;
    for (let i = 0; i < SAMPLES; i++) {
      const age = i / SAMPLES;
      const at = Math.floor(head - tail * age + 0.5);
      if (at < 0 || at > length) continue;
      const opacity = alpha[at];
      if (opacity <= 0) continue;
      const x = xs[at];
      const y = ys[at];
      const size = depth * Math.max(0.62, Math.min(1, (y - 230) / 270)) * (0.85 + (0.27 * y) / 887);
      const turn = phase + 8 * age;
      const shimmer = 0.74 + 0.26 * Math.sin(0.7 * phase + 4 * age);
      const brightness = opacity * (1 - age) ** 1.6 * shimmer;
      const wave = y + Math.sin(turn) * size * age;
      stamp(aura, x, y, 22 * size, 10 * size, 0.105 * brightness);
      stamp(flame, x, wave, 5 * size, 3.1 * size, 0.4 * brightness);
      if (i === 0) {
        stamp(aura, x, wave, 26 * size, 19 * size, 0.98 * brightness);
        stamp(flame, x, wave, 8 * size, 6 * size, 1.9 * brightness);
      }
      if (i % 4 === 0) {
        const drift = Math.sin(2 * turn + i);
        const speck = (1.9 + drift) * size;
        stamp(flame, x + 3 * drift * size, wave - size * (2 + 4 * age + 2 * drift), speck, speck, 1.7 * brightness);
      }
    }
  }

  /** Draws the comets at `time`: of every lane, or of lane `only`. */
  function paint(time, only = -1) {
    ctx.save();
    ctx.globalCompositeOperation = "lighter";
    for (let i = 0; i < lanes.length; i++) if (only < 0 || i === only) walk(lanes[i], time);
    ctx.restore();
  }

  paint.lanes = lanes.length;
  /** Hands the box that lane `index` lights at `time` to `into(x0, y0, x1, y1)`; false when dark. */
  paint.bounds = (time, index, into) => {
    measuring = true;
    x0 = Infinity;
    y0 = Infinity;
    x1 = -Infinity;
    y1 = -Infinity;
    walk(lanes[index], time);
    measuring = false;
    return x0 < x1 && into(x0, y0, x1, y1);
  };

  return paint;
}
