// The page's gilt furniture: the eight group symbols, the wordmark, the primary button's plate,
// the window chrome (button faces, folder icon, corner ornament), the starwell ring and the
// emblem that is also the application icon. Each is drawn for the crop the style sheets show.
(() => {
  const { canvas, linear, radial, poly, ellipse, circle, roundRect, ink, line, gold, random, leather } = window.paintKit;
  const TAU = 2 * Math.PI;
  const OUT = "#170c05";

  // A chamfered rectangle (an octagon with corners cut by c), the shape of the page's faces.
  function chamfer(ctx, x0, y0, x1, y1, cx, cy = cx) {
    poly(ctx, [[x0 + cx, y0], [x1 - cx, y0], [x1, y0 + cy], [x1, y1 - cy], [x1 - cx, y1], [x0 + cx, y1], [x0, y1 - cy], [x0, y0 + cy]]);
  }

  function bolt(ctx, x, y, r) {
    circle(ctx, x, y + r * 0.25, r * 1.15);
    ctx.fillStyle = "#0008";
    ctx.fill();
    circle(ctx, x, y, r);
    ink(ctx, radial(ctx, x, y, r, ["#fff3c4", [0.45, "#e0a548"], [1, "#6a3a12"]], x - r * 0.35, y - r * 0.4), OUT, r * 0.18);
  }

  // ---------------------------------------------------------------------------------------------
  // Group symbols: an enamel disc each, with a light drawn symbol, 90 x 90 pixels per cell.

  const ENAMEL = ["#1d4a8a", "#2d5a2a", "#46365e", "#6a2458", "#1e5a4e", "#6a3216", "#6a4a12", "#2a4262"];
  const IVORY = (ctx) => linear(ctx, 0, 18, 0, 84, ["#fff8de", "#f6d892", "#d19a48"]);

  const SYMBOLS = [
    // core: the lantern, lit.
    (ctx) => {
      ctx.fillStyle = radial(ctx, 50, 56, 30, ["#ffd27a99", [1, "#ffd27a00"]]);
      ctx.fillRect(0, 0, 100, 100);
      line(ctx, [[50, 12], [50, 20]], OUT, 5);
      circle(ctx, 50, 12, 5);
      ctx.strokeStyle = OUT;
      ctx.lineWidth = 4.4;
      ctx.stroke();
      ctx.strokeStyle = "#f6d892";
      ctx.lineWidth = 2.2;
      ctx.stroke();
      poly(ctx, [[34, 32], [66, 32], [58, 20], [42, 20]]);
      ink(ctx, IVORY(ctx), OUT, 2.4);
      roundRect(ctx, 35, 32, 30, 38, 3);
      ink(ctx, radial(ctx, 50, 52, 20, ["#fffbe0", [0.4, "#ffd45a"], [1, "#e0701e"]]), OUT, 2.6);
      ellipse(ctx, 50, 52, 4, 8);
      ctx.fillStyle = "#fff";
      ctx.fill();
      for (const x of [35, 65]) line(ctx, [[x, 32], [x, 70]], OUT, 4.4);
      for (const x of [35, 65]) line(ctx, [[x, 33], [x, 69]], "#f0c870", 2);
      poly(ctx, [[31, 70], [69, 70], [64, 82], [36, 82]]);
      ink(ctx, IVORY(ctx), OUT, 2.4);
    },
    // questing: an unrolled scroll.
    (ctx) => {
      ctx.save();
      ctx.translate(50, 50);
      ctx.rotate(-0.2);
      roundRect(ctx, -24, -22, 48, 44, 2);
      ink(ctx, linear(ctx, 0, -22, 0, 22, ["#fff6da", "#e9cf98"]), OUT, 2.6);
      for (let i = 0; i < 4; i++) line(ctx, [[-16, -11 + i * 8], [i === 3 ? 2 : 16, -11 + i * 8]], "#8a6234", 2.4);
      for (const x of [-27, 27]) {
        roundRect(ctx, x - 6, -29, 12, 58, 5);
        ink(ctx, linear(ctx, x - 6, 0, x + 6, 0, ["#d2ae72", "#fff3d0", "#b48a52"]), OUT, 2.6);
      }
      ctx.restore();
    },
    // dungeons: an arched gate with its portcullis half raised.
    (ctx) => {
      ctx.beginPath();
      ctx.moveTo(18, 86);
      ctx.lineTo(18, 44);
      ctx.arc(50, 44, 32, Math.PI, 0);
      ctx.lineTo(82, 86);
      ctx.closePath();
      ink(ctx, linear(ctx, 0, 12, 0, 86, ["#e8e2d4", "#a89e90"]), OUT, 2.6);
      for (const [x0, y0, x1, y1] of [[18, 58, 30, 58], [70, 58, 82, 58], [18, 72, 30, 72], [70, 72, 82, 72], [24, 44, 24, 58], [76, 44, 76, 58]]) {
        line(ctx, [[x0, y0], [x1, y1]], "#6a6258", 1.8);
      }
      ctx.beginPath();
      ctx.moveTo(30, 86);
      ctx.lineTo(30, 46);
      ctx.arc(50, 46, 20, Math.PI, 0);
      ctx.lineTo(70, 86);
      ctx.closePath();
      ink(ctx, "#0a0810", OUT, 2.4);
      ctx.save();
      ctx.clip();
      for (let x = 34; x <= 66; x += 8) line(ctx, [[x, 20], [x, 62]], "#f0c870", 2.6, "butt");
      for (const y of [38, 52]) line(ctx, [[28, y], [72, y]], "#f0c870", 2.4, "butt");
      for (let x = 34; x <= 66; x += 8) {
        poly(ctx, [[x - 2, 62], [x + 2, 62], [x, 67]]);
        ctx.fillStyle = "#f0c870";
        ctx.fill();
      }
      ctx.restore();
    },
    // events: a firework bursting into an eight-pointed star.
    (ctx) => {
      ctx.fillStyle = radial(ctx, 50, 46, 34, ["#ffe8a8aa", [1, "#ffe8a800"]]);
      ctx.fillRect(0, 0, 100, 100);
      for (let i = 0; i < 12; i++) {
        const a = (i / 12) * TAU + 0.13;
        line(ctx, [[50 + Math.cos(a) * 24, 46 + Math.sin(a) * 24], [50 + Math.cos(a) * 36, 46 + Math.sin(a) * 36]], i % 2 ? "#ffb3e6" : "#fff0b0", 3);
        circle(ctx, 50 + Math.cos(a) * 40, 46 + Math.sin(a) * 40, 2.4);
        ctx.fillStyle = i % 2 ? "#ffb3e6" : "#fff0b0";
        ctx.fill();
      }
      const star = [];
      for (let i = 0; i < 16; i++) {
        const a = (i / 16) * TAU - Math.PI / 2;
        const r = i % 2 ? 9 : 22;
        star.push([50 + Math.cos(a) * r, 46 + Math.sin(a) * r]);
      }
      poly(ctx, star);
      ink(ctx, IVORY(ctx), OUT, 2.4);
      circle(ctx, 50, 46, 5);
      ctx.fillStyle = "#fffbe8";
      ctx.fill();
      line(ctx, [[50, 72], [46, 88]], "#f0c870", 2.6);
    },
    // gathering: a sprig of three leaves.
    (ctx) => {
      line(ctx, [[30, 86], [50, 56], [52, 30]], OUT, 6);
      line(ctx, [[30, 86], [50, 56], [52, 30]], "#d8e8a0", 2.6);
      const leaf = (x, y, a, len) => {
        ctx.save();
        ctx.translate(x, y);
        ctx.rotate(a);
        ctx.beginPath();
        ctx.moveTo(0, 0);
        ctx.bezierCurveTo(len * 0.3, -len * 0.36, len * 0.8, -len * 0.3, len, 0);
        ctx.bezierCurveTo(len * 0.8, len * 0.3, len * 0.3, len * 0.36, 0, 0);
        ink(ctx, linear(ctx, 0, -len * 0.3, 0, len * 0.3, ["#d8f79a", "#7fc24a", "#3f7a2a"]), OUT, 2.4);
        line(ctx, [[2, 0], [len * 0.85, 0]], "#2f5a1e", 1.6);
        ctx.restore();
      };
      leaf(51, 32, -1.45, 30);
      leaf(49, 56, -0.55, 32);
      leaf(47, 58, -2.55, 30);
    },
    // professions: hammer over an anvil.
    (ctx) => {
      ctx.beginPath();
      ctx.moveTo(14, 50);
      ctx.lineTo(80, 50);
      ctx.quadraticCurveTo(88, 52, 90, 58);
      ctx.lineTo(66, 60);
      ctx.lineTo(62, 70);
      ctx.lineTo(70, 82);
      ctx.lineTo(30, 82);
      ctx.lineTo(38, 70);
      ctx.lineTo(34, 60);
      ctx.quadraticCurveTo(18, 58, 14, 50);
      ctx.closePath();
      ink(ctx, linear(ctx, 0, 50, 0, 82, ["#e6ecf4", "#9aa4b4", "#5a6272"]), OUT, 2.6);
      ctx.save();
      ctx.translate(54, 34);
      ctx.rotate(-0.7);
      roundRect(ctx, -3.5, -4, 7, 36, 2);
      ink(ctx, "#c8894e", OUT, 2.2);
      roundRect(ctx, -15, -12, 30, 12, 2);
      ink(ctx, IVORY(ctx), OUT, 2.4);
      ctx.restore();
      for (const [x, y] of [[26, 40], [22, 32], [32, 30]]) {
        circle(ctx, x, y, 2.2);
        ctx.fillStyle = "#ffd36a";
        ctx.fill();
      }
    },
    // auction: a balance with two pans.
    (ctx) => {
      line(ctx, [[50, 22], [50, 80]], OUT, 7);
      line(ctx, [[50, 22], [50, 80]], "#f6d892", 3.4);
      line(ctx, [[20, 30], [80, 30]], OUT, 7);
      line(ctx, [[20, 30], [80, 30]], "#f6d892", 3.4);
      poly(ctx, [[34, 84], [66, 84], [60, 76], [40, 76]]);
      ink(ctx, IVORY(ctx), OUT, 2.4);
      circle(ctx, 50, 20, 5);
      ink(ctx, IVORY(ctx), OUT, 2.2);
      for (const x of [22, 78]) {
        line(ctx, [[x, 30], [x - 12, 58]], "#f6d892", 1.8);
        line(ctx, [[x, 30], [x + 12, 58]], "#f6d892", 1.8);
        ctx.beginPath();
        ctx.moveTo(x - 15, 58);
        ctx.lineTo(x + 15, 58);
        ctx.quadraticCurveTo(x, 72, x - 15, 58);
        ink(ctx, IVORY(ctx), OUT, 2.4);
      }
      circle(ctx, 22, 53, 4.5);
      ink(ctx, "#ffd060", OUT, 1.6);
    },
    // character: a knight's helm with a plume.
    (ctx) => {
      ctx.beginPath();
      ctx.moveTo(60, 22);
      ctx.bezierCurveTo(74, 6, 88, 18, 84, 34);
      ctx.bezierCurveTo(80, 24, 72, 22, 64, 30);
      ctx.closePath();
      ink(ctx, linear(ctx, 60, 10, 86, 34, ["#ff7a5a", "#b3180f"]), OUT, 2.2);
      ctx.beginPath();
      ctx.moveTo(28, 84);
      ctx.lineTo(28, 46);
      ctx.bezierCurveTo(28, 22, 72, 22, 72, 46);
      ctx.lineTo(72, 84);
      ctx.quadraticCurveTo(50, 90, 28, 84);
      ctx.closePath();
      ink(ctx, linear(ctx, 28, 0, 72, 0, ["#9aa4b4", "#f4f7fb", "#aeb8c6", "#5a6272"]), OUT, 2.6);
      roundRect(ctx, 32, 48, 36, 6, 2);
      ink(ctx, "#0a0c14", OUT, 1.6);
      line(ctx, [[50, 58], [50, 82]], "#5a6272", 2.4);
      for (const y of [64, 72]) {
        for (const x of [40, 60]) {
          circle(ctx, x, y, 1.8);
          ctx.fillStyle = "#0a0c14";
          ctx.fill();
        }
      }
      line(ctx, [[50, 26], [50, 46]], "#f6d892", 3);
    },
  ];

  function tabs() {
    const c = canvas(720, 90);
    const ctx = c.getContext("2d");
    SYMBOLS.forEach((draw, i) => {
      ctx.save();
      ctx.translate(i * 90, 0);
      ctx.scale(0.9, 0.9);
      circle(ctx, 50, 50, 50);
      ctx.fillStyle = radial(ctx, 50, 50, 50, [ENAMEL[i], [0.75, ENAMEL[i]], [1, "#05070c"]], 40, 36);
      ctx.fill();
      ctx.save();
      circle(ctx, 50, 50, 50);
      ctx.clip();
      ctx.fillStyle = radial(ctx, 38, 30, 46, ["#ffffff30", [1, "#ffffff00"]]);
      ctx.fillRect(0, 0, 100, 100);
      draw(ctx);
      ctx.restore();
      ctx.restore();
    });
    return c;
  }

  // ---------------------------------------------------------------------------------------------
  // Gilt lettering on a separate layer: a dark outline and shadow, a gold body and a bright edge.

  function gildText(ctx, text, x, y, size, family) {
    const W = ctx.canvas.width;
    const H = ctx.canvas.height;
    const font = `900 ${size}px ${family}`;
    const layer = canvas(W, H);
    const l = layer.getContext("2d");
    l.font = font;
    l.textBaseline = "alphabetic";
    l.fillStyle = "#000";
    l.fillText(text, x, y);
    // Body: gold bands across the height of the capitals.
    l.globalCompositeOperation = "source-in";
    l.fillStyle = linear(l, 0, y - size * 0.72, 0, y + size * 0.04, [
      "#fff4c2", [0.2, "#ffd978"], [0.46, "#c07a2a"], [0.52, "#8a4e18"], [0.6, "#e6a84a"], [0.85, "#ffe08a"], [1, "#a86424"],
    ]);
    l.fillRect(0, 0, W, H);
    // A bright upper edge and a dark lower one, as if the letters were cast.
    l.globalCompositeOperation = "source-atop";
    l.lineWidth = size * 0.022;
    l.strokeStyle = "#fff8dc77";
    l.strokeText(text, x - size * 0.006, y - size * 0.012);
    l.strokeStyle = "#5a2c0c66";
    l.strokeText(text, x + size * 0.006, y + size * 0.014);
    // Under the letters: a soft shadow and a dark rim.
    ctx.save();
    ctx.font = font;
    ctx.textBaseline = "alphabetic";
    ctx.shadowColor = "#000000cc";
    ctx.shadowBlur = size * 0.08;
    ctx.shadowOffsetY = size * 0.04;
    ctx.lineJoin = "round";
    ctx.lineWidth = size * 0.07;
    ctx.strokeStyle = "#1e0e04";
    ctx.strokeText(text, x, y);
    ctx.shadowColor = "transparent";
    ctx.lineWidth = size * 0.035;
    ctx.strokeStyle = "#6a3a14";
    ctx.strokeText(text, x, y);
    ctx.restore();
    ctx.drawImage(layer, 0, 0);
  }

  async function wordmark() {
    const face = new FontFace("Cinzel", "url(/assets/cinzel-latin-900-normal.woff2)", { weight: "900" });
    document.fonts.add(await face.load());
    const W = 1774;
    const H = 887;
    const c = canvas(W, H);
    const ctx = c.getContext("2d");
    // The needle of the page turns over the jewel, 34.86% across and 65.16% down.
    const jx = Math.round(W * 0.3486);
    const jy = Math.round(H * 0.6516);
    const fit = (text, width, size) => {
      ctx.font = `900 ${size}px Cinzel`;
      return (size * width) / ctx.measureText(text).width;
    };
    // Second line: the jewel, then "Lantern" beside it.
    const left = jx + 136;
    const right = W - 70;
    const big = Math.min(300, fit("Lantern", right - left, 200));
    const baseline = Math.round(jy + big * 0.34);
    // First line, as wide as the title above both.
    const top = Math.min(big * 0.98, fit("Mossbury’s", right - 110, 200));
    ctx.font = `900 ${top}px Cinzel`;
    const topWidth = ctx.measureText("Mossbury’s").width;
    const topBaseline = Math.round(baseline - big * 0.78 - top * 0.4);
    // A gilt rule that leads from the left into the jewel, with a leaf at its end.
    const ruleY = jy;
    ctx.save();
    ctx.shadowColor = "#000000aa";
    ctx.shadowBlur = 10;
    ctx.shadowOffsetY = 6;
    poly(ctx, [[120, ruleY], [150, ruleY - 10], [jx - 120, ruleY - 6], [jx - 120, ruleY + 6], [150, ruleY + 10]]);
    ink(ctx, gold(ctx, 120, ruleY - 10, jx, ruleY + 10), "#1e0e04", 5);
    ctx.restore();
    ctx.save();
    ctx.translate(150, ruleY);
    poly(ctx, [[-44, 0], [-10, -22], [26, 0], [-10, 22]]);
    ink(ctx, gold(ctx, -44, -22, 26, 22), "#1e0e04", 5);
    circle(ctx, -10, 0, 7);
    ctx.fillStyle = "#2a6fd0";
    ctx.fill();
    ctx.restore();
    for (const x of [jx - 230, jx - 300, jx - 370]) {
      circle(ctx, x, ruleY, 11);
      ink(ctx, gold(ctx, x - 11, ruleY - 11, x + 11, ruleY + 11), "#1e0e04", 4);
    }
    // The jewel in its bezel, with eight claws.
    ctx.save();
    ctx.shadowColor = "#000000cc";
    ctx.shadowBlur = 26;
    ctx.shadowOffsetY = 12;
    circle(ctx, jx, jy, 122);
    ctx.fillStyle = "#1e0e04";
    ctx.fill();
    ctx.restore();
    circle(ctx, jx, jy, 116);
    ctx.fillStyle = gold(ctx, jx - 116, jy - 116, jx + 116, jy + 116);
    ctx.fill();
    for (let i = 0; i < 8; i++) {
      const a = (i / 8) * TAU + TAU / 16;
      ctx.save();
      ctx.translate(jx + Math.cos(a) * 100, jy + Math.sin(a) * 100);
      ctx.rotate(a);
      ellipse(ctx, 0, 0, 18, 12);
      ink(ctx, radial(ctx, -4, -4, 18, ["#fff4c2", "#c07a2a"]), "#3a1c08", 3);
      ctx.restore();
    }
    circle(ctx, jx, jy, 96);
    ink(ctx, radial(ctx, jx, jy, 96, ["#a8dcff", [0.3, "#3f8ae6"], [0.75, "#173f96"], [1, "#081a4a"]], jx - 34, jy - 40), "#2a1406", 6);
    // Light in the stone: a swirl and a bright spot.
    ctx.save();
    circle(ctx, jx, jy, 90);
    ctx.clip();
    ctx.strokeStyle = "#9fd0ff55";
    ctx.lineWidth = 9;
    for (let k = 0; k < 3; k++) {
      ctx.beginPath();
      for (let t = 0; t <= 1; t += 0.02) {
        const a = k * (TAU / 3) + t * 4.2;
        const r = 14 + t * 72;
        const px = jx + Math.cos(a) * r;
        const py = jy + Math.sin(a) * r;
        t ? ctx.lineTo(px, py) : ctx.moveTo(px, py);
      }
      ctx.stroke();
    }
    ctx.restore();
    ellipse(ctx, jx - 36, jy - 44, 26, 14, -0.6);
    ctx.fillStyle = "#ffffffcc";
    ctx.fill();
    // The letters.
    gildText(ctx, "Mossbury’s", Math.round((110 + right - topWidth) / 2 + 20), topBaseline, top, "Cinzel");
    gildText(ctx, "Lantern", left, baseline, big, "Cinzel");
    return c;
  }

  // ---------------------------------------------------------------------------------------------
  // The primary button's plate: a red face in a bolted gilt frame, 2172 x 724, stretched to the
  // button. The face matches the lit polygon of the style sheet (7% to 93% across, 24% to 78% down).

  function button() {
    const W = 2172;
    const H = 724;
    const c = canvas(W, H);
    const ctx = c.getContext("2d");
    const px = (f) => f * W;
    const py = (f) => f * H;
    ctx.save();
    ctx.shadowColor = "#000000b0";
    ctx.shadowBlur = 40;
    ctx.shadowOffsetY = 22;
    chamfer(ctx, px(0.03), py(0.13), px(0.97), py(0.87), px(0.055), py(0.16));
    ctx.fillStyle = "#1e0e04";
    ctx.fill();
    ctx.restore();
    // Frame: outer gilt, a dark groove, inner gilt bevel.
    chamfer(ctx, px(0.035), py(0.145), px(0.965), py(0.855), px(0.052), py(0.15));
    ctx.fillStyle = linear(ctx, 0, py(0.14), 0, py(0.86), ["#fff0b0", [0.18, "#f2c25e"], [0.5, "#a8661e"], [0.7, "#d99a46"], [1, "#5a3010"]]);
    ctx.fill();
    chamfer(ctx, px(0.05), py(0.19), px(0.95), py(0.81), px(0.046), py(0.13));
    ctx.fillStyle = "#2a1406";
    ctx.fill();
    chamfer(ctx, px(0.056), py(0.205), px(0.944), py(0.795), px(0.044), py(0.125));
    ctx.fillStyle = linear(ctx, 0, py(0.2), 0, py(0.8), ["#8a5420", "#ffe08a", [0.5, "#c4842e"], [1, "#6a3a12"]]);
    ctx.fill();
    // The red face.
    chamfer(ctx, px(0.07), py(0.24), px(0.93), py(0.78), px(0.04), py(0.1));
    ctx.fillStyle = linear(ctx, 0, py(0.24), 0, py(0.78), ["#e0483a", [0.42, "#b3231a"], [1, "#5e0c0a"]]);
    ctx.fill();
    ctx.save();
    ctx.clip();
    // Grain of the red leather under the varnish.
    ctx.globalAlpha = 0.18;
    ctx.globalCompositeOperation = "multiply";
    const grain = leather();
    ctx.drawImage(grain, 0, 0, 1254, 1254, 0, 0, W, W);
    ctx.globalCompositeOperation = "source-over";
    ctx.globalAlpha = 1;
    ctx.fillStyle = radial(ctx, W / 2, py(0.36), W * 0.4, ["#ff8a5a55", [1, "#ff8a5a00"]]);
    ctx.fillRect(0, 0, W, H);
    ctx.fillStyle = linear(ctx, 0, py(0.25), 0, py(0.36), ["#ffffff40", "#ffffff00"]);
    ctx.fillRect(px(0.08), py(0.25), px(0.84), py(0.11));
    ctx.strokeStyle = "#00000070";
    ctx.lineWidth = 18;
    chamfer(ctx, px(0.07), py(0.24), px(0.93), py(0.78), px(0.04), py(0.1));
    ctx.stroke();
    ctx.restore();
    // Bolts at the ends and along the rails.
    for (const x of [0.042, 0.958]) bolt(ctx, px(x), py(0.5), 30);
    for (const x of [0.2, 0.5, 0.8]) {
      bolt(ctx, px(x), py(0.167), 14);
      bolt(ctx, px(x), py(0.833), 14);
    }
    return c;
  }

  // ---------------------------------------------------------------------------------------------
  // Window chrome: 2 x 2 cells of 627 pixels, shown at 200% x 200%.

  // The lit face of the window buttons in the style sheet, in percent of the cell.
  const WINDOW_FACE = [[26, 14], [74, 14], [82, 23], [82, 71], [73, 80], [27, 80], [17, 71], [17, 23]];

  function buttonFace(ctx, face) {
    const s = 6.27;
    ctx.save();
    ctx.scale(s, s);
    ctx.save();
    ctx.shadowColor = "#000000b0";
    ctx.shadowBlur = 4;
    ctx.shadowOffsetY = 2.5;
    chamfer(ctx, 9, 6, 91, 89, 14);
    ctx.fillStyle = "#1e0e04";
    ctx.fill();
    ctx.restore();
    chamfer(ctx, 10, 7, 90, 87, 13);
    ctx.fillStyle = linear(ctx, 10, 7, 90, 87, ["#fff0b0", [0.25, "#e8b458"], [0.5, "#9a5c1e"], [0.72, "#f0c061"], [1, "#6a3a12"]]);
    ctx.fill();
    chamfer(ctx, 14.5, 11, 85.5, 83, 10.5);
    ctx.fillStyle = "#2a1406";
    ctx.fill();
    // The face itself, the lit polygon of the style sheet.
    poly(ctx, WINDOW_FACE);
    ctx.fillStyle = linear(ctx, 0, 14, 0, 80, face);
    ctx.fill();
    ctx.save();
    ctx.clip();
    ctx.fillStyle = linear(ctx, 0, 14, 0, 34, ["#ffffff30", "#ffffff00"]);
    ctx.fillRect(17, 14, 66, 20);
    ctx.strokeStyle = "#0000008a";
    ctx.lineWidth = 3;
    poly(ctx, WINDOW_FACE);
    ctx.stroke();
    ctx.restore();
    for (const [x, y] of [[14, 80], [86, 80], [14, 13], [86, 13]]) bolt(ctx, x, y, 2.6);
    ctx.restore();
  }

  function folderIcon(ctx) {
    const s = 6.27;
    ctx.save();
    ctx.scale(s, s);
    ctx.translate(50, 54);
    ctx.rotate(-0.06);
    ctx.translate(-50, -54);
    ctx.save();
    ctx.shadowColor = "#000000b0";
    ctx.shadowBlur = 4;
    ctx.shadowOffsetY = 3;
    // Back of the case with its tab.
    ctx.beginPath();
    ctx.moveTo(10, 30);
    ctx.lineTo(10, 22);
    ctx.quadraticCurveTo(10, 18, 14, 18);
    ctx.lineTo(36, 18);
    ctx.lineTo(42, 25);
    ctx.lineTo(86, 25);
    ctx.quadraticCurveTo(90, 25, 90, 29);
    ctx.lineTo(90, 82);
    ctx.lineTo(10, 82);
    ctx.closePath();
    ink(ctx, linear(ctx, 0, 18, 0, 82, ["#9a5e30", "#5a3018"]), OUT, 2.4);
    ctx.restore();
    // Papers.
    poly(ctx, [[18, 30], [80, 26], [82, 60], [20, 64]]);
    ink(ctx, linear(ctx, 0, 26, 0, 64, ["#fff6dc", "#e2c68e"]), OUT, 1.6);
    for (let i = 0; i < 3; i++) line(ctx, [[26, 38 + i * 6], [70, 35 + i * 6]], "#9a7a4a", 1.4);
    // Front flap.
    ctx.beginPath();
    ctx.moveTo(6, 40);
    ctx.lineTo(94, 40);
    ctx.lineTo(88, 84);
    ctx.lineTo(12, 84);
    ctx.closePath();
    ink(ctx, linear(ctx, 0, 40, 0, 84, ["#d4955a", "#a86a36", "#6e3e1c"]), OUT, 2.4);
    ctx.setLineDash([2.2, 2]);
    poly(ctx, [[11, 44], [89, 44], [84, 80], [16, 80]]);
    ctx.strokeStyle = "#ffe0a8aa";
    ctx.lineWidth = 1.1;
    ctx.stroke();
    ctx.setLineDash([]);
    // Gold clasp.
    roundRect(ctx, 44, 36, 12, 14, 3);
    ink(ctx, gold(ctx, 44, 36, 56, 50), OUT, 1.8);
    circle(ctx, 50, 44, 2);
    ctx.fillStyle = "#3a1c08";
    ctx.fill();
    ctx.restore();
  }

  // The corner ornament for the window's top-left corner (the page mirrors it for the others).
  // The cell's edge lies 0.24cqw outside the window, 4.4% of the cell, so nothing is drawn in the
  // outer 12%: the arms run along the frame's gilt band and the rosette sits inside the corner.
  function cornerOrnament(ctx) {
    const s = 6.27;
    ctx.save();
    ctx.scale(s, s);
    ctx.translate(5, 5);
    const g = gold(ctx, 8, 8, 60, 60);
    ctx.save();
    ctx.shadowColor = "#000000c0";
    ctx.shadowBlur = 3;
    ctx.shadowOffsetX = 1.2;
    ctx.shadowOffsetY = 1.8;
    // Two tapering arms along the edges, curling at their ends.
    for (const flip of [false, true]) {
      ctx.save();
      // The second arm is the first mirrored across the diagonal.
      if (flip) ctx.transform(0, 1, 1, 0, 0, 0);
      ctx.beginPath();
      ctx.moveTo(18, 9);
      ctx.lineTo(70, 11);
      ctx.bezierCurveTo(80, 11.5, 86, 15, 84, 21);
      ctx.bezierCurveTo(82, 26, 74, 24, 76, 19);
      ctx.bezierCurveTo(77, 16.5, 72, 16, 66, 16.5);
      ctx.lineTo(26, 19);
      ctx.closePath();
      ink(ctx, g, "#1e0e04", 1.4);
      // A leaf springing from the arm.
      ctx.beginPath();
      ctx.moveTo(34, 18);
      ctx.bezierCurveTo(40, 24, 50, 26, 56, 22);
      ctx.bezierCurveTo(50, 20, 42, 19, 34, 18);
      ink(ctx, g, "#1e0e04", 1.2);
      ctx.restore();
    }
    // The rosette at the corner.
    circle(ctx, 17, 17, 12);
    ink(ctx, g, "#1e0e04", 1.6);
    ctx.restore();
    for (let i = 0; i < 8; i++) {
      const a = (i / 8) * TAU;
      ellipse(ctx, 17 + Math.cos(a) * 6.4, 17 + Math.sin(a) * 6.4, 3.6, 2, a);
      ink(ctx, radial(ctx, 15, 15, 12, ["#fff4c2", "#b9792f"]), "#3a1c08", 0.8);
    }
    circle(ctx, 17, 17, 4.2);
    ink(ctx, radial(ctx, 16, 15.5, 4.2, ["#a8dcff", "#2a6fd0", "#0b2a66"], 15.6, 15.4), "#1e0e04", 1);
    circle(ctx, 15.8, 15.6, 1.1);
    ctx.fillStyle = "#ffffffcc";
    ctx.fill();
    ctx.restore();
  }

  function chrome() {
    const c = canvas(1254, 1254);
    const ctx = c.getContext("2d");
    buttonFace(ctx, ["#3a4156", [0.5, "#20253a"], [1, "#0e111c"]]);
    ctx.save();
    ctx.translate(627, 0);
    buttonFace(ctx, ["#d0402e", [0.5, "#a01e16"], [1, "#520a08"]]);
    ctx.restore();
    ctx.save();
    ctx.translate(0, 627);
    folderIcon(ctx);
    ctx.restore();
    ctx.save();
    ctx.translate(627, 627);
    cornerOrnament(ctx);
    ctx.restore();
    return c;
  }

  // ---------------------------------------------------------------------------------------------
  // The starwell: 8 x 8 sprites of 128 pixels. The page uses column 8, row 6, a gilt ring round a
  // dark face whose inner edge meets the symbol inset (10.5% of the cell); the other cells hold
  // glints of starlight.

  function starwell() {
    const c = canvas(1024, 1024);
    const ctx = c.getContext("2d");
    const rnd = random(64);
    for (let i = 0; i < 64; i++) {
      const cx = (i % 8) * 128 + 64;
      const cy = Math.floor(i / 8) * 128 + 64;
      if (i === 5 * 8 + 7) continue;
      const r = 10 + rnd() * 30;
      ctx.fillStyle = radial(ctx, cx, cy, r * 1.6, ["#fff8e0", [0.15, "#ffe6a8cc"], [0.5, "#9fc4ff33"], [1, "#9fc4ff00"]]);
      circle(ctx, cx, cy, r * 1.6);
      ctx.fill();
      const points = [];
      const n = rnd() < 0.5 ? 4 : 8;
      for (let k = 0; k < n * 2; k++) {
        const a = (k / (n * 2)) * TAU + (n === 8 ? 0 : TAU / 16);
        const rr = k % 2 ? r * 0.16 : k % 4 === 0 || n === 4 ? r : r * 0.55;
        points.push([cx + Math.cos(a) * rr, cy + Math.sin(a) * rr]);
      }
      poly(ctx, points);
      ctx.fillStyle = "#fffaf0";
      ctx.fill();
    }
    const cx = 7 * 128 + 64;
    const cy = 5 * 128 + 64;
    circle(ctx, cx, cy, 63);
    ctx.fillStyle = "#1e0e04";
    ctx.fill();
    circle(ctx, cx, cy, 61);
    ctx.fillStyle = linear(ctx, cx - 60, cy - 60, cx + 60, cy + 60, ["#fff0b0", [0.3, "#e6a84a"], [0.55, "#8a5420"], [0.78, "#f0c061"], [1, "#5a3010"]]);
    ctx.fill();
    // Engraved ticks round the ring.
    for (let k = 0; k < 32; k++) {
      const a = (k / 32) * TAU;
      line(ctx, [[cx + Math.cos(a) * 53, cy + Math.sin(a) * 53], [cx + Math.cos(a) * (k % 4 ? 57 : 59.5), cy + Math.sin(a) * (k % 4 ? 57 : 59.5)]], "#5a3010aa", 1.6);
    }
    circle(ctx, cx, cy, 52);
    ctx.strokeStyle = "#fff4c2aa";
    ctx.lineWidth = 1.5;
    ctx.stroke();
    circle(ctx, cx, cy, 51);
    ctx.fillStyle = "#1e0e04";
    ctx.fill();
    circle(ctx, cx, cy, 49);
    ctx.fillStyle = radial(ctx, cx, cy, 49, ["#22304a", [0.8, "#101826"], [1, "#070b12"]], cx - 12, cy - 14);
    ctx.fill();
    return c;
  }

  // ---------------------------------------------------------------------------------------------
  // The emblem: a needle over a swirling blue dial in a hammered gold ring. One SVG, the same
  // picture for the loading veil, the avatar fallback and the application icon; small renderings
  // leave out the hammering and the fine swirl so the ring, dial and needle stay clear.

  function emblemSvg(small = false) {
    const rnd = random(2019);
    const dimples = [];
    if (!small) {
      for (let i = 0; i < 150; i++) {
        const a = rnd() * TAU;
        const r = 206 + rnd() * 36;
        const size = 4 + rnd() * 7;
        const light = rnd() < 0.5;
        dimples.push(`<ellipse cx="${(256 + Math.cos(a) * r).toFixed(1)}" cy="${(256 + Math.sin(a) * r).toFixed(1)}" rx="${size.toFixed(1)}" ry="${(size * 0.7).toFixed(1)}" transform="rotate(${((a * 180) / Math.PI).toFixed(0)} ${(256 + Math.cos(a) * r).toFixed(1)} ${(256 + Math.sin(a) * r).toFixed(1)})" fill="${light ? "#fff3c0" : "#5a3010"}" opacity="${light ? 0.24 : 0.18}"/>`);
      }
    }
    const swirl = [];
    const arms = small ? 3 : 5;
    for (let k = 0; k < arms; k++) {
      const pts = [];
      for (let t = 0; t <= 1.0001; t += 0.04) {
        const a = (k * TAU) / arms + t * 3.6;
        const r = 18 + t * 168;
        pts.push(`${(256 + Math.cos(a) * r).toFixed(1)},${(256 + Math.sin(a) * r).toFixed(1)}`);
      }
      swirl.push(`<polyline points="${pts.join(" ")}" fill="none" stroke="${k % 2 ? "#8fc8ff" : "#4f9cf0"}" stroke-width="${small ? 22 : 14}" stroke-linecap="round" opacity="${small ? 0.5 : 0.55}"/>`);
    }
    const ticks = [];
    for (let k = 0; k < (small ? 4 : 24); k++) {
      const a = (k / (small ? 4 : 24)) * TAU - Math.PI / 2;
      const long = small || k % 6 === 0;
      const r0 = long ? 160 : 172;
      ticks.push(`<line x1="${(256 + Math.cos(a) * r0).toFixed(1)}" y1="${(256 + Math.sin(a) * r0).toFixed(1)}" x2="${(256 + Math.cos(a) * 186).toFixed(1)}" y2="${(256 + Math.sin(a) * 186).toFixed(1)}" stroke="#f6d892" stroke-width="${long ? 8 : 4}" stroke-linecap="round"/>`);
    }
    return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 512 512" width="512" height="512">
<title>Mossbury’s Lantern</title>
<defs>
<linearGradient id="gold" x1="0" y1="0" x2="1" y2="1">
<stop offset="0" stop-color="#fff0b0"/><stop offset="0.22" stop-color="#f2c25e"/><stop offset="0.5" stop-color="#a8661e"/><stop offset="0.72" stop-color="#f0c061"/><stop offset="1" stop-color="#6a3a12"/>
</linearGradient>
<linearGradient id="bevel" x1="1" y1="1" x2="0" y2="0">
<stop offset="0" stop-color="#fff0b0"/><stop offset="0.5" stop-color="#b9792f"/><stop offset="1" stop-color="#5a3010"/>
</linearGradient>
<radialGradient id="dial" cx="0.42" cy="0.38" r="0.7">
<stop offset="0" stop-color="#5fa8f5"/><stop offset="0.45" stop-color="#1f5cc0"/><stop offset="1" stop-color="#071a4e"/>
</radialGradient>
<linearGradient id="red" x1="0" y1="0" x2="1" y2="0"><stop offset="0" stop-color="#ff7a5a"/><stop offset="1" stop-color="#a3140c"/></linearGradient>
<linearGradient id="steel" x1="0" y1="0" x2="1" y2="0"><stop offset="0" stop-color="#ffffff"/><stop offset="1" stop-color="#8a94a6"/></linearGradient>
<radialGradient id="glow"><stop offset="0" stop-color="#ffe6a0" stop-opacity="0.85"/><stop offset="0.35" stop-color="#ffb84a" stop-opacity="0.4"/><stop offset="1" stop-color="#ff9a3a" stop-opacity="0"/></radialGradient>
<radialGradient id="flame" cx="0.42" cy="0.38"><stop offset="0" stop-color="#fffbe8"/><stop offset="0.5" stop-color="#ffd45a"/><stop offset="1" stop-color="#c0701e"/></radialGradient>
<clipPath id="face"><circle cx="256" cy="256" r="190"/></clipPath>
</defs>
<circle cx="256" cy="256" r="250" fill="#1e0e04"/>
<circle cx="256" cy="256" r="244" fill="url(#gold)"/>
${dimples.join("\n")}
<circle cx="256" cy="256" r="204" fill="url(#bevel)"/>
<circle cx="256" cy="256" r="194" fill="#1e0e04"/>
<circle cx="256" cy="256" r="190" fill="url(#dial)"/>
<g clip-path="url(#face)">
${swirl.join("\n")}
<ellipse cx="200" cy="170" rx="120" ry="70" transform="rotate(-35 200 170)" fill="#ffffff" opacity="0.12"/>
<circle cx="256" cy="256" r="${small ? 110 : 120}" fill="url(#glow)"/>
</g>
${ticks.join("\n")}
<g transform="rotate(45 256 256)">
<path d="M256 ${small ? 70 : 78} L${small ? 290 : 282} 256 L${small ? 222 : 230} 256 Z" fill="url(#red)" stroke="#1e0e04" stroke-width="${small ? 10 : 6}" stroke-linejoin="round"/>
<path d="M256 ${small ? 442 : 434} L${small ? 290 : 282} 256 L${small ? 222 : 230} 256 Z" fill="url(#steel)" stroke="#1e0e04" stroke-width="${small ? 10 : 6}" stroke-linejoin="round"/>
</g>
<circle cx="256" cy="256" r="${small ? 32 : 26}" fill="url(#flame)" stroke="#1e0e04" stroke-width="6"/>
<circle cx="250" cy="249" r="9" fill="#ffffff"/>
</svg>
`;
  }

  async function emblem(size = 256) {
    const img = new Image();
    img.src = `data:image/svg+xml;base64,${btoa(unescape(encodeURIComponent(emblemSvg(size <= 32))))}`;
    await img.decode();
    const c = canvas(size, size);
    const ctx = c.getContext("2d");
    ctx.imageSmoothingQuality = "high";
    ctx.drawImage(img, 0, 0, size, size);
    return c;
  }

  Object.assign(window.paintKit, { tabs, wordmark, button, chrome, starwell, emblemSvg: () => emblemSvg(false), emblem });
})();
