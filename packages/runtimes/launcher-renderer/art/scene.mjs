#!/usr/bin/env node
// Paints the scene plates in headless Chromium (the page tests' browser) from scene-paint.js and
// writes them as WebP: "dawn.webp", "sunset.webp" and "night.webp" with the traveller, and
// "valley.webp", the night and sunset backdrops without the figure stacked at 1254 x 627 each.
// The output is committed, so a build never runs this; run it again after changing a drawing:
//   node packages/runtimes/launcher-renderer/art/scene.mjs
import { writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, startServer } from "../tests/harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const assets = join(here, "..", "public", "assets");

const server = await startServer();
const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  // A document of the served folder's origin (any of its files), so the page's modules can be imported.
  await page.goto(`${server.url}assets/lantern.webp`);
  await page.addScriptTag({ path: join(here, "scene-paint.js") });
  const plates = await page.evaluate(async () => {
    const { roads } = await import("/roads.effect.js");
    const { outlines } = await import("/story.effect.js");
    const shapes = { roads, outlines };
    const webp = (canvas) => canvas.toDataURL("image/webp", 0.82);
    const out = {};
    for (const kind of ["dawn", "sunset", "night"]) out[kind] = webp(window.paintScene(kind, true, shapes));
    const valley = document.createElement("canvas");
    valley.width = 1254;
    valley.height = 1254;
    const ctx = valley.getContext("2d");
    ctx.imageSmoothingQuality = "high";
    ctx.drawImage(window.paintScene("night", false, shapes), 0, 0, 1254, 627);
    ctx.drawImage(window.paintScene("sunset", false, shapes), 0, 627, 1254, 627);
    out.valley = webp(valley);
    return out;
  });
  for (const [name, url] of Object.entries(plates)) {
    if (!url.startsWith("data:image/webp;base64,")) throw new Error(`${name}: the browser did not encode WebP`);
    writeFileSync(join(assets, `${name}.webp`), Buffer.from(url.split(",")[1], "base64"));
  }
} finally {
  await browser.close();
  await server.close();
}
