// Paints the page's artwork other than the scene plates on 2D canvases: the sixteen component
// pictures, the eight group symbols, the walnut and leather textures, the wordmark, the primary
// button's plate, the window chrome and the starwell ring. Loaded into a browser page by kit.mjs;
// every function returns a canvas of the asset's pixel size. Nothing here is random but the
// seeded generator, so a second run paints the same pixels.
(() => {
  const TAU = 2 * Math.PI;

  function random(seed) {
    let state = seed >>> 0;
    return () => {
      state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
      return state / 4294967296;
    };
  }

  function canvas(width, height) {
    const c = document.createElement("canvas");
    c.width = width;
    c.height = height;
    return c;
  }

  function linear(ctx, x0, y0, x1, y1, stops) {
    const g = ctx.createLinearGradient(x0, y0, x1, y1);
    stops.forEach((s, i) => (Array.isArray(s) ? g.addColorStop(s[0], s[1]) : g.addColorStop(i / (stops.length - 1), s)));
    return g;
  }

  function radial(ctx, x, y, r, stops, fx = x, fy = y) {
    const g = ctx.createRadialGradient(fx, fy, 0, x, y, r);
    stops.forEach((s, i) => (Array.isArray(s) ? g.addColorStop(s[0], s[1]) : g.addColorStop(i / (stops.length - 1), s)));
    return g;
  }

  function poly(ctx, points, close = true) {
    ctx.beginPath();
    points.forEach(([x, y], i) => (i ? ctx.lineTo(x, y) : ctx.moveTo(x, y)));
    if (close) ctx.closePath();
  }

  function ellipse(ctx, x, y, rx, ry, rotation = 0) {
    ctx.beginPath();
    ctx.ellipse(x, y, rx, ry, rotation, 0, TAU);
  }

  function circle(ctx, x, y, r) {
    ctx.beginPath();
    ctx.arc(x, y, r, 0, TAU);
  }

  function roundRect(ctx, x, y, w, h, r) {
    ctx.beginPath();
    ctx.roundRect(x, y, w, h, r);
  }

  // Fills the current path and strokes it with a dark outline, so shapes keep their edge when the
  // picture is shown small.
  function ink(ctx, fill, outline = "#1a0e06", width = 1.6) {
    ctx.fillStyle = fill;
    ctx.fill();
    if (outline) {
      ctx.strokeStyle = outline;
      ctx.lineWidth = width;
      ctx.lineJoin = "round";
      ctx.stroke();
    }
  }

  function line(ctx, points, colour, width, cap = "round") {
    poly(ctx, points, false);
    ctx.strokeStyle = colour;
    ctx.lineWidth = width;
    ctx.lineCap = cap;
    ctx.lineJoin = "round";
    ctx.stroke();
  }

  // Gold and brass as the page's own gradients use them.
  const gold = (ctx, x0, y0, x1, y1) =>
    linear(ctx, x0, y0, x1, y1, ["#7a4a1c", [0.22, "#ffe08a"], [0.45, "#b9792f"], [0.62, "#7a4a1c"], [0.82, "#f0c061"], [1, "#8a5424"]]);

  // ---------------------------------------------------------------------------------------------
  // Periodic value noise, for textures that may be tiled.

  function noiseField(seed, cellsX, cellsY) {
    const rnd = random(seed);
    const grid = new Float32Array(cellsX * cellsY);
    for (let i = 0; i < grid.length; i++) grid[i] = rnd();
    const fade = (t) => t * t * (3 - 2 * t);
    // u in [0, 1) across the texture; wraps at the edges.
    return (u, v) => {
      const x = (((u % 1) + 1) % 1) * cellsX;
      const y = (((v % 1) + 1) % 1) * cellsY;
      const x0 = Math.floor(x);
      const y0 = Math.floor(y);
      const x1 = (x0 + 1) % cellsX;
      const y1 = (y0 + 1) % cellsY;
      const fx = fade(x - x0);
      const fy = fade(y - y0);
      const a = grid[y0 * cellsX + x0] + (grid[y0 * cellsX + x1] - grid[y0 * cellsX + x0]) * fx;
      const b = grid[y1 * cellsX + x0] + (grid[y1 * cellsX + x1] - grid[y1 * cellsX + x0]) * fx;
      return a + (b - a) * fy;
    };
  }

  function fbm(seed, cellsX, cellsY, octaves) {
    const layers = [];
    for (let o = 0; o < octaves; o++) layers.push(noiseField(seed + o * 97, cellsX << o, cellsY << o));
    return (u, v) => {
      let sum = 0;
      let amp = 1;
      let norm = 0;
      for (const layer of layers) {
        sum += layer(u, v) * amp;
        norm += amp;
        amp *= 0.5;
      }
      return sum / norm;
    };
  }

  const mix = (a, b, t) => a + (b - a) * t;
  const clamp = (v, lo = 0, hi = 1) => Math.min(hi, Math.max(lo, v));
  const hex = (h) => [parseInt(h.slice(1, 3), 16), parseInt(h.slice(3, 5), 16), parseInt(h.slice(5, 7), 16)];

  // Colour ramp through the given stops, t in [0, 1].
  function ramp(stops) {
    const rgb = stops.map(hex);
    return (t) => {
      const x = clamp(t) * (rgb.length - 1);
      const i = Math.min(rgb.length - 2, Math.floor(x));
      const f = x - i;
      return [mix(rgb[i][0], rgb[i + 1][0], f), mix(rgb[i][1], rgb[i + 1][1], f), mix(rgb[i][2], rgb[i + 1][2], f)];
    };
  }

  function pixels(width, height, shade) {
    const c = canvas(width, height);
    const ctx = c.getContext("2d");
    const image = ctx.createImageData(width, height);
    const d = image.data;
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        const [r, g, b] = shade(x / width, y / height, x, y);
        const i = (y * width + x) * 4;
        d[i] = r;
        d[i + 1] = g;
        d[i + 2] = b;
        d[i + 3] = 255;
      }
    }
    ctx.putImageData(image, 0, 0);
    return c;
  }

  // A painter's ground over finished work: fine canvas tooth and broad uneven strokes, which
  // lighten and darken what is there by up to `amount`.
  function grain(c, seed, amount) {
    const ctx = c.getContext("2d");
    const { width, height } = c;
    const image = ctx.getImageData(0, 0, width, height);
    const d = image.data;
    const tooth = noiseField(seed, Math.round(width / 2.5), Math.round(height / 2.5));
    const strokes = fbm(seed + 1, Math.round(width / 60), Math.round(height / 12), 3);
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        const u = x / width;
        const v = y / height;
        const f = 1 + amount * (2 * (tooth(u, v) - 0.5) + 1.2 * (strokes(u, v) - 0.5));
        const i = (y * width + x) * 4;
        d[i] = d[i] * f;
        d[i + 1] = d[i + 1] * f;
        d[i + 2] = d[i + 2] * f;
      }
    }
    ctx.putImageData(image, 0, 0);
    return c;
  }

  // Walnut: dark figured heartwood with long flowing grain, warm brown, seamless both ways.
  function walnut() {
    const W = 2172;
    const H = 724;
    const warp = fbm(7, 5, 3, 4);
    const figure = fbm(19, 4, 6, 4);
    const fibre = fbm(41, 16, 240, 3);
    const streaks = fbm(83, 3, 40, 3);
    const pores = noiseField(73, 700, 420);
    const colour = ramp(["#1e1008", "#37200f", "#553218", "#744727", "#9a6a3e", "#b4844f"]);
    return pixels(W, H, (u, v) => {
      // Grain lines run along the board, swerve round the figure and crowd in its dark streaks.
      const w = warp(u, v);
      const g = v * 34 + w * 6 + figure(u, v) * 2.5;
      const band = 0.5 + 0.5 * Math.sin(g * TAU + Math.sin(g * 2.3) * 1.4);
      const line = Math.pow(band, 6);
      const dark = streaks(u, v);
      const pore = pores(u, v) > 0.9 ? -0.08 : 0;
      const t = 0.46 + 0.5 * (dark - 0.5) * 2 * 0.45 - 0.2 * line + 0.32 * (fibre(u, v) - 0.5) + 0.22 * (figure(u * 2, v) - 0.5) + pore;
      return colour(t);
    });
  }

  // Leather: a brown hide with pebbled grain and darker creases, seamless both ways.
  function leather() {
    const S = 1254;
    const cells = 150;
    const rnd = random(11);
    const jitter = new Float32Array(cells * cells * 2);
    for (let i = 0; i < jitter.length; i++) jitter[i] = rnd();
    const mottle = fbm(23, 5, 5, 4);
    const crease = fbm(57, 9, 9, 3);
    const colour = ramp(["#1f120a", "#3a2214", "#5b361f", "#7b4c2c", "#96633d"]);
    return pixels(S, S, (u, v) => {
      const x = u * cells;
      const y = v * cells;
      const cx = Math.floor(x);
      const cy = Math.floor(y);
      let d1 = 9;
      let d2 = 9;
      for (let j = -1; j <= 1; j++) {
        for (let i = -1; i <= 1; i++) {
          const gx = (cx + i + cells) % cells;
          const gy = (cy + j + cells) % cells;
          const k = (gy * cells + gx) * 2;
          const px = cx + i + 0.15 + 0.7 * jitter[k];
          const py = cy + j + 0.15 + 0.7 * jitter[k + 1];
          const d = (px - x) ** 2 + (py - y) ** 2;
          if (d < d1) {
            d2 = d1;
            d1 = d;
          } else if (d < d2) d2 = d;
        }
      }
      // Soft creases between the pebbles, each pebble a little domed, under broad mottling.
      const edge = clamp((Math.sqrt(d2) - Math.sqrt(d1)) * 6);
      const dome = 1 - clamp(Math.sqrt(d1) * 1.3);
      const t = 0.34 + 0.14 * edge + 0.1 * dome + 0.5 * (mottle(u, v) - 0.5) + 0.2 * (crease(u, v) - 0.5);
      return colour(t);
    });
  }

  window.paintKit = { random, canvas, linear, radial, poly, ellipse, circle, roundRect, ink, line, gold, grain, walnut, leather };
})();
