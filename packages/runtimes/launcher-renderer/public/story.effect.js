// The traveller at the window, brought to life at sunset and at night. The backdrop behind the
// canvas has no figure; each frame rebuilds it from pieces of the full painting, every piece
// clipped to its outline and turned a little about its joint, on a 13-second cycle: rest, bend to
// read, turn a page (night), straighten, lift the dial to study it, lower it.

const WIDTH = 1774;
const HEIGHT = 887;
const CYCLE = 13;

/** The pieces' outlines in plate pixels; the paintings put each piece inside its outline. */
export const outlines = {
  hand:
    "M1361 418 L1334 404 L1321 395 L1300 380 L1304 360 L1297 338 L1300 318 L1284 305 L1259 299 Q1256 273 1236 280 Q1222 288 1233 304 L1242 304 L1224 324 L1223 349 L1239 378 L1256 395 L1258 410 L1286 444 L1329 455 L1350 485 L1384 434 Z",
  nightHead:
    "M1348 330 Q1331 326 1331 299 L1338 314 Q1330 296 1349 277 Q1339 297 1356 295 Q1361 257 1418 254 Q1398 258 1394 278 Q1412 263 1435 267 L1425 271 Q1457 272 1473 295 L1459 290 Q1478 315 1471 302 Q1471 332 1494 319 L1491 330 L1506 318 Q1501 356 1478 360 L1513 341 L1490 376 L1515 362 Q1509 383 1482 397 L1503 392 L1487 408 L1412 421 L1377 434 L1341 433 L1336 416 L1327 401 Q1347 407 1337 356 Z",
  nightBody:
    "M1366 446 Q1406 392 1488 405 L1499 426 Q1542 443 1558 554 L1595 652 Q1626 662 1612 695 L1573 725 L1571 747 L1339 731 L1373 586 L1353 527 L1350 471Z",
  book:
    "M1181 462 L1192 455 L1195 449 Q1237 437 1262 458 Q1271 442 1325 454 L1357 511 L1357 546 L1395 575 L1388 607 L1359 627 L1324 622 L1295 604 L1281 576 L1242 539 L1214 544Z",
  arm:
    "M1353 490 Q1380 424 1434 469 Q1452 490 1432 539 L1405 596 Q1385 643 1328 618 L1310 607 L1326 555 L1349 544Z",
  dayHead:
    "M1292 388 Q1254 392 1257 345 Q1268 370 1290 349 Q1280 326 1300 303 L1297 323 Q1306 293 1330 289 L1311 313 Q1354 281 1405 315 L1378 313 Q1418 344 1433 320 L1422 344 L1448 323 L1444 357 Q1446 384 1467 358 L1454 394 L1466 389 L1444 418 L1369 441 L1318 484 L1308 469 L1295 473 L1306 452 L1286 419 Z",
  dayBody:
    "M1314 499 Q1356 402 1457 413 L1493 445 Q1546 463 1556 555 L1607 665 L1617 694 L1576 726 L1577 747 L1336 729 L1361 645 L1350 578Z",
  dayArm:
    "M1311 507 Q1338 432 1387 469 Q1425 500 1384 556 L1339 600 Q1290 618 1251 587 L1235 575 L1229 548 L1236 525 L1208 491 L1203 465 L1215 449 L1202 443 Q1205 416 1229 423 L1238 438 L1256 438 L1284 452 L1280 473 L1298 491 L1294 512 Z",
};

// Each piece as a path with the whole-pixel box it covers.
const outline = Object.fromEntries(
  Object.entries(outlines).map(([name, d]) => {
    const numbers = d.match(/-?\d+(\.\d+)?/g).map(Number);
    const xs = numbers.filter((_, i) => i % 2 === 0);
    const ys = numbers.filter((_, i) => i % 2 === 1);
    const x = Math.max(0, Math.floor(Math.min(...xs)) - 2);
    const y = Math.max(0, Math.floor(Math.min(...ys)) - 2);
    const box = [x, y, Math.min(WIDTH, Math.ceil(Math.max(...xs)) + 2) - x, Math.min(HEIGHT, Math.ceil(Math.max(...ys)) + 2) - y];
    return [name, { path: new Path2D(d), box }];
  }),
);

/** Smooth step of p from `from` to `to`: 0 before, 1 after. */
export function ease(p, from, to) {
  const u = Math.min(1, Math.max(0, (p - from) / (to - from)));
  return u * u * (3 - 2 * u);
}

/** The pose at scene time t: how far the traveller reads, studies, breathes and turns. */
export function pose(t, into = {}) {
  const p = ((t % CYCLE) + CYCLE) % CYCLE;
  const read = ease(p, 1.3, 2.8) - ease(p, 5.2, 6.7);
  const study = ease(p, 6, 7.45) - ease(p, 9.2, 10.7);
  const breath = Math.sin(1.69 * t);
  into.p = p;
  into.read = read;
  into.study = study;
  into.breath = breath;
  into.shift = 0.011 * Math.sin(0.68 * t) + 0.025 * read;
  into.lift = -0.24 * study + 0.052 * read + 0.015 * breath;
  into.head = -0.172 * read + 0.073 * study + 0.023 * Math.sin(1.47 * t);
  into.dayArm = 0.105 * read - 0.067 * study + 0.01 * breath;
  into.page = ease(p, 3.65, 5.1);
  return into;
}

function turnAbout(ctx, x, y, angle) {
  ctx.translate(x, y);
  ctx.rotate(angle);
  ctx.translate(-x, -y);
}

// Each piece is cut out of the painting once, into an off-screen canvas of its box, so a frame
// only lays turned copies and clips nothing. A new painting (another source) is cut anew.
const cuts = new WeakMap();

function cut(art, name) {
  let entry = cuts.get(art);
  if (!entry || entry.source !== art.currentSrc) {
    entry = { source: art.currentSrc, pieces: new Map() };
    cuts.set(art, entry);
  }
  let canvas = entry.pieces.get(name);
  if (canvas === undefined) {
    const { path, box } = outline[name];
    canvas = document.createElement("canvas");
    canvas.width = box[2];
    canvas.height = box[3];
    const g = canvas.getContext("2d");
    if (g) {
      g.translate(-box[0], -box[1]);
      g.clip(path);
      g.drawImage(art, 0, 0, WIDTH, HEIGHT);
    } else {
      canvas = null;
    }
    entry.pieces.set(name, canvas);
  }
  return canvas;
}

function joint(ctx, art, name, x, y, angle) {
  const piece = cut(art, name);
  if (!piece) return;
  const { box } = outline[name];
  ctx.save();
  turnAbout(ctx, x, y, angle);
  ctx.drawImage(piece, box[0], box[1]);
  ctx.restore();
}

function filler(ctx, x, y) {
  ctx.fillStyle = "#1c1324";
  ctx.beginPath();
  ctx.ellipse(x, y, 39, 20, -0.4, 0, 2 * Math.PI);
  ctx.fill();
}

// The projected sheet, reused between frames: 41 points along each long edge.
const sheet = new Float64Array(2 * 82);

const at = new Float64Array(2);

// Projects the sheet point (s, v) into `at`.
function project(u, lift, s, v) {
  const theta = Math.PI * u + lift * (0.74 * s - 0.42 * v);
  const across = 32 * s * Math.cos(theta);
  const height = 32 * s * Math.sin(theta);
  at[0] = 711 + 16 * v + across - 3 * lift * s;
  at[1] = 231 + 35 * v - 0.88 * height - 4 * Math.sin(Math.PI * s) - 2 * s;
}

function sheetPath(ctx) {
  ctx.beginPath();
  ctx.moveTo(sheet[0], sheet[1]);
  for (let n = 1; n < 82; n++) ctx.lineTo(sheet[2 * n], sheet[2 * n + 1]);
  ctx.closePath();
}

/** Draws the turning page in the book's frame for u in (0, 1); nothing outside. */
export function turnPage(ctx, u) {
  if (!(u > 0 && u < 1)) return;
  const lift = Math.sin(Math.PI * u);
  for (let n = 0; n <= 40; n++) {
    project(u, lift, n / 40, 0);
    sheet[2 * n] = at[0];
    sheet[2 * n + 1] = at[1];
    project(u, lift, (40 - n) / 40, 1);
    sheet[2 * (41 + n)] = at[0];
    sheet[2 * (41 + n) + 1] = at[1];
  }
  ctx.save();
  ctx.globalAlpha = Math.min(1, 7 * lift);
  ctx.shadowBlur = 6;
  ctx.shadowColor = "#100619ad";
  ctx.shadowOffsetY = 4 * lift;
  project(u, lift, 1, 0.5);
  // A gradient whose end moves with the sheet: the one object a turning page makes per frame.
  const gradient = ctx.createLinearGradient(719, 248, at[0], at[1]);
  gradient.addColorStop(0, "#f3b662");
  gradient.addColorStop(0.26, "#885337");
  gradient.addColorStop(0.8, u < 0.5 ? "#39304e" : "#4e3953");
  gradient.addColorStop(1, "#a4784b");
  ctx.fillStyle = gradient;
  sheetPath(ctx);
  ctx.fill();
  ctx.shadowBlur = 0;
  ctx.shadowColor = "transparent";
  ctx.shadowOffsetY = 0;
  ctx.strokeStyle = "#ffd478";
  ctx.lineWidth = 0.75;
  ctx.stroke();
  ctx.clip();
  ctx.fillStyle = "#ffdb89";
  ctx.lineWidth = 0.35;
  ctx.beginPath();
  for (let j = 1; j <= 6; j++) {
    project(u, lift, 0.16 + (0.71 * ((17 * j) % 7)) / 7, j / 7);
    ctx.fillRect(at[0] - 0.575, at[1] - 0.575, 1.15, 1.15);
    if (j === 1) ctx.moveTo(at[0], at[1]);
    else ctx.lineTo(at[0], at[1]);
  }
  ctx.stroke();
  ctx.restore();
}

/** Draws the dial's needle centred at (cx, cy). */
export function bearing(ctx, cx, cy, t) {
  ctx.save();
  ctx.translate(cx, cy);
  ctx.rotate(0.68 + 0.12 * Math.sin(2 * t) + 0.85 * Math.sin(0.66 * t) + 0.15 * Math.sin(3.2 * t));
  ctx.beginPath();
  ctx.moveTo(0, -17);
  ctx.lineTo(3, 0);
  ctx.lineTo(0, 14);
  ctx.lineTo(-3, 0);
  ctx.closePath();
  ctx.fillStyle = "#fff8da";
  ctx.fill();
  ctx.strokeStyle = "#064799";
  ctx.lineWidth = 1;
  ctx.stroke();
  ctx.beginPath();
  ctx.arc(0, 0, 2.6, 0, 2 * Math.PI);
  ctx.fillStyle = "#ffb531";
  ctx.fill();
  ctx.restore();
}

// The dial's glow, one gradient per radius would allocate every frame: it is drawn from a centred
// gradient made once and scaled to the breathing radius.
let dialGlow = null;

function glowDial(ctx, x, y, radius) {
  if (!dialGlow) {
    dialGlow = ctx.createRadialGradient(0, 0, 0, 0, 0, 50);
    dialGlow.addColorStop(0, "#48bdffc2");
    dialGlow.addColorStop(1, "#004aff00");
  }
  ctx.save();
  ctx.globalCompositeOperation = "lighter";
  ctx.translate(x, y);
  const scale = radius / 50;
  ctx.scale(scale, scale);
  ctx.fillStyle = dialGlow;
  ctx.fillRect(-60 / scale, -60 / scale, 120 / scale, 120 / scale);
  ctx.restore();
}

// The pose of the frame being drawn, reused so that frames allocate nothing.
const posed = {};

// The whole figure breathes and leans into the reading: the frame its pieces and the dial are
// drawn in.
function figureFrame(ctx, now) {
  turnAbout(ctx, 1468, 722, -now.shift);
  ctx.translate(0, 1.25 * now.breath);
}

// Where the dial rides on the hand that holds it, in the figure's frame, into `point`.
const point = new Float64Array(2);
function dialInFigure(night, now) {
  const pivotX = night ? 1325 : 1374;
  const pivotY = night ? 425 : 484;
  const angle = night ? now.lift : now.dayArm;
  const offsetX = night ? -58 : -125;
  const offsetY = night ? -98 : -18;
  const cos = Math.cos(angle);
  const sin = Math.sin(angle);
  point[0] = pivotX + offsetX * cos - offsetY * sin;
  point[1] = pivotY + offsetX * sin + offsetY * cos;
  return point;
}

/**
 * Draws the traveller's figure from `art` (the night painting when `night`, else the sunset one)
 * at scene time t, all but the dial in the hand. Draws nothing until the image has loaded.
 */
export function figure(ctx, art, night, t) {
  if (!art || !art.complete || !art.naturalWidth) return;
  const now = pose(t, posed);
  const { read, breath, lift, head, dayArm } = now;
  ctx.save();
  figureFrame(ctx, now);
  if (night) {
    joint(ctx, art, "hand", 1325, 425, lift);
    joint(ctx, art, "nightBody", 1454, 630, 0);
    filler(ctx, 1401, 414);
    joint(ctx, art, "nightHead", 1400, 411, head);
    ctx.save();
    turnAbout(ctx, 1354, 594, 0.112 * read + 0.024 * Math.sin(1.45 * t));
    joint(ctx, art, "book", 1354, 594, 0);
    ctx.scale(1.774, 1.774);
    ctx.translate(0, 26);
    turnPage(ctx, now.page);
    ctx.restore();
    joint(ctx, art, "arm", 1398, 486, 0.043 * read + 0.01 * breath);
  } else {
    joint(ctx, art, "dayBody", 1454, 630, 0);
    filler(ctx, 1365, 441);
    joint(ctx, art, "dayHead", 1371, 438, head);
    joint(ctx, art, "dayArm", 1374, 484, dayArm);
  }
  ctx.restore();
}

/** Draws the dial in the traveller's hand at scene time t: its glow and its needle. */
export function dial(ctx, night, t) {
  const now = pose(t, posed);
  ctx.save();
  figureFrame(ctx, now);
  const centre = dialInFigure(night, now);
  const x = centre[0];
  const y = centre[1];
  glowDial(ctx, x, y, 50 + 8 * now.breath);
  bearing(ctx, x, y, t);
  ctx.restore();
}

/** The dial's centre in plate pixels at scene time t, as [x, y] (reused between calls). */
export function dialCentre(night, t) {
  const now = pose(t, posed);
  dialInFigure(night, now);
  // The figure's frame: lifted by the breath, then turned about (1468, 722).
  const x = point[0] - 1468;
  const y = point[1] + 1.25 * now.breath - 722;
  const cos = Math.cos(-now.shift);
  const sin = Math.sin(-now.shift);
  point[0] = 1468 + x * cos - y * sin;
  point[1] = 722 + x * sin + y * cos;
  return point;
}
