#!/usr/bin/env node
// Paints the page's artwork beside the scene plates in headless Chromium (the page tests' browser)
// from kit-paint.js, kit-objects.js and kit-chrome.js, and writes it:
//   public/assets/  components.webp, hearth-tabs.webp, walnut.webp, leather.webp, wordmark.webp,
//                   button.webp, chrome.webp, starwell.webp and lantern.webp (the emblem)
//   art/reference/  the component cells 3, 13 and 14 as the page test compares them
//   launcher-main/icons/  the application icon: the emblem as SVG, PNGs at 16 to 512 pixels in
//                   the hicolor layout, and the 32 x 32 RGBA pixels that the launcher compiles in
// WebP files are encoded by ImageMagick's `convert` (Debian's imagemagick), which keeps each
// file's type: lossy without alpha, lossy with alpha, or lossless. The output is committed, so a
// build never runs this; run it again after changing a drawing:
//   node packages/runtimes/launcher-renderer/art/kit.mjs [preview-folder]
// With a preview folder it also writes every picture there as PNG.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, startServer } from "../tests/harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const assets = join(here, "..", "public", "assets");
const reference = join(here, "reference");
const icons = join(here, "..", "..", "launcher-main", "icons");
const preview = process.argv[2];
const ICON_ID = "com.mossbury.lantern";
const ICON_SIZES = [16, 24, 32, 48, 64, 128, 256, 512];
// The component cells the page test compares with what the drawer shows, and their size there.
const REFERENCE_CELLS = [3, 13, 14];
const REFERENCE_SIZE = 48;

// name -> [encoding, quality]; "lossy" drops the alpha channel, "alpha" keeps it.
const OUTPUTS = {
  components: ["lossy", 80],
  "hearth-tabs": ["lossless"],
  walnut: ["lossy", 72],
  leather: ["lossy", 70],
  wordmark: ["alpha", 86],
  button: ["alpha", 84],
  chrome: ["alpha", 84],
  starwell: ["alpha", 80],
  lantern: ["alpha", 88],
};

const work = mkdtempSync(join(tmpdir(), "lantern-art-"));
const server = await startServer();
const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  // A document of the served folder's origin, so the page's own font files can be loaded.
  await page.goto(`${server.url}assets/lantern.webp`);
  for (const file of ["kit-paint.js", "kit-objects.js", "kit-chrome.js"]) await page.addScriptTag({ path: join(here, file) });
  const painted = await page.evaluate(
    async ({ sizes, cells, cellSize }) => {
      const kit = window.paintKit;
      const png = (c) => c.toDataURL("image/png");
      const out = { images: {}, icons: {}, reference: {} };
      const components = kit.components();
      out.images.components = png(components);
      out.images["hearth-tabs"] = png(kit.tabs());
      out.images.walnut = png(kit.walnut());
      out.images.leather = png(kit.leather());
      out.images.wordmark = png(await kit.wordmark());
      out.images.button = png(kit.button());
      out.images.chrome = png(kit.chrome());
      out.images.starwell = png(kit.starwell());
      out.svg = kit.emblemSvg();
      out.images.lantern = png(await kit.emblem(256));
      for (const size of sizes) out.icons[size] = png(await kit.emblem(size));
      const small = await kit.emblem(32);
      out.rgba = Array.from(small.getContext("2d").getImageData(0, 0, 32, 32).data);
      const step = 1254 / 4;
      for (const cell of cells) {
        const c = kit.canvas(cellSize, cellSize);
        const ctx = c.getContext("2d");
        ctx.imageSmoothingQuality = "high";
        ctx.drawImage(components, (cell % 4) * step, Math.floor(cell / 4) * step, step, step, 0, 0, cellSize, cellSize);
        out.reference[cell] = png(c);
      }
      return out;
    },
    { sizes: ICON_SIZES, cells: REFERENCE_CELLS, cellSize: REFERENCE_SIZE },
  );
  const bytes = (url) => {
    if (!url.startsWith("data:image/png;base64,")) throw new Error("the browser did not encode PNG");
    return Buffer.from(url.split(",")[1], "base64");
  };
  if (preview) mkdirSync(preview, { recursive: true });
  for (const [name, [kind, quality]] of Object.entries(OUTPUTS)) {
    const source = join(work, `${name}.png`);
    writeFileSync(source, bytes(painted.images[name]));
    if (preview) writeFileSync(join(preview, `${name}.png`), bytes(painted.images[name]));
    const args = [source, "-strip"];
    if (kind === "lossless") args.push("-define", "webp:lossless=true", "-define", "webp:exact=true");
    else args.push("-quality", String(quality), "-define", "webp:method=6");
    if (kind === "lossy") args.push("-alpha", "off");
    if (kind === "alpha") args.push("-define", "webp:alpha-quality=90");
    execFileSync("convert", [...args, join(assets, `${name}.webp`)], { stdio: "inherit" });
  }
  mkdirSync(reference, { recursive: true });
  for (const [cell, url] of Object.entries(painted.reference)) {
    writeFileSync(join(reference, `components-cell-${String(cell).padStart(2, "0")}.png`), bytes(url));
  }
  mkdirSync(join(icons, "hicolor", "scalable", "apps"), { recursive: true });
  writeFileSync(join(icons, "hicolor", "scalable", "apps", `${ICON_ID}.svg`), painted.svg);
  for (const size of ICON_SIZES) {
    const folder = join(icons, "hicolor", `${size}x${size}`, "apps");
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, `${ICON_ID}.png`), bytes(painted.icons[size]));
    if (preview) writeFileSync(join(preview, `icon-${size}.png`), bytes(painted.icons[size]));
  }
  // The built-in window and tray icon: straight (not premultiplied) RGBA, rows from the top.
  const rows = [];
  for (let y = 0; y < 32; y++) rows.push(painted.rgba.slice(y * 128, y * 128 + 128).join(", "));
  writeFileSync(join(icons, "window-icon-32.inc"),
    `// 32 x 32 RGBA pixels of the application icon (hicolor/32x32), made by\n// launcher-renderer/art/kit.mjs; rows from the top.\n${rows.join(",\n")}\n`);
} finally {
  await browser.close();
  await server.close();
  rmSync(work, { recursive: true, force: true });
}
