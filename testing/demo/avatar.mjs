#!/usr/bin/env node
// Paints the demo account's picture, a portrait of Mossbury the lantern keeper, with the page's
// art kit (launcher-renderer/art/kit-paint.js) in the page tests' headless Chromium, and writes it
// as testing/demo/mossbury.png (128 x 128, reduced to a small palette by ImageMagick's `convert`).
// The demo service serves it as the account's picture. The output is committed, so a build never
// runs this; run it again after changing the drawing:
//   node testing/demo/avatar.mjs
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, startServer } from "../../packages/runtimes/launcher-renderer/tests/harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const art = join(here, "..", "..", "packages", "runtimes", "launcher-renderer", "art");
const SIZE = 128;

// Runs in the page: the portrait on a 100-unit square, scaled to the picture's size.
function paint(size) {
  const k = window.paintKit;
  const c = k.canvas(size, size);
  const ctx = c.getContext("2d");
  ctx.scale(size / 100, size / 100);
  const OUT = "#1a0e06";

  // Dusk behind him, warmer where the lantern is.
  ctx.fillStyle = k.linear(ctx, 0, 0, 0, 100, ["#1b2a3e", [0.6, "#2c3350"], [1, "#4a3040"]]);
  ctx.fillRect(0, 0, 100, 100);
  ctx.fillStyle = k.radial(ctx, 76, 77, 46, ["#ffcf6acc", [0.35, "#e0873a55"], [1, "#e0873a00"]]);
  ctx.fillRect(0, 0, 100, 100);
  const rnd = k.random(1109);
  for (let i = 0; i < 14; i++) {
    ctx.fillStyle = `rgba(255, 236, 180, ${0.25 + 0.5 * rnd()})`;
    k.circle(ctx, 4 + rnd() * 60, 3 + rnd() * 30, 0.5 + rnd() * 0.7);
    ctx.fill();
  }

  // Shoulders: a moss-green cloak with a gold clasp.
  k.poly(ctx, [[8, 100], [14, 80], [30, 70], [70, 70], [86, 80], [92, 100]]);
  k.ink(ctx, k.linear(ctx, 0, 70, 0, 100, ["#4f7a3a", "#2a4a22"]), OUT, 1.6);
  k.circle(ctx, 50, 84, 4.2);
  k.ink(ctx, k.gold(ctx, 46, 80, 54, 88), OUT, 1.2);

  // The hood, pointed and a little bent, with moss along its edge.
  k.poly(ctx, [[22, 76], [24, 44], [36, 22], [56, 6], [64, 4], [60, 12], [72, 30], [78, 50], [78, 76]]);
  k.ink(ctx, k.linear(ctx, 20, 10, 80, 80, ["#6f9a4a", [0.55, "#3f6a30"], [1, "#24401c"]]), OUT, 1.8);
  for (let i = 0; i < 22; i++) {
    const t = i / 21;
    const x = 28 + 44 * t;
    const y = 36 - Math.sin(t * Math.PI) * 10 + rnd() * 2;
    ctx.fillStyle = i % 3 ? "#8fbf5a" : "#b6d67a";
    k.circle(ctx, x, y, 2 + rnd() * 1.6);
    ctx.fill();
  }

  // The face, lit from the lantern below and to the right.
  k.ellipse(ctx, 50, 52, 17, 19);
  k.ink(ctx, k.radial(ctx, 50, 52, 22, ["#ffe2b8", [0.6, "#e8a878"], [1, "#b06a48"]], 58, 58), OUT, 1.5);
  // Ears under the hood's rim.
  for (const [x, dir] of [[33, -1], [67, 1]]) {
    k.ellipse(ctx, x, 52, 4, 6, dir * 0.3);
    k.ink(ctx, "#e0a070", OUT, 1.2);
  }
  // Brows and eyes, kindly and half closed.
  for (const x of [43, 57]) {
    k.line(ctx, [[x - 5, 42], [x, 40.5], [x + 5, 42]], "#f4f1ea", 2.6);
    k.line(ctx, [[x - 3.5, 47], [x, 45.6], [x + 3.5, 47]], "#2a1808", 1.6);
    ctx.fillStyle = "#fff6d8";
    k.circle(ctx, x + 1, 46.6, 0.6);
    ctx.fill();
  }
  // Cheeks and the round nose.
  ctx.fillStyle = "#e0786055";
  for (const x of [39, 61]) {
    k.circle(ctx, x, 55, 4);
    ctx.fill();
  }
  k.ellipse(ctx, 50, 54, 5, 4.4);
  k.ink(ctx, k.radial(ctx, 50, 54, 6, ["#ffc8a0", [1, "#c87858"]], 48, 52), OUT, 1.2);

  // The beard, white as lamp smoke, in soft locks.
  k.poly(ctx, [[33, 58], [38, 62], [50, 60], [62, 62], [67, 58], [68, 70], [62, 82], [50, 90], [38, 82], [32, 70]]);
  k.ink(ctx, k.linear(ctx, 0, 58, 0, 90, ["#fbf7ee", "#d8d0c0"]), OUT, 1.5);
  for (let i = 0; i < 7; i++) {
    const x = 37 + i * 4.3;
    k.line(ctx, [[x, 64 + (i % 2) * 2], [x + 1.2, 74 + (i % 3) * 3]], "#b8ae9c", 1);
  }
  // The smile under the moustache.
  k.poly(ctx, [[41, 62], [46, 59], [50, 61], [54, 59], [59, 62], [54, 64], [50, 63], [46, 64]]);
  k.ink(ctx, "#f4f0e6", "#9a907e", 1);

  // His lantern, held up at the lower right.
  ctx.save();
  ctx.translate(76, 77);
  ctx.fillStyle = k.radial(ctx, 0, 0, 16, ["#fff4c4", [0.4, "#ffd27a88"], [1, "#ffd27a00"]]);
  k.circle(ctx, 0, 0, 16);
  ctx.fill();
  k.line(ctx, [[0, -13], [0, -9]], "#6a4a22", 1.6);
  k.poly(ctx, [[-5, -9], [5, -9], [3, -11], [-3, -11]]);
  k.ink(ctx, k.gold(ctx, -5, -11, 5, -9), OUT, 1);
  k.roundRect(ctx, -6, -9, 12, 15, 2);
  k.ink(ctx, k.radial(ctx, 0, -1, 8, ["#fffbe0", [0.5, "#ffd45a"], [1, "#e0701e"]]), OUT, 1.4);
  for (const x of [-2.5, 2.5]) k.line(ctx, [[x, -8], [x, 5]], "#b9792f", 1);
  k.poly(ctx, [[-7, 6], [7, 6], [5, 9], [-5, 9]]);
  k.ink(ctx, k.gold(ctx, -7, 6, 7, 9), OUT, 1);
  ctx.restore();

  // A fine grain, as the page's other pictures have.
  k.grain(c, 1109, 0.06);
  return c.toDataURL("image/png");
}

const work = mkdtempSync(join(tmpdir(), "lantern-avatar-"));
const server = await startServer();
const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  await page.goto(`${server.url}assets/lantern.webp`);
  await page.addScriptTag({ path: join(art, "kit-paint.js") });
  const url = await page.evaluate(paint, SIZE);
  if (!url.startsWith("data:image/png;base64,")) throw new Error("the browser did not encode PNG");
  const painted = join(work, "mossbury.png");
  writeFileSync(painted, Buffer.from(url.split(",")[1], "base64"));
  // A palette of 96 colours keeps the picture to a few KB without visible banding at its size.
  execFileSync("convert", [painted, "-strip", "-dither", "FloydSteinberg", "-colors", "96",
    "-define", "png:compression-level=9", "-define", "png:exclude-chunks=date,time",
    `PNG8:${join(here, "mossbury.png")}`], { stdio: "inherit" });
} finally {
  await browser.close();
  await server.close();
  rmSync(work, { recursive: true, force: true });
}
