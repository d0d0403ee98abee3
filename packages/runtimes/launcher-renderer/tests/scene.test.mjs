// The animated scene as the user sees it: what the canvas draws for each time of day, that it
// moves only while the window is visible and motion is welcome, the comets on the roads, the
// traveller at the window and the needle over the wordmark.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { test } from "node:test";
import * as h from "./harness.mjs";

const env = h.useBrowser();

// Answers that put the scene at each time of day: signed out is dawn, ready to play is sunset,
// an update (with a launcher update waiting) is night.
const update = h.checked([h.change("Reruzaded", false), h.upToDate("Reruzaded_Guides_Zones")]);
const SCENES = {
  dawn: h.readyAnswers({ status: { value: h.status({ account: null, wow: null }) } }),
  sunset: h.readyAnswers(),
  night: h.readyAnswers({ check: { value: update }, update_launcher: { value: { state: "available", version: "0.3.0" } } }),
};

async function openScene(time, options = {}) {
  const opened = await env.open({ answers: SCENES[time], ...options });
  if (options.lift !== false) {
    await h.expectAttr(opened.page, ".window", "data-time", time);
    await opened.page.waitForFunction(() => ["night", "sunset"].every((id) => document.getElementById(id).complete));
  }
  return opened;
}

// Regions of the canvas in plate pixels: [x, y, width, height].
const REGION = {
  whole: [0, 0, 1774, 887],
  // The traveller's back: below the sky, away from fires, lamps and roads.
  traveller: [1420, 470, 100, 120],
  // The open sky where the stars shine.
  sky: [700, 40, 700, 120],
};

/** A summary of the canvas in a region: covered pixels, a fingerprint, and the bright blue-white lights. */
function canvasStats(page, region = REGION.whole) {
  return page.evaluate(([x0, y0, w, hgt]) => {
    const canvas = document.querySelector("canvas");
    const { data } = canvas.getContext("2d").getImageData(x0, y0, w, hgt);
    let covered = 0;
    let bright = 0;
    let hash = 2166136261;
    const blue = [];
    for (let i = 0; i < data.length; i += 4) {
      if (data[i + 3] > 8) covered++;
      if (data[i + 3] > 120) bright++;
      hash = Math.imul(hash ^ (data[i] + 7 * data[i + 1] + 31 * data[i + 2] + 127 * data[i + 3]), 16777619) >>> 0;
      const r = data[i];
      const g = data[i + 1];
      const b = data[i + 2];
      if (data[i + 3] > 60 && b > 200 && r < 140) {
        const n = i / 4;
        blue.push([x0 + (n % w), y0 + Math.floor(n / w)]);
      }
    }
    return { covered: covered / (w * hgt), bright: bright / (w * hgt), hash, blue };
  }, region);
}

test("every time of day draws its own details over the plates; the first frame is there before any animation", async () => {
  const folder = process.env.LANTERN_SCREENSHOTS ?? join(tmpdir(), "lantern-page-screenshots");
  mkdirSync(folder, { recursive: true });
  const seen = {};
  for (const time of ["dawn", "sunset", "night"]) {
    const { page, context, errors } = await openScene(time);
    await page.evaluate(() => document.getAnimations().filter((a) => Number.isFinite(a.effect?.getComputedTiming().endTime)).forEach((a) => a.finish()));
    writeFileSync(join(folder, `scene-${time}.png`), await page.screenshot());
    const whole = await canvasStats(page);
    const figure = await canvasStats(page, REGION.traveller);
    const sky = await canvasStats(page, REGION.sky);
    seen[time] = { whole: whole.hash, figure: figure.covered, sky: sky.bright };
    assert.ok(whole.covered > 0.005, `${time}: the canvas is not blank (${whole.covered})`);
    assert.deepEqual(errors, [], time);
    await context.close();
  }
  assert.notEqual(seen.dawn.whole, seen.sunset.whole);
  assert.notEqual(seen.sunset.whole, seen.night.whole);
  // The dawn plate shows the traveller itself; at sunset and at night the canvas rebuilds it.
  assert.ok(seen.dawn.figure < 0.05, `no traveller drawn at dawn (${seen.dawn.figure})`);
  assert.ok(seen.sunset.figure > 0.5, `traveller drawn at sunset (${seen.sunset.figure})`);
  assert.ok(seen.night.figure > 0.5, `traveller drawn at night (${seen.night.figure})`);
  // Stars only at night.
  assert.ok(seen.night.sky > 0.0003 && seen.sunset.sky === 0, `stars at night (${seen.night.sky} vs ${seen.sunset.sky})`);

  // Before any animation frame has run (page clock still), the first frame stands, the same on
  // every start.
  const hashes = [];
  for (let i = 0; i < 2; i++) {
    const { page, context } = await openScene("dawn", { lift: false });
    const first = await canvasStats(page);
    assert.ok(first.covered > 0.005, "first frame drawn");
    hashes.push(first.hash);
    await context.close();
  }
  assert.equal(hashes[0], hashes[1], "the same scene on every start");
});

test("the sky's generator starts from its fixed seed", async () => {
  const { page, context } = await env.open({ answers: SCENES.dawn, lift: false });
  const [first, x] = await page.evaluate(async () => {
    const { generator } = await import("./landscape.effect.js");
    const rnd = generator(91833);
    const r = rnd();
    return [r, 650 + 920 * r];
  });
  assert.ok(Math.abs(first - 3548373188 / 4294967296) < 1e-12, String(first));
  assert.equal(x.toFixed(2), "1410.08", "the first star");
  await context.close();
});

test("the comets travel along the roads, the traveller moves and the needle sways", async () => {
  const { page, context } = await openScene("sunset");
  const lanes = await page.evaluate(async () => {
    const { roads, sample } = await import("./roads.effect.js");
    return roads.map((lane) => {
      const s = sample(lane);
      return Array.from({ length: s.length + 1 }, (_, i) => [s.xs[i], s.ys[i]]);
    });
  });
  const nearRoad = ([x, y]) => lanes.some((points) => points.some(([px, py]) => Math.abs(px - x) < 30 && Math.abs(py - y) < 30));
  // The dial's blue glow rides in the traveller's hand; it is no comet.
  const onRoads = (blue) => blue.filter(([x, y]) => Math.hypot(x - 1249, y - 466) > 70);

  const before = await canvasStats(page);
  const figureBefore = await canvasStats(page, REGION.traveller);
  const needleBefore = await page.locator("#needle").evaluate((n) => n.style.transform);
  await page.clock.runFor(400);
  const after = await canvasStats(page);
  const figureAfter = await canvasStats(page, REGION.traveller);
  // The sway is written in steps of a quarter of a pixel at the tip: slowly, near its ends.
  await page.clock.runFor(1100);
  const needleAfter = await page.locator("#needle").evaluate((n) => n.style.transform);

  for (const frame of [before, after]) {
    const lights = onRoads(frame.blue);
    assert.ok(lights.length > 10, `comets are lit (${lights.length} pixels)`);
    const astray = lights.filter((p) => !nearRoad(p));
    assert.deepEqual(astray.slice(0, 5), [], "every comet light lies on a road");
  }
  const centre = (points) => points.reduce(([sx, sy], [x, y]) => [sx + x / points.length, sy + y / points.length], [0, 0]);
  const [bx, by] = centre(onRoads(before.blue));
  const [ax, ay] = centre(onRoads(after.blue));
  assert.ok(Math.hypot(ax - bx, ay - by) > 5, `the lights moved (${bx},${by} -> ${ax},${ay})`);
  assert.notEqual(figureBefore.hash, figureAfter.hash, "the traveller breathes and reads");
  assert.ok(figureAfter.covered > 0.5);
  assert.match(needleAfter, /rotate\(/);
  assert.notEqual(needleBefore, needleAfter, "the needle is driven");

  // The needle turns towards the pointer: to its right is a quarter turn clockwise.
  const box = await page.locator("#needle").boundingBox();
  await page.mouse.move(box.x + box.width / 2 + 200, box.y + box.height / 2);
  await page.clock.runFor(1500);
  const angle = await page.locator("#needle").evaluate((n) => Number(/rotate\(([-\d.e]+)rad\)/.exec(n.style.transform)[1]));
  assert.ok(Math.abs(angle - Math.PI / 2) < 0.1, `needle points at the pointer (${angle})`);
  // A pointer within 10 pixels of the centre is no aim; 2.1 s after the last aim the needle sways
  // about its rest again.
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2 + 5);
  await page.clock.runFor(2600);
  const resting = await page.locator("#needle").evaluate((n) => Number(/rotate\(([-\d.e]+)rad\)/.exec(n.style.transform)[1]));
  assert.ok(Math.abs(resting - 0.64) < 0.12, `needle back at its sway (${resting})`);
  await context.close();
});

test("reduced motion draws still frames: no loop, no comets, no needle motion; turning it off resumes", async () => {
  const { page, context } = await openScene("night", { reducedMotion: true });
  const still = await canvasStats(page);
  assert.ok(still.covered > 0.005, "a still frame is drawn");
  assert.equal(await canvasStats(page, REGION.traveller).then((s) => s.covered > 0.5), true, "the traveller stands");
  await page.clock.runFor(500);
  assert.equal((await canvasStats(page)).hash, still.hash, "nothing moves");
  const lights = still.blue.filter(([x, y]) => Math.hypot(x - 1267, y - 327) > 70);
  assert.deepEqual(lights.slice(0, 3), [], "no comets while motion is reduced");
  assert.equal(await page.locator("#needle").evaluate((n) => n.style.transform), "");

  // The browser tells the page of the change at its next rendering step, in real time.
  await page.emulateMedia({ reducedMotion: "no-preference" });
  let moving = false;
  for (let i = 0; i < 40 && !moving; i++) {
    await page.clock.runFor(50);
    moving = (await canvasStats(page)).hash !== still.hash;
  }
  assert.ok(moving, "the loop resumes");
  await context.close();
});

test("a hidden window stops the loop; showing it again resumes", async () => {
  const { page, context } = await openScene("sunset");
  const setHidden = (hidden) =>
    page.evaluate((value) => {
      Object.defineProperty(document, "hidden", { configurable: true, get: () => value });
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (value ? "hidden" : "visible") });
      document.dispatchEvent(new Event("visibilitychange"));
    }, hidden);
  await setHidden(true);
  // Count the frames the page still asks for.
  await page.evaluate(() => {
    window.__frames = 0;
    const request = window.requestAnimationFrame;
    window.requestAnimationFrame = (callback) => (window.__frames++, request(callback));
  });
  await page.clock.runFor(200);
  const hidden = await canvasStats(page);
  await page.clock.runFor(500);
  assert.equal((await canvasStats(page)).hash, hidden.hash, "nothing is drawn while hidden");
  assert.equal(await page.evaluate(() => window.__frames), 0, "no frames are requested while hidden");

  await setHidden(false);
  await page.clock.runFor(300);
  assert.notEqual((await canvasStats(page)).hash, hidden.hash, "drawing resumes");
  assert.ok((await page.evaluate(() => window.__frames)) > 5, "the loop runs again");
  await context.close();
});

test("behind the running game an unfocused window holds one still frame; focus or the game's end resumes it from the same time", async () => {
  const { page, context, errors } = await openScene("sunset", { answers: { ...SCENES.sunset, game_running: { value: true } } });
  await page.evaluate(() => {
    window.__focused = true;
    document.hasFocus = () => window.__focused;
    window.__frames = 0;
    const request = window.requestAnimationFrame;
    window.requestAnimationFrame = (callback) => (window.__frames++, request(callback));
  });
  const setFocus = (focused) =>
    page.evaluate((value) => {
      window.__focused = value;
      window.dispatchEvent(new Event(value ? "focus" : "blur"));
    }, focused);
  const frames = () => page.evaluate(() => window.__frames);

  // The game running with the window focused: the scene goes on.
  await h.emit(page, "game-running", true);
  await page.clock.runFor(200);
  assert.ok((await frames()) > 5, "a focused window animates while the game runs");

  for (const resume of ["focus", "game ends"]) {
    await setFocus(false);
    await page.clock.runFor(100);
    const held = await canvasStats(page);
    const before = await frames();
    await page.clock.runFor(1000);
    assert.equal(await frames(), before, `${resume}: no animation frames are requested`);
    assert.equal((await canvasStats(page)).hash, held.hash, `${resume}: the frame stands still`);

    // The frame drawn on resuming, before any animation frame, is the held one: t stood still.
    if (resume === "focus") await setFocus(true);
    else await h.emit(page, "game-running", false);
    await h.settle(page);
    assert.equal((await canvasStats(page)).hash, held.hash, `${resume}: resumes from the same time`);
    await page.clock.runFor(300);
    assert.notEqual((await canvasStats(page)).hash, held.hash, `${resume}: the scene moves again`);
    assert.ok((await frames()) > before + 5, `${resume}: the loop runs again`);
    if (resume === "focus") await h.emit(page, "game-running", true);
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test("without its painting the traveller is not drawn, and the rest of the scene still is", async () => {
  // A failed image counts as complete, with no natural width.
  const { page, context } = await openScene("sunset", { route: (p) => p.route("**/assets/sunset.webp", (route) => route.abort()) });
  await h.expectAttr(page, ".window", "data-time", "sunset");
  await page.clock.runFor(100);
  assert.ok((await canvasStats(page, REGION.traveller)).covered < 0.05, "no figure without its plate");
  assert.ok((await canvasStats(page)).covered > 0.005, "the scene is still drawn");
  await context.close();
});

// The scene's painters of the whole-canvas kind, kept as the reference picture.
const referenceDir = join(dirname(fileURLToPath(import.meta.url)), "fixtures", "scene-before");
const withReference = (page) =>
  page.route(/\/(landscape|roads|story)\.effect\.js$/, (route) =>
    route.fulfill({
      contentType: "text/javascript",
      body: readFileSync(join(referenceDir, new URL(route.request().url()).pathname.split("/").pop())),
    }),
  );

/** Per-pixel differences of two PNG pictures of the same size, measured in the page. */
async function compare(page, a, b) {
  return page.evaluate(
    async ([x, y]) => {
      const pixels = async (base64) => {
        // The page's policy lets images, not fetches, read data addresses.
        const bitmap = new Image();
        bitmap.src = `data:image/png;base64,${base64}`;
        await bitmap.decode();
        const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
        const g = canvas.getContext("2d");
        g.drawImage(bitmap, 0, 0);
        return g.getImageData(0, 0, bitmap.width, bitmap.height).data;
      };
      const [p, q] = [await pixels(x), await pixels(y)];
      let max = 0;
      let over = 0;
      let sum = 0;
      // Premultiplied, as the canvas is laid over the plates: the colour of a nearly clear pixel
      // hardly shows.
      const channel = (v, i) => (v[i] * v[i | 3]) / 255;
      for (let i = 0; i < p.length; i += 4) {
        let d = Math.abs(p[i + 3] - q[i + 3]);
        for (let k = 0; k < 3; k++) d = Math.max(d, Math.abs(channel(p, i + k) - channel(q, i + k)));
        max = Math.max(max, d);
        sum += d;
        if (d > 6) over++;
      }
      return { max: Math.round(max), mean: sum / (p.length / 4), over: over / (p.length / 4) };
    },
    [a.toString("base64"), b.toString("base64")],
  );
}

async function canvasPicture(page) {
  const url = await page.evaluate(() => document.querySelector("canvas").toDataURL("image/png"));
  return Buffer.from(url.slice(url.indexOf(",") + 1), "base64");
}

// The page clock stands still and the test hands out the animation frames itself, each 16 ms after
// the last one, or at irregular times as a busy machine gives them (16 to 36 ms apart, from a
// seeded sequence), so that the scene's times are known; the page's own time is the last frame's.
// `__frames(n)` runs n more frames.
function handOutFrames(opened, irregular = false) {
  return opened.addInitScript((irregular) => {
    window.__plateLoads = [];
    document.addEventListener("load", (event) => window.__plateLoads.push(event.target.id), true);
    const clock = performance.now.bind(performance);
    let now = NaN;
    performance.now = () => (Number.isNaN(now) ? clock() : now);
    const waiting = new Map();
    let next = 1;
    window.requestAnimationFrame = (callback) => (waiting.set(next, callback), next++);
    window.cancelAnimationFrame = (id) => waiting.delete(id);
    let seed = 12345;
    const random = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
    window.__frames = (count) => {
      if (Number.isNaN(now)) now = clock();
      for (let k = 1; k <= count; k++) {
        const r = irregular ? random() : 0;
        now += 16 + 20 * r * r;
        const due = [...waiting.values()];
        waiting.clear();
        for (const callback of due) callback(now);
      }
    };
  }, irregular);
}

// A plate's load restarts the frame clock, so frames are handed out only once both loads have
// been handled (an image is complete before its load event comes).
function platesLoaded(page) {
  return page.waitForFunction(() => ["night", "sunset"].every((id) => window.__plateLoads.includes(id)));
}

test("the scene looks as the whole-canvas painters drew it, at fixed times of each time of day and under reduced motion", async () => {
  // Frames counted from the first one (t = 3), each 16 ms on: 75 frames are t = 4.2.
  const cases = [
    { time: "dawn", frames: [0, 75] },
    { time: "sunset", frames: [0, 75, 250] },
    { time: "night", frames: [0, 75] },
    { time: "sunset", reducedMotion: true, frames: [0] },
  ];
  for (const c of cases) {
    const pictures = { before: [], after: [] };
    for (const kind of ["before", "after"]) {
      // Both runs reach exactly the same times.
      const { page, context } = await env.open({
        answers: SCENES[c.time],
        lift: false,
        reducedMotion: c.reducedMotion,
        route: async (opened) => {
          await handOutFrames(opened);
          if (kind === "before") await withReference(opened);
        },
      });
      await platesLoaded(page);
      await h.expectAttr(page, ".window", "data-time", c.time);
      let ran = 0;
      for (const frames of c.frames) {
        await page.evaluate((count) => window.__frames(count), frames - ran);
        ran = frames;
        pictures[kind].push(await canvasPicture(page));
      }
      await context.close();
    }
    const { page, context } = await env.open({ answers: SCENES.dawn, lift: false });
    for (let i = 0; i < c.frames.length; i++) {
      const d = await compare(page, pictures.before[i], pictures.after[i]);
      // Invisible: far below one level on average, and hardly a pixel off by more than 6 of 255.
      assert.ok(d.mean < 0.05 && d.over < 0.001, `${c.time}${c.reducedMotion ? " (reduced motion)" : ""} after ${c.frames[i]} frames: ${JSON.stringify(d)}`);
    }
    await context.close();
  }
});

test("a frame that repaints only what moved leaves the canvas as a whole redraw at the same time would", async () => {
  for (const time of ["dawn", "sunset", "night"]) {
    const { page, context } = await openScene(time);
    for (const ms of [700, 2300, 4100]) {
      await page.clock.runFor(ms);
      const piecewise = await canvasPicture(page);
      // A visibility change redraws the whole scene at the current time, before any new frame.
      await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
      const whole = await canvasPicture(page);
      const seen = await compare(page, piecewise, whole);
      assert.ok(seen.max <= 8 && seen.over === 0, `${time} after ${ms} ms: ${JSON.stringify(seen)}`);
    }
    await context.close();
  }
});

test("at irregular frame times every frame's repaint leaves the canvas as a whole redraw would", async () => {
  // Where the comets' rectangles are joined into one that reaches the windmill, where a
  // rectangle's edge crosses a bird, and where one cuts the traveller, a repaint used to leave a
  // different edge behind.
  for (const [time, frames] of [["sunset", 160], ["night", 60], ["dawn", 40]]) {
    const { page, context } = await env.open({ answers: SCENES[time], lift: false, route: (opened) => handOutFrames(opened, true) });
    await platesLoaded(page);
    await h.expectAttr(page, ".window", "data-time", time);
    const off = await page.evaluate((count) => {
      const canvas = document.querySelector("canvas").getContext("2d");
      const picture = () => canvas.getImageData(0, 0, canvas.canvas.width, canvas.canvas.height).data;
      const found = [];
      for (let frame = 1; frame <= count; frame++) {
        window.__frames(1);
        const piecewise = picture();
        document.dispatchEvent(new Event("visibilitychange"));
        const whole = picture();
        let max = 0;
        let over = 0;
        for (let i = 0; i < whole.length; i += 4) {
          let d = Math.abs(piecewise[i + 3] - whole[i + 3]);
          for (let k = 0; k < 3; k++) d = Math.max(d, Math.abs(piecewise[i + k] * piecewise[i + 3] - whole[i + k] * whole[i + 3]) / 255);
          max = Math.max(max, d);
          if (d > 2) over++;
        }
        if (max > 2) found.push({ frame, max: Math.round(max), over });
      }
      return found;
    }, frames);
    assert.deepEqual(off, [], time);
    await context.close();
  }
});

test("the details move in steps of a twentieth of a second, so the frames between steps change nothing but the comets", async () => {
  for (const time of ["dawn", "sunset"]) {
    const { page, context } = await env.open({ answers: SCENES[time], lift: false, route: handOutFrames });
    await platesLoaded(page);
    await h.expectAttr(page, ".window", "data-time", time);
    const look = async () => ({
      whole: (await canvasStats(page)).hash,
      figure: (await canvasStats(page, REGION.traveller)).hash,
      needle: await page.locator("#needle").evaluate((n) => n.style.transform),
    });
    // Frame k is at t = 3 + 0.016 k: steps begin at every whole number of 20 t.
    const stepOf = (k) => Math.floor(20 * (3 + 0.016 * k) + 1e-6);
    let last = await look();
    let stepped = 0;
    let between = 0;
    for (let k = 1; k <= 24; k++) {
      await page.evaluate(() => window.__frames(1));
      const now = await look();
      if (stepOf(k) !== stepOf(k - 1)) {
        stepped++;
        assert.notEqual(now.whole, last.whole, `${time}: frame ${k} begins a step and moves the details`);
      } else {
        between++;
        if (time === "dawn") assert.deepEqual(now, last, `dawn: frame ${k} lies between steps and changes nothing`);
        else assert.equal(now.figure, last.figure, `sunset: the traveller holds still between steps (frame ${k})`);
      }
      last = now;
    }
    assert.ok(stepped >= 6 && between >= 12, `${stepped} frames began steps, ${between} lay between`);
    await context.close();
  }
});
