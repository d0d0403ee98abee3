// The page's files against their table (keys, types, pixel sizes, alpha, the stored budget), the
// drawer's pictures as the page shows them against the painter's reference crops, and the
// application icon in its sizes and in the launcher's built-in pixels.
import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative, sep } from "node:path";
import { test } from "node:test";
import * as h from "./harness.mjs";

const env = h.useBrowser();
const art = join(h.publicDir, "..", "art");
const icons = join(h.publicDir, "..", "..", "launcher-main", "icons");

// Width, height, whether the bitstream is lossless and whether it carries alpha, from the RIFF
// container: a plain lossy frame ("VP8 "), a lossless one ("VP8L") or the extended form ("VP8X")
// with its own flags and the frame's chunk after it.
function webpInfo(bytes) {
  assert.equal(bytes.toString("ascii", 0, 4), "RIFF");
  assert.equal(bytes.toString("ascii", 8, 12), "WEBP");
  assert.equal(bytes.readUInt32LE(4) + 8, bytes.length, "RIFF size");
  const chunks = new Map();
  for (let at = 12; at + 8 <= bytes.length; ) {
    const size = bytes.readUInt32LE(at + 4);
    chunks.set(bytes.toString("ascii", at, at + 4), bytes.subarray(at + 8, at + 8 + size));
    at += 8 + size + (size & 1);
  }
  const vp8 = chunks.get("VP8 ");
  const vp8l = chunks.get("VP8L");
  const lossless = Boolean(vp8l);
  let width;
  let height;
  let alpha;
  if (chunks.has("VP8X")) {
    const x = chunks.get("VP8X");
    alpha = Boolean(x[0] & 0x10);
    width = 1 + x.readUIntLE(4, 3);
    height = 1 + x.readUIntLE(7, 3);
  } else if (vp8l) {
    const bits = vp8l.readUInt32LE(1);
    width = 1 + (bits & 0x3fff);
    height = 1 + ((bits >>> 14) & 0x3fff);
    alpha = Boolean((bits >>> 28) & 1);
  } else {
    assert.ok(vp8, "a VP8 frame");
    assert.equal(vp8.readUIntLE(3, 3), 0x2a019d, "key frame start code");
    width = vp8.readUInt16LE(6) & 0x3fff;
    height = vp8.readUInt16LE(8) & 0x3fff;
    alpha = false;
  }
  if (alpha && !lossless) assert.ok(chunks.has("ALPH"), "a lossy frame with alpha has its ALPH chunk");
  return { width, height, lossless, alpha };
}

// type: "html" | "css" | "js" | "woff2" | "wav" | {w, h, lossless?, alpha}
const TABLE = {
  "/index.html": "html",
  "/launcher.css": "css",
  "/drawer.css": "css",
  "/launcher.effect.js": "js",
  "/updates.js": "js",
  "/drawer.effect.js": "js",
  "/landscape.effect.js": "js",
  "/roads.effect.js": "js",
  "/story.effect.js": "js",
  "/sound.effect.js": "js",
  "/assets/dawn.webp": { w: 1774, h: 887, lossless: false, alpha: false },
  "/assets/sunset.webp": { w: 1774, h: 887, lossless: false, alpha: false },
  "/assets/night.webp": { w: 1774, h: 887, lossless: false, alpha: false },
  "/assets/valley.webp": { w: 1254, h: 1254, lossless: false, alpha: false },
  "/assets/wordmark.webp": { w: 1774, h: 887, alpha: true },
  "/assets/lantern.webp": { w: 256, h: 256, alpha: true },
  "/assets/chrome.webp": { w: 1254, h: 1254, alpha: true },
  "/assets/frame.webp": { w: 1000, h: 640, lossless: true, alpha: true },
  "/assets/button.webp": { w: 2172, h: 724, alpha: true },
  "/assets/walnut.webp": { w: 2172, h: 724, lossless: false, alpha: false },
  "/assets/leather.webp": { w: 1254, h: 1254, lossless: false, alpha: false },
  "/assets/starwell.webp": { w: 1024, h: 1024, alpha: true },
  "/assets/hearth-tabs.webp": { w: 720, h: 90, lossless: true },
  "/assets/components.webp": { w: 1254, h: 1254, lossless: false, alpha: false },
  "/assets/marcellus-latin-400-normal.woff2": "woff2",
  "/assets/cinzel-latin-900-normal.woff2": "woff2",
  "/sounds/open.wav": "wav",
  "/sounds/close.wav": "wav",
  "/sounds/select.wav": "wav",
  "/sounds/press.wav": "wav",
  "/sounds/ready.wav": "wav",
};
// The whole page as stored in the launcher: about 5 MB (brotli adds a few bytes to each image).
const BUDGET = 5_200_000;

function pageFiles(dir = h.publicDir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? pageFiles(join(dir, e.name)) : ["/" + relative(h.publicDir, join(dir, e.name)).split(sep).join("/")],
  );
}

test("every page file matches its table entry: key, type, pixel size and alpha; the page keeps its budget", () => {
  assert.deepEqual(pageFiles().sort(), Object.keys(TABLE).sort());
  let total = 0;
  for (const [key, type] of Object.entries(TABLE)) {
    const bytes = readFileSync(join(h.publicDir, key.slice(1)));
    total += bytes.length;
    if (typeof type === "object") {
      const info = webpInfo(bytes);
      assert.equal(`${info.width}x${info.height}`, `${type.w}x${type.h}`, key);
      if ("alpha" in type) assert.equal(info.alpha, type.alpha, `${key} alpha`);
      if ("lossless" in type) assert.equal(info.lossless, type.lossless, `${key} lossless`);
    } else if (type === "woff2") {
      assert.equal(bytes.toString("ascii", 0, 4), "wOF2", key);
    } else if (type === "wav") {
      assert.equal(bytes.toString("ascii", 0, 4), "RIFF", key);
      assert.equal(bytes.toString("ascii", 8, 12), "WAVE", key);
    } else {
      assert.ok(bytes.length > 0, key);
    }
  }
  assert.ok(total <= BUDGET, `the page's files take ${total} bytes`);
});

test("the WebP reader tells the three kinds of file apart", () => {
  // Made by hand: a lossy frame of 3 x 5, a lossless one of 7 x 2 with alpha, and an extended one.
  const riff = (...chunks) => {
    const body = Buffer.concat(chunks.map(([id, data]) => {
      const head = Buffer.alloc(8);
      head.write(id, 0, "ascii");
      head.writeUInt32LE(data.length, 4);
      return Buffer.concat([head, data, Buffer.alloc(data.length & 1)]);
    }));
    const head = Buffer.alloc(12);
    head.write("RIFF", 0, "ascii");
    head.writeUInt32LE(body.length + 4, 4);
    head.write("WEBP", 8, "ascii");
    return Buffer.concat([head, body]);
  };
  const vp8 = Buffer.from([0, 0, 0, 0x9d, 0x01, 0x2a, 3, 0, 5, 0]);
  const vp8l = Buffer.alloc(5);
  vp8l[0] = 0x2f;
  vp8l.writeUInt32LE((7 - 1) | ((2 - 1) << 14) | (1 << 28), 1);
  const vp8x = Buffer.alloc(10);
  vp8x[0] = 0x10;
  vp8x.writeUIntLE(99, 4, 3);
  vp8x.writeUIntLE(49, 7, 3);
  assert.deepEqual(webpInfo(riff(["VP8 ", vp8])), { width: 3, height: 5, lossless: false, alpha: false });
  assert.deepEqual(webpInfo(riff(["VP8L", vp8l])), { width: 7, height: 2, lossless: true, alpha: true });
  assert.deepEqual(webpInfo(riff(["VP8X", vp8x], ["ALPH", Buffer.alloc(3)], ["VP8 ", vp8])), { width: 100, height: 50, lossless: false, alpha: true });
  assert.throws(() => webpInfo(riff(["VP8X", vp8x], ["VP8 ", vp8])), /ALPH/);
});

// Decodes PNG bytes in the browser and returns the mean colour of each cell of an n x n grid over
// the part [from, to] (fractions of the picture) of its width and height.
function blocks(page, png, n, from = 0, to = 1) {
  return page.evaluate(async ([b64, n, from, to]) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
    const size = 64;
    const canvas = new OffscreenCanvas(size, size);
    const ctx = canvas.getContext("2d");
    ctx.imageSmoothingQuality = "high";
    const sx = bitmap.width * from;
    const sy = bitmap.height * from;
    ctx.drawImage(bitmap, sx, sy, bitmap.width * (to - from), bitmap.height * (to - from), 0, 0, size, size);
    const { data } = ctx.getImageData(0, 0, size, size);
    const out = [];
    const step = size / n;
    for (let by = 0; by < n; by++) {
      for (let bx = 0; bx < n; bx++) {
        const sum = [0, 0, 0];
        for (let y = by * step; y < (by + 1) * step; y++) {
          for (let x = bx * step; x < (bx + 1) * step; x++) {
            for (let k = 0; k < 3; k++) sum[k] += data[(y * size + x) * 4 + k];
          }
        }
        out.push(sum.map((s) => s / (step * step)));
      }
    }
    return out;
  }, [png.toString("base64"), n, from, to]);
}

const distance = (a, b) => Math.sqrt(a.reduce((sum, block, i) => sum + block.reduce((s, v, k) => s + (v - b[i][k]) ** 2, 0), 0) / (a.length * 3));

test("the guides drawer shows component cells 3, 13 and 14 as the painter made them", async () => {
  const rows = [h.upToDate("Reruzaded"), h.upToDate("Reruzaded_Guides_Classes"), h.upToDate("Reruzaded_Guides_Reputations"), h.upToDate("Reruzaded_Guides_Zones")];
  const { page, context } = await env.open({ answers: h.readyAnswers({ check: { value: h.checked(rows) } }) });
  await h.expectText(page, "#primary", "Play");
  await page.locator('.group[data-id="1"]').click();
  await page.mouse.move(2, 300);
  await page.evaluate(() => document.getAnimations().forEach((a) => a.finish()));
  assert.deepEqual(await page.locator("#components li span").allTextContents(), ["Classes", "Reputations", "Zones"]);
  // The picture lies inside the icon's brass and dark rims (0.34cqw) and is cut to an octagon;
  // its central 80% is the painting itself.
  const shown = [];
  for (const item of await page.locator("#components li i").all()) {
    const box = await item.boundingBox();
    const rim = box.width * 0.0727;
    const png = await page.screenshot({ clip: { x: box.x + rim, y: box.y + rim, width: box.width - 2 * rim, height: box.height - 2 * rim } });
    shown.push(await blocks(page, png, 4, 0.1, 0.9));
  }
  const cells = [3, 13, 14];
  const references = [];
  for (const cell of cells) {
    const png = readFileSync(join(art, "reference", `components-cell-${String(cell).padStart(2, "0")}.png`));
    references.push(await blocks(page, png, 4, 0.1, 0.9));
  }
  cells.forEach((cell, i) => {
    const own = distance(shown[i], references[i]);
    assert.ok(own < 12, `cell ${cell} as shown differs from its reference by ${own.toFixed(1)}`);
    references.forEach((other, j) => {
      if (j === i) return;
      const apart = distance(shown[i], other);
      assert.ok(apart > own * 2 + 8, `cell ${cell} as shown is as close to cell ${cells[j]} (${apart.toFixed(1)}) as to its own (${own.toFixed(1)})`);
    });
  });
  await context.close();
});

test("the application icon: one SVG, a PNG per size, and the launcher's built-in 32 x 32 pixels made from it", async () => {
  const id = "com.mossbury.lantern";
  const svg = readFileSync(join(icons, "hicolor", "scalable", "apps", `${id}.svg`), "utf8");
  assert.match(svg, /^<svg [^>]*viewBox="0 0 512 512"/);
  const page = await env.browser.newPage();
  for (const size of [16, 24, 32, 48, 64, 128, 256, 512]) {
    const file = join(icons, "hicolor", `${size}x${size}`, "apps", `${id}.png`);
    assert.ok(statSync(file).size > 0, file);
    const png = readFileSync(file);
    assert.equal(png.toString("latin1", 1, 4), "PNG");
    assert.equal(`${png.readUInt32BE(16)}x${png.readUInt32BE(20)}`, `${size}x${size}`, file);
    assert.equal(png[25], 6, `${file} is RGBA`);
  }
  const inc = readFileSync(join(icons, "window-icon-32.inc"), "utf8").replace(/\/\/.*$/gm, "");
  const builtIn = inc.split(",").map((v) => Number(v.trim()));
  assert.equal(builtIn.length, 4096);
  const png = readFileSync(join(icons, "hicolor", "32x32", "apps", `${id}.png`)).toString("base64");
  const decoded = await page.evaluate(async (b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/png" }), { premultiplyAlpha: "none", colorSpaceConversion: "none" });
    const canvas = new OffscreenCanvas(32, 32);
    const ctx = canvas.getContext("2d");
    ctx.drawImage(bitmap, 0, 0);
    return Array.from(ctx.getImageData(0, 0, 32, 32).data);
  }, png);
  // Opaque pixels agree exactly; translucent ones within the rounding of premultiplied canvases.
  let worst = 0;
  for (let i = 0; i < 4096; i += 4) {
    assert.ok(Math.abs(decoded[i + 3] - builtIn[i + 3]) <= 1, `alpha of pixel ${i / 4}`);
    if (builtIn[i + 3] === 255) for (let k = 0; k < 3; k++) worst = Math.max(worst, Math.abs(decoded[i + k] - builtIn[i + k]));
  }
  assert.equal(worst, 0, "opaque pixels of the built-in icon and the 32 px PNG");
  await page.close();
});
