#!/usr/bin/env node
// Paints the window's frame (its gilt rings, the dark glow inside them and the soft-light band
// over the glow) once in headless Chromium, the page tests' browser, and writes it as the
// lossless public/assets/frame.webp, transparent inside. The page lays it on as a border image,
// so a repaint anywhere in the window blurs, masks and blends nothing. The band blends only with
// the frame's own glow (the frame is its own stacking context), so the picture does not depend
// on what lies beneath. The output is committed, so a build never runs this; run it again after
// changing the frame:
//   node packages/runtimes/launcher-renderer/art/frame.mjs
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "../tests/harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const target = join(here, "..", "public", "assets", "frame.webp");
const WIDTH = 1000;
const HEIGHT = 640;
// The glow fades out 32 px from the edges; launcher.css slices the picture 36 px deep.

// The launcher's web view draws the rings and the band on whole pixels, a little thinner on the
// right and at the bottom (its 1.6 px outer ring is 2 px wide, its 0.9 px gold ring 1 px on the
// left and at the top and none on the other sides), so they are given here as it draws them:
// [colour, inset left and top, inset right and bottom, width left and top, width right and bottom].
const RINGS = [
  ["#170d07", 0, 0, 2, 2],
  ["#ffda82", 2, 2, 1, 0],
  ["#78411a", 3, 2, 1, 2],
  ["#371d0e", 4, 4, 1, 1],
  ["#0b0504", 5, 5, 2, 1],
];
const rings = RINGS.map(
  ([colour, near, far, nearWidth, farWidth]) =>
    `<i style="inset: ${near}px ${far}px ${far}px ${near}px; border-color: ${colour};` +
    ` border-width: ${nearWidth}px ${farWidth}px ${farWidth}px ${nearWidth}px"></i>`,
).join("");

const page = `<!doctype html><html><head><style>
html, body { margin: 0; background: transparent; }
*, *::before { box-sizing: border-box; }
.frame {
  position: absolute;
  z-index: 6;
  left: 0;
  top: 0;
  width: ${WIDTH}px;
  height: ${HEIGHT}px;
  box-shadow: inset 0 0 21px 6.2px #060302;
}
.frame i {
  position: absolute;
  border-style: solid;
}
.frame::before {
  content: "";
  position: absolute;
  inset: 7px 6px 6px 7px;
  border: 3px solid transparent;
  border-image:
    linear-gradient(113deg, #47220d, #bb782c 10%, #ffdf84 23%, #603816 47%, #dfa967 65%, #80552a 89%, #ffdc87) 1;
  opacity: 0.53;
  mix-blend-mode: soft-light;
}
</style></head><body><div class="frame">${rings}</div></body></html>`;

async function main() {
  const browser = await launchBrowser();
  const work = mkdtempSync(join(tmpdir(), "lantern-frame-"));
  try {
    const tab = await browser.newPage({ viewport: { width: WIDTH, height: HEIGHT }, deviceScaleFactor: 1 });
    await tab.setContent(page);
    const png = await tab.screenshot({ omitBackground: true });
    const source = join(work, "frame.png");
    writeFileSync(source, png);
    execFileSync("convert", [source, "-strip", "-define", "webp:lossless=true", "-define", "webp:exact=true", target], {
      stdio: "inherit",
    });
  } finally {
    await browser.close();
    rmSync(work, { recursive: true, force: true });
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) await main();
