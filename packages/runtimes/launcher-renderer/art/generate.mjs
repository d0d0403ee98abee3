#!/usr/bin/env node
// Makes the page's stand-in artwork: the images (through ImageMagick's `convert`, WebP) and the
// five sound cues (16-bit mono PCM WAV, written here sample by sample). The output is committed,
// so a build never runs this; run it again after changing a drawing:
//   node packages/runtimes/launcher-renderer/art/generate.mjs
// The pictures only have to hold the sizes, cells and features that the styles rely on. The scene
// plates (dawn, sunset, night and the valley backdrop) are painted by scene.mjs instead.
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const publicDir = join(dirname(fileURLToPath(import.meta.url)), "..", "public");
const assets = join(publicDir, "assets");
const sounds = join(publicDir, "sounds");
mkdirSync(assets, { recursive: true });
mkdirSync(sounds, { recursive: true });

const serif = "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf";
const lossy = ["-strip", "-quality", "62", "-define", "webp:method=6"];
const lossless = ["-strip", "-define", "webp:lossless=true"];

function convert(args, file) {
  execFileSync("convert", [...args, join(assets, file)], { stdio: "inherit" });
}

// The wordmark: gilded lettering on a transparent ground with a blue jewel in the second word,
// where the needle sits (34.86% across, 65.16% down).
convert(["-size", "1774x887", "xc:none", "-font", serif, "-gravity", "northwest",
  "-fill", "#3b210d", "-pointsize", "150", "-annotate", "+166+176", "Mossbury’s",
  "-fill", "#f0c56e", "-annotate", "+160+170", "Mossbury’s",
  "-fill", "#3b210d", "-pointsize", "220", "-annotate", "+756+436", "antern",
  "-fill", "#f6d27c", "-annotate", "+750+430", "antern",
  "-fill", "#f6d27c", "-draw", "rectangle 340,430 400,700", "-draw", "rectangle 340,650 520,700",
  "-fill", "#a8782c", "-draw", "circle 618,578 730,578",
  "-fill", "#1c4f9c", "-draw", "circle 618,578 710,578",
  "-fill", "#5fa2ee", "-draw", "circle 600,556 640,556",
  ...lossy, "-define", "webp:alpha-quality=80"], "wordmark.webp");

// The round emblem: a hammered gold ring round a blue swirl, with a needle.
convert(["-size", "256x256", "xc:none",
  "-fill", "#b7863c", "-draw", "circle 128,128 128,6",
  "-fill", "#f4d58a", "-draw", "circle 128,128 128,16",
  "-fill", "#123a78", "-draw", "circle 128,128 128,30",
  "-fill", "#3f86d8", "-draw", "circle 118,118 118,60",
  "-fill", "#123a78", "-draw", "circle 132,132 132,80",
  "-fill", "#d8dde6", "-draw", "polygon 128,40 138,128 128,216 118,128",
  "-fill", "#c22a2a", "-draw", "polygon 128,40 138,128 118,128",
  "-fill", "#ffb531", "-draw", "circle 128,128 128,118",
  ...lossy], "lantern.webp");

// Window chrome, 2 x 2 cells of 627: dark button face, red face, folder icon, corner ornament.
convert(["-size", "1254x1254", "xc:none",
  "-fill", "#c99a4e", "-draw", "roundrectangle 100,60 527,520 60,60",
  "-fill", "#1d1f2a", "-draw", "roundrectangle 130,90 497,490 45,45",
  "-fill", "#c99a4e", "-draw", "roundrectangle 727,60 1154,520 60,60",
  "-fill", "#8c1f16", "-draw", "roundrectangle 757,90 1124,490 45,45",
  "-fill", "#6b4a24", "-draw", "roundrectangle 120,760 500,1120 30,30",
  "-fill", "#e2b165", "-draw", "roundrectangle 110,700 300,800 20,20", "-draw", "roundrectangle 100,790 520,1130 30,30",
  "-fill", "#f4d084", "-draw", "polygon 640,640 1180,640 1180,700 700,700 700,1180 640,1180",
  "-fill", "#8a5a22", "-draw", "circle 760,760 800,760",
  ...lossy], "chrome.webp");

// The primary button: a red plate in a bolted gilt frame.
convert(["-size", "2172x724", "xc:none",
  "-fill", "#7a4a1a", "-draw", "roundrectangle 110,140 2062,590 70,70",
  "-fill", "#e6b75e", "-draw", "roundrectangle 130,155 2042,575 60,60",
  "-fill", "#a11d17", "-draw", "roundrectangle 190,200 1982,530 40,40",
  "-fill", "#c7372a", "-draw", "roundrectangle 230,220 1942,380 30,30",
  "-fill", "#ffe39a", "-draw", "circle 170,365 190,365", "-draw", "circle 2002,365 2022,365",
  ...lossy], "button.webp");

// Textures: walnut wood and leather.
convert(["-seed", "7", "-size", "2172x724", "plasma:fractal", "-colorspace", "Gray", "-motion-blur", "0x60+0",
  "-auto-level", "+level-colors", "#24140a,#6a4628", ...lossy], "walnut.webp");
convert(["-seed", "11", "-size", "1254x1254", "plasma:fractal", "-colorspace", "Gray", "-blur", "0x1.5",
  "-auto-level", "+level-colors", "#1a1b1a,#45423b", ...lossy], "leather.webp");

// The starwell atlas, 8 x 8 cells of 128; the page uses column 8, row 6: a gilt ring round a
// dark face.
convert(["-size", "1024x1024", "xc:none",
  "-fill", "#d9a94e", "-draw", "circle 960,704 960,644",
  "-fill", "#7b5220", "-draw", "circle 960,704 960,652",
  "-fill", "#101826", "-draw", "circle 960,704 960,658",
  ...lossless], "starwell.webp");

// Eight 90 x 90 tab symbols in one row: core, questing, dungeons, events, gathering, professions,
// auction, character.
const tabColours = ["#7fb4ff", "#e9d08b", "#c46b5a", "#d98fd0", "#8ed17a", "#e0a055", "#f3d36b", "#9fc6d8"];
const tabLetters = ["C", "Q", "D", "E", "G", "P", "A", "H"];
const tabs = ["-size", "720x90", "xc:none", "-font", serif, "-pointsize", "52", "-gravity", "northwest"];
tabLetters.forEach((letter, i) => {
  tabs.push("-fill", tabColours[i], "-draw", `circle ${i * 90 + 45},45 ${i * 90 + 45},8`,
    "-fill", "#1a1208", "-annotate", `+${i * 90 + 28}+${12}`, letter);
});
convert([...tabs, ...lossless], "hearth-tabs.webp");

// The component pictures, 4 x 4 square cells numbered row by row.
const cellColours = ["#3d5a80", "#98c1d9", "#ee6c4d", "#7a5230", "#293241", "#5c8a5a", "#a44a3f", "#d4a373",
  "#6d597a", "#b56576", "#e56b6f", "#355070", "#eaac8b", "#8f2d56", "#218380", "#73d2de"];
const cells = ["-size", "1254x1254", "xc:#1a1410", "-font", serif, "-pointsize", "120", "-gravity", "northwest"];
cellColours.forEach((c, i) => {
  const x = Math.round((i % 4) * 313.5);
  const y = Math.round(Math.floor(i / 4) * 313.5);
  cells.push("-fill", c, "-draw", `rectangle ${x + 8},${y + 8} ${x + 305},${y + 305}`,
    "-fill", "#fff4dc", "-annotate", `+${x + 90}+${y + 80}`, String(i));
});
convert([...cells, ...lossy], "components.webp");

// Sound cues: decaying bell-like strikes, normalised to each cue's peak level.
const rate = 44100;
function wav(file, samples, peakDb, strikes, swell) {
  const data = new Float64Array(samples);
  for (const { at, freq, level, decay } of strikes) {
    const start = Math.round(at * rate);
    for (let i = start; i < samples; i++) {
      const t = (i - start) / rate;
      const env = Math.exp(-t / decay) * Math.min(1, t / 0.002);
      data[i] += level * env * (Math.sin(2 * Math.PI * freq * t) + 0.4 * Math.sin(2 * Math.PI * freq * 2.76 * t) +
        0.2 * Math.sin(2 * Math.PI * freq * 5.4 * t));
    }
  }
  if (swell) {
    for (let i = 0; i < samples; i++) {
      const t = i / rate;
      const env = Math.min(1, t / swell.rise) * (t > swell.hold ? Math.max(0, 1 - (t - swell.hold) / swell.fade) : 1);
      data[i] += env * (Math.sin(2 * Math.PI * swell.freq * t) + 0.5 * Math.sin(2 * Math.PI * swell.freq * 1.5 * t));
    }
  }
  // Fade the last few milliseconds so no cue ends on a click.
  const tail = Math.round(0.01 * rate);
  for (let i = 0; i < tail; i++) data[samples - 1 - i] *= i / tail;
  let peak = 0;
  for (const v of data) peak = Math.max(peak, Math.abs(v));
  const scale = (Math.pow(10, peakDb / 20) * 32767) / peak;
  const out = Buffer.alloc(44 + samples * 2);
  out.write("RIFF", 0, "ascii");
  out.writeUInt32LE(36 + samples * 2, 4);
  out.write("WAVEfmt ", 8, "ascii");
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(1, 20); // PCM
  out.writeUInt16LE(1, 22); // mono
  out.writeUInt32LE(rate, 24);
  out.writeUInt32LE(rate * 2, 28);
  out.writeUInt16LE(2, 32);
  out.writeUInt16LE(16, 34);
  out.write("data", 36, "ascii");
  out.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++) out.writeInt16LE(Math.round(data[i] * scale), 44 + i * 2);
  writeFileSync(join(sounds, file), out);
}

wav("close.wav", 17861, -13.2, [
  { at: 0, freq: 660, level: 0.5, decay: 0.05 },
  { at: 0.07, freq: 494, level: 1, decay: 0.08 },
]);
wav("open.wav", 20066, -17.3, [], { freq: 880, rise: 0.12, hold: 0.25, fade: 0.18 });
wav("press.wav", 27342, -10.0, [
  { at: 0, freq: 392, level: 0.4, decay: 0.06 },
  { at: 0.12, freq: 523, level: 0.6, decay: 0.07 },
  { at: 0.27, freq: 784, level: 1, decay: 0.09 },
]);
wav("ready.wav", 23373, -9.3, [
  { at: 0, freq: 1047, level: 0.8, decay: 0.05 },
  { at: 0.08, freq: 1319, level: 1, decay: 0.06 },
]);
wav("select.wav", 6836, -11.6, [{ at: 0, freq: 1175, level: 1, decay: 0.03 }]);
