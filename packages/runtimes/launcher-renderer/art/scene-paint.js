// Paints the scene plates on a 2D canvas in plate pixels (1774 x 887, y downwards): the view from
// a cabin window over a valley with a windmill, fortified peaks with fires and a village, and the
// traveller at the rail. Loaded into a browser page by scene.mjs; `paintScene(kind, figure)`
// returns a canvas. Feature positions are the ones the page's animation draws over: sun, moon,
// windmill hub, fires, smoke, lamps, the dial in the case and the star chart; the roads and the
// traveller's outlines come from the page's own modules, so the pieces lie inside the outlines
// the page cuts them out with.
(() => {
  const W = 1774;
  const H = 887;

  function random(seed) {
    let state = seed >>> 0;
    return () => {
      state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
      return state / 4294967296;
    };
  }

  const SKY_EDGE = [
    [1540, 164], [1440, 185], [1330, 221], [1270, 240], [1231, 251], [1182, 241], [1153, 254],
    [1120, 268], [1090, 274], [1068, 267], [985, 293], [962, 285], [928, 305], [889, 320],
    [846, 315], [762, 328], [703, 310], [645, 318],
  ];
  const PALETTE = {
    dawn: {
      sky: ["#5f78ad", "#a7a3c4", "#f3c08f", "#ffd9a0"],
      far: ["#7d7fa6", "#8f8aa8"], mid: ["#55657a", "#3d4b52"], near: ["#3e4d3c", "#27301f"],
      crag: ["#4e4a5e", "#2c2936"], road: "#d9bf93", roof: "#7c3f2e", wall: "#cdb08a",
      wood: ["#5a3520", "#2e190d"], interior: ["#2a1a12", "#120a07"], light: "#fff1c8",
      cloak: "#3b4a5e", cloakLit: "#6c7d8f", hair: "#5b3a24", skin: "#e0b08c", rim: "#ffd9a0",
    },
    sunset: {
      sky: ["#2e2750", "#7b3f62", "#e0683e", "#ffb35c"],
      far: ["#7a4a66", "#8a4e5e"], mid: ["#4a3040", "#35222e"], near: ["#2f2328", "#1d1518"],
      crag: ["#3e2838", "#22161f"], road: "#e7a46a", roof: "#5b2420", wall: "#b97c5a",
      wood: ["#4a2716", "#22110a"], interior: ["#24130d", "#0e0705"], light: "#ffe6a8",
      cloak: "#3a2536", cloakLit: "#8a4a46", hair: "#4a2a1c", skin: "#d88e68", rim: "#ffae5c",
    },
    night: {
      sky: ["#03050d", "#0a1230", "#1a2756", "#27366a"],
      far: ["#1b2446", "#161d38"], mid: ["#121a30", "#0e1424"], near: ["#0b101b", "#070a12"],
      crag: ["#141a30", "#0a0d18"], road: "#5d6a98", roof: "#1d1822", wall: "#3a3448",
      wood: ["#2a1810", "#120a06"], interior: ["#140c09", "#070404"], light: "#dfe6ff",
      cloak: "#221c30", cloakLit: "#5a3a3a", hair: "#2a1d18", skin: "#a87a62", rim: "#ff9a4a",
    },
  };

  function path(ctx, points, close = true) {
    ctx.beginPath();
    points.forEach(([x, y], i) => (i ? ctx.lineTo(x, y) : ctx.moveTo(x, y)));
    if (close) ctx.closePath();
  }

  function vertical(ctx, y0, y1, stops) {
    const g = ctx.createLinearGradient(0, y0, 0, y1);
    stops.forEach((c, i) => g.addColorStop(i / (stops.length - 1), c));
    return g;
  }

  function radial(ctx, x, y, r, inner, outer) {
    const g = ctx.createRadialGradient(x, y, 0, x, y, r);
    g.addColorStop(0, inner);
    g.addColorStop(1, outer);
    return g;
  }

  // A jagged line between two points, for ridges painted by hand.
  function jag(rnd, from, to, steps, amount) {
    const points = [];
    for (let i = 0; i <= steps; i++) {
      const f = i / steps;
      const edge = i === 0 || i === steps ? 0 : (rnd() - 0.5) * amount;
      points.push([from[0] + (to[0] - from[0]) * f, from[1] + (to[1] - from[1]) * f + edge]);
    }
    return points;
  }

  function sky(ctx, kind, p) {
    ctx.fillStyle = vertical(ctx, 0, 340, p.sky);
    ctx.fillRect(0, 0, W, H);
    if (kind === "night") {
      const rnd = random(404);
      for (let i = 0; i < 260; i++) {
        ctx.fillStyle = `rgba(220, 228, 255, ${0.2 + 0.6 * rnd()})`;
        const r = 0.4 + rnd() * 1.1;
        ctx.beginPath();
        ctx.arc(640 + rnd() * 920, rnd() * 320, r, 0, 2 * Math.PI);
        ctx.fill();
      }
      ctx.fillStyle = radial(ctx, 827, 183, 90, "#b8c4ff55", "#b8c4ff00");
      ctx.fillRect(700, 60, 260, 260);
      ctx.fillStyle = "#eef0ff";
      ctx.beginPath();
      ctx.arc(827, 183, 21, 0, 2 * Math.PI);
      ctx.fill();
      ctx.fillStyle = "#c9cde8";
      for (const [x, y, r] of [[820, 178, 5], [834, 190, 4], [830, 174, 2.5]]) {
        ctx.beginPath();
        ctx.arc(x, y, r, 0, 2 * Math.PI);
        ctx.fill();
      }
    } else {
      const [x, y] = kind === "dawn" ? [814, 322] : [824, 307];
      ctx.fillStyle = radial(ctx, x, y, 320, kind === "dawn" ? "#fff0c0aa" : "#ffc06ab0", "#ff8a3a00");
      ctx.fillRect(x - 320, y - 320, 640, 640);
      ctx.fillStyle = kind === "dawn" ? "#fff6d8" : "#ffe0a0";
      ctx.beginPath();
      ctx.arc(x, y, 30, 0, 2 * Math.PI);
      ctx.fill();
    }
    // Long thin banks of cloud painted into the sky.
    const rnd = random(kind === "night" ? 17 : 23);
    for (let i = 0; i < 26; i++) {
      const x = 640 + rnd() * 900;
      const y = 40 + rnd() * 220;
      const w = 80 + rnd() * 220;
      ctx.fillStyle = kind === "night" ? `rgba(70, 80, 130, ${0.08 + 0.1 * rnd()})` : kind === "dawn"
        ? `rgba(255, 226, 214, ${0.12 + 0.2 * rnd()})` : `rgba(255, 150, 110, ${0.12 + 0.2 * rnd()})`;
      ctx.beginPath();
      ctx.ellipse(x, y, w, 4 + rnd() * 8, -0.04, 0, 2 * Math.PI);
      ctx.fill();
    }
  }

  function land(ctx, kind, p) {
    const rnd = random(7);
    // The far ridge, its top the line where the sky ends.
    const ridge = [];
    for (let i = 0; i < SKY_EDGE.length - 1; i++) ridge.push(...jag(rnd, SKY_EDGE[i], SKY_EDGE[i + 1], 4, 5).slice(i ? 1 : 0));
    path(ctx, [[1774, 150], [1560, 164], ...ridge, [600, 330], [600, 520], [1774, 520]]);
    ctx.fillStyle = vertical(ctx, 160, 420, p.far);
    ctx.fill();
    // Snow or light on the far peaks.
    ctx.strokeStyle = kind === "night" ? "#3a4878" : kind === "dawn" ? "#f4e2d0" : "#ffb48a";
    ctx.globalAlpha = 0.5;
    ctx.lineWidth = 2;
    path(ctx, ridge.map(([x, y]) => [x, y + 2]), false);
    ctx.stroke();
    ctx.globalAlpha = 1;
    // Middle hills rolling down to the valley floor.
    const hills = [[600, 360], [700, 352], [800, 366], [900, 372], [1000, 352], [1080, 330], [1180, 360], [1300, 332], [1420, 300], [1560, 290], [1774, 300]];
    path(ctx, [...hills, [1774, 700], [600, 700]]);
    ctx.fillStyle = vertical(ctx, 300, 520, p.mid);
    ctx.fill();
    // Valley floor, with fields.
    const floor = [[600, 440], [760, 432], [880, 452], [1000, 430], [1100, 404], [1180, 412], [1300, 392], [1460, 360], [1600, 352], [1774, 380]];
    path(ctx, [...floor, [1774, 700], [600, 700]]);
    ctx.fillStyle = vertical(ctx, 380, 620, p.near);
    ctx.fill();
    for (let i = 0; i < 70; i++) {
      const x = 660 + rnd() * 880;
      const y = 440 + rnd() * 150;
      ctx.fillStyle = kind === "night" ? `rgba(40, 50, 80, ${0.2 * rnd()})` : `rgba(${kind === "dawn" ? "140, 160, 90" : "200, 110, 70"}, ${0.18 * rnd()})`;
      ctx.beginPath();
      ctx.ellipse(x, y, 20 + rnd() * 50, 3 + rnd() * 6, -0.05, 0, 2 * Math.PI);
      ctx.fill();
    }
    // Trees along the floor.
    for (let i = 0; i < 90; i++) {
      const x = 640 + rnd() * 900;
      const y = 455 + rnd() * 130;
      ctx.fillStyle = kind === "night" ? "#060910" : kind === "dawn" ? "#26331f" : "#1a1014";
      ctx.beginPath();
      ctx.moveTo(x, y - 12 - rnd() * 10);
      ctx.lineTo(x + 5, y);
      ctx.lineTo(x - 5, y);
      ctx.fill();
    }
  }

  function crag(ctx, p) {
    // The near mountain on the right, with its switchback road and the high fortress.
    path(ctx, [[1490, 0], [1774, 0], [1774, 520], [1660, 470], [1600, 360], [1560, 330], [1500, 300], [1470, 296], [1500, 250], [1540, 164], [1520, 90]]);
    ctx.fillStyle = vertical(ctx, 0, 500, p.crag);
    ctx.fill();
    const rnd = random(31);
    ctx.strokeStyle = "rgba(0, 0, 0, 0.25)";
    ctx.lineWidth = 1.5;
    for (let i = 0; i < 40; i++) {
      const x = 1540 + rnd() * 230;
      const y = rnd() * 440;
      ctx.beginPath();
      ctx.moveTo(x, y);
      ctx.lineTo(x - 20 - rnd() * 30, y + 30 + rnd() * 50);
      ctx.stroke();
    }
  }

  function tower(ctx, p, x, top, width, height, kind) {
    ctx.fillStyle = p.wall;
    ctx.fillRect(x - width / 2, top, width, height);
    ctx.fillStyle = p.roof;
    ctx.beginPath();
    ctx.moveTo(x - width / 2 - 3, top);
    ctx.lineTo(x, top - width * 0.9);
    ctx.lineTo(x + width / 2 + 3, top);
    ctx.fill();
    // Battlements and a window.
    ctx.fillStyle = kind === "night" ? "#ffb45a" : "#2a1a18";
    ctx.fillRect(x - 1.5, top + height * 0.35, 3, 5);
  }

  function buildings(ctx, kind, p) {
    // The high fortress on the crag; its fire burns at (1525, 277).
    tower(ctx, p, 1505, 262, 16, 40, kind);
    tower(ctx, p, 1548, 250, 18, 55, kind);
    ctx.fillStyle = p.wall;
    ctx.fillRect(1505, 282, 45, 22);
    // The watchtower on the ridge (fire at 1125, 316) and the smoking keep beside it.
    tower(ctx, p, 1125, 322, 10, 26, kind);
    tower(ctx, p, 1095, 272, 12, 30, kind);
    // The fortress at the valley road's end (its beacon at 1156, 397).
    ctx.fillStyle = p.wall;
    ctx.fillRect(1140, 400, 44, 22);
    tower(ctx, p, 1142, 382, 12, 40, kind);
    tower(ctx, p, 1182, 386, 12, 36, kind);
    // The village round its lamps.
    const rnd = random(55);
    for (const [x, y] of [[881, 493], [988, 547], [1106, 543], [1020, 507], [905, 506], [955, 512], [1060, 531], [1135, 528], [1045, 552]]) {
      const w = 16 + rnd() * 10;
      ctx.fillStyle = p.wall;
      ctx.fillRect(x - w / 2, y - 6, w, 12);
      ctx.fillStyle = p.roof;
      ctx.beginPath();
      ctx.moveTo(x - w / 2 - 3, y - 6);
      ctx.lineTo(x, y - 16 - rnd() * 4);
      ctx.lineTo(x + w / 2 + 3, y - 6);
      ctx.fill();
      ctx.fillStyle = kind === "night" ? "#ffb040" : "#3a2418";
      ctx.fillRect(x - 2, y - 2, 4, 4);
    }
    // The windmill's tower under its hub (961, 478); the sails turn on the canvas above.
    ctx.fillStyle = kind === "night" ? "#2c2838" : "#cfae86";
    ctx.beginPath();
    ctx.moveTo(955, 476);
    ctx.lineTo(967, 476);
    ctx.lineTo(974, 528);
    ctx.lineTo(948, 528);
    ctx.fill();
    ctx.fillStyle = p.roof;
    ctx.beginPath();
    ctx.moveTo(951, 478);
    ctx.lineTo(961, 466);
    ctx.lineTo(971, 478);
    ctx.fill();
  }

  // The roads the comets travel, as wide as their nearest lane is near.
  function roads(ctx, p, lanes) {
    const widest = new Map();
    for (const { path: d, depth } of lanes) widest.set(d, Math.max(widest.get(d) ?? 0, 8.5 * depth));
    ctx.lineCap = "round";
    ctx.lineJoin = "round";
    ctx.strokeStyle = p.road;
    ctx.globalAlpha = 0.55;
    for (const [d, width] of widest) {
      ctx.lineWidth = width;
      ctx.stroke(new Path2D(d));
    }
    ctx.globalAlpha = 1;
  }

  function cabin(ctx, p) {
    // The wall around the window, the arch that frames the view and the beam above.
    ctx.save();
    ctx.beginPath();
    ctx.rect(0, 0, W, H);
    ctx.moveTo(645, 318);
    ctx.quadraticCurveTo(672, 176, 767, 134);
    ctx.quadraticCurveTo(927, 55, 1263, 27);
    ctx.lineTo(1490, 7);
    ctx.lineTo(1490, 0);
    ctx.lineTo(1774, 0);
    ctx.lineTo(1774, 700);
    ctx.lineTo(645, 700);
    ctx.closePath();
    ctx.fillStyle = vertical(ctx, 0, H, p.interior);
    ctx.fill("evenodd");
    ctx.restore();
    // Planks of the wall.
    const rnd = random(3);
    ctx.strokeStyle = "rgba(0, 0, 0, 0.35)";
    ctx.lineWidth = 2;
    for (let x = 20; x < 640; x += 48 + rnd() * 20) {
      ctx.beginPath();
      ctx.moveTo(x, 0);
      ctx.lineTo(x + 4, H);
      ctx.stroke();
    }
    // The frame's moulding along the arch.
    ctx.strokeStyle = p.wood[0];
    ctx.lineWidth = 16;
    ctx.beginPath();
    ctx.moveTo(640, 700);
    ctx.lineTo(645, 318);
    ctx.quadraticCurveTo(672, 176, 767, 134);
    ctx.quadraticCurveTo(927, 55, 1263, 27);
    ctx.lineTo(1495, 2);
    ctx.stroke();
    ctx.strokeStyle = "rgba(255, 220, 160, 0.25)";
    ctx.lineWidth = 2;
    ctx.stroke();
  }

  function rail(ctx, kind, p) {
    // The sill the traveller leans on, with the open case and the star chart on it.
    ctx.fillStyle = vertical(ctx, 630, H, p.wood);
    ctx.beginPath();
    ctx.moveTo(560, 650);
    ctx.quadraticCurveTo(1100, 628, W, 640);
    ctx.lineTo(W, H);
    ctx.lineTo(560, H);
    ctx.fill();
    ctx.strokeStyle = "rgba(255, 210, 150, 0.35)";
    ctx.lineWidth = 3;
    ctx.beginPath();
    ctx.moveTo(560, 651);
    ctx.quadraticCurveTo(1100, 629, W, 641);
    ctx.stroke();
    const rnd = random(9);
    ctx.strokeStyle = "rgba(0, 0, 0, 0.3)";
    ctx.lineWidth = 1;
    for (let i = 0; i < 30; i++) {
      const y = 660 + rnd() * 220;
      ctx.beginPath();
      ctx.moveTo(560 + rnd() * 200, y);
      ctx.quadraticCurveTo(1100, y - 10 + rnd() * 20, 1400 + rnd() * 370, y + rnd() * 10);
      ctx.stroke();
    }
    // The open case with the dial (its glint at 814, 707).
    ctx.fillStyle = "#3b1d12";
    ctx.fillRect(752, 662, 124, 86);
    ctx.fillStyle = "#6b2c22";
    ctx.fillRect(760, 670, 108, 70);
    ctx.fillStyle = "#2a140c";
    ctx.beginPath();
    ctx.moveTo(752, 662);
    ctx.lineTo(770, 612);
    ctx.lineTo(894, 612);
    ctx.lineTo(876, 662);
    ctx.fill();
    ctx.fillStyle = "#d4a24c";
    ctx.beginPath();
    ctx.arc(814, 707, 30, 0, 2 * Math.PI);
    ctx.fill();
    ctx.fillStyle = radial(ctx, 806, 700, 28, "#4f9fe8", "#123a78");
    ctx.beginPath();
    ctx.arc(814, 707, 24, 0, 2 * Math.PI);
    ctx.fill();
    ctx.fillStyle = "#e8e2d0";
    path(ctx, [[814, 687], [818, 707], [814, 725], [810, 707]]);
    ctx.fill();
    // The star chart (its glint at 1051, 799).
    ctx.save();
    ctx.translate(1051, 795);
    ctx.rotate(-0.06);
    ctx.fillStyle = kind === "night" ? "#6a6078" : "#e8d2a4";
    ctx.fillRect(-120, -52, 240, 104);
    ctx.strokeStyle = kind === "night" ? "#9aa6d8" : "#5a3a22";
    ctx.lineWidth = 1.2;
    const stars = [[-90, -20], [-50, -34], [-10, -8], [0, 4], [40, -24], [80, 10], [60, 34], [-60, 28]];
    path(ctx, stars, false);
    ctx.stroke();
    ctx.fillStyle = ctx.strokeStyle;
    for (const [x, y] of stars) {
      ctx.beginPath();
      ctx.arc(x, y, 2.5, 0, 2 * Math.PI);
      ctx.fill();
    }
    ctx.beginPath();
    ctx.arc(0, 4, 30, 0, 2 * Math.PI);
    ctx.stroke();
    ctx.restore();
  }

  function fill(ctx, d, style) {
    ctx.fillStyle = style;
    ctx.fill(new Path2D(d));
  }

  // Shades a piece from its lit edge: fills it, then darkens it away from the light.
  function piece(ctx, d, base, light, lx, ly, r) {
    const shape = new Path2D(d);
    ctx.save();
    ctx.clip(shape);
    ctx.fillStyle = base;
    ctx.fill(shape);
    ctx.fillStyle = radial(ctx, lx, ly, r, light, `${light.slice(0, 7)}00`);
    ctx.fillRect(0, 0, W, H);
    ctx.restore();
  }

  function dial(ctx, x, y) {
    ctx.fillStyle = "#b7863c";
    ctx.beginPath();
    ctx.arc(x, y, 22, 0, 2 * Math.PI);
    ctx.fill();
    ctx.fillStyle = "#f4d58a";
    ctx.beginPath();
    ctx.arc(x, y, 19, 0, 2 * Math.PI);
    ctx.fill();
    ctx.fillStyle = radial(ctx, x - 5, y - 5, 20, "#4f9fe8", "#0f2f66");
    ctx.beginPath();
    ctx.arc(x, y, 16, 0, 2 * Math.PI);
    ctx.fill();
  }

  function traveller(ctx, kind, p, outline) {
    if (kind === "night") {
      // Lit from the open book and the dial.
      piece(ctx, outline.nightBody, p.cloak, `${p.cloakLit}cc`, 1300, 520, 260);
      piece(ctx, outline.hand, p.cloak, `${p.cloakLit}aa`, 1260, 330, 140);
      piece(ctx, outline.nightHead, p.hair, "#7a4a30aa", 1340, 400, 150);
      // The face in profile, turned to the book.
      ctx.save();
      ctx.clip(new Path2D(outline.nightHead));
      fill(ctx, "M1338 356 Q1330 380 1336 410 L1352 428 L1376 420 Q1362 380 1366 350 Z", p.skin);
      ctx.restore();
      // Hand and fingers round the raised dial.
      ctx.save();
      ctx.clip(new Path2D(outline.hand));
      fill(ctx, "M1236 290 Q1228 300 1236 312 L1262 318 Q1276 300 1258 290 Z", p.skin);
      dial(ctx, 1267, 327);
      ctx.restore();
      // The open book in the other arm; its pages catch the light.
      ctx.save();
      ctx.clip(new Path2D(outline.book));
      fill(ctx, outline.book, "#5a231a");
      fill(ctx, "M1204 470 Q1236 452 1262 468 L1300 560 Q1270 548 1240 540 Z", "#f2dcae");
      fill(ctx, "M1262 468 Q1290 452 1322 462 L1352 520 L1360 560 Q1330 552 1300 560 Z", "#e9cf9c");
      ctx.strokeStyle = "#8a6a44";
      ctx.lineWidth = 1;
      for (let i = 0; i < 7; i++) {
        ctx.beginPath();
        ctx.moveTo(1218 + i * 6, 480 + i * 9);
        ctx.lineTo(1250 + i * 5, 474 + i * 10);
        ctx.moveTo(1272 + i * 5, 474 + i * 10);
        ctx.lineTo(1310 + i * 4, 472 + i * 10);
        ctx.stroke();
      }
      ctx.restore();
      piece(ctx, outline.arm, p.cloak, `${p.cloakLit}dd`, 1330, 560, 120);
    } else {
      piece(ctx, outline.dayBody, p.cloak, `${p.cloakLit}cc`, 1330, 480, 260);
      piece(ctx, outline.dayHead, p.hair, `${p.rim}66`, 1290, 330, 140);
      ctx.save();
      ctx.clip(new Path2D(outline.dayHead));
      fill(ctx, "M1292 350 Q1282 380 1292 408 L1310 440 L1336 430 Q1318 392 1322 356 Z", p.skin);
      ctx.restore();
      piece(ctx, outline.dayArm, p.cloak, `${p.cloakLit}dd`, 1260, 500, 140);
      ctx.save();
      ctx.clip(new Path2D(outline.dayArm));
      fill(ctx, "M1206 446 Q1204 428 1222 428 L1240 440 L1236 462 L1212 462 Z", p.skin);
      if (kind === "dawn") {
        // At dawn the traveller reads a map; the dial rests in its case.
        ctx.save();
        ctx.translate(1250, 470);
        ctx.rotate(-0.25);
        ctx.fillStyle = "#ecd6a6";
        ctx.fillRect(-40, -26, 80, 52);
        ctx.strokeStyle = "#7a4a26";
        ctx.lineWidth = 1.2;
        ctx.beginPath();
        ctx.moveTo(-30, 10);
        ctx.bezierCurveTo(-10, -20, 10, 20, 30, -12);
        ctx.stroke();
        ctx.restore();
      } else {
        dial(ctx, 1249, 466);
      }
      ctx.restore();
    }
  }

  // A fine grain over everything, so the flat fills read as paint.
  function grain(ctx, seed) {
    const image = ctx.getImageData(0, 0, W, H);
    const rnd = random(seed);
    const d = image.data;
    for (let i = 0; i < d.length; i += 4) {
      const n = (rnd() - 0.5) * 10;
      d[i] += n;
      d[i + 1] += n;
      d[i + 2] += n;
    }
    ctx.putImageData(image, 0, 0);
  }

  /** `shapes` holds the page's own lanes (`roads`) and the traveller's `outlines`. */
  window.paintScene = (kind, figure, shapes) => {
    const canvas = document.createElement("canvas");
    canvas.width = W;
    canvas.height = H;
    const ctx = canvas.getContext("2d");
    const p = PALETTE[kind];
    sky(ctx, kind, p);
    land(ctx, kind, p);
    crag(ctx, p);
    roads(ctx, p, shapes.roads);
    buildings(ctx, kind, p);
    cabin(ctx, p);
    rail(ctx, kind, p);
    if (figure) traveller(ctx, kind, p, shapes.outlines);
    // The cabin is dim; the evening light falls in through the window.
    ctx.fillStyle = radial(ctx, 1100, 300, 900, "#00000000", kind === "night" ? "#00000070" : "#00000040");
    ctx.fillRect(0, 0, W, H);
    grain(ctx, kind.length * 97);
    return canvas;
  };
})();
