#!/usr/bin/env node
// Makes the page's five sound cues (16-bit mono PCM WAV, written here sample by sample). The
// output is committed, so a build never runs this; run it again after changing a cue:
//   node packages/runtimes/launcher-renderer/art/generate.mjs
// The images are painted by scene.mjs (the scene plates), frame.mjs (the window frame) and kit.mjs
// (everything else).
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const publicDir = join(dirname(fileURLToPath(import.meta.url)), "..", "public");
const sounds = join(publicDir, "sounds");
mkdirSync(sounds, { recursive: true });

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
