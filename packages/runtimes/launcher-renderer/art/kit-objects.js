// The drawer's pictures: sixteen objects of a traveller's kit in a 4 x 4 sheet, and the eight
// group symbols in a strip. Each object is drawn in a 100 x 100 box with bold shapes, a dark
// outline and one warm light from the upper left, so it still reads at the drawer's 40 pixels.
(() => {
  const { canvas, linear, radial, poly, ellipse, circle, roundRect, ink, line, gold, grain, random } = window.paintKit;
  const TAU = 2 * Math.PI;
  const OUT = "#170c05";

  // Cell ground: a dusky blue field with a warm glow behind the object and a darker rim.
  function ground(ctx, glow = "#f6c77a") {
    ctx.fillStyle = radial(ctx, 50, 50, 74, ["#3c4c62", [0.55, "#1f2a3b"], [1, "#0c111b"]], 42, 40);
    // A little past the box: the cell's clip ends on whole pixels, the box on half ones.
    ctx.fillRect(-1, -1, 102, 102);
    ctx.globalAlpha = 0.22;
    ctx.fillStyle = radial(ctx, 46, 44, 40, [glow, [1, "#00000000"]]);
    ctx.fillRect(0, 0, 100, 100);
    ctx.globalAlpha = 1;
  }

  function shadow(ctx, x, y, rx, ry) {
    ctx.fillStyle = radial(ctx, x, y, rx, ["#000000aa", [1, "#00000000"]]);
    ctx.save();
    ctx.translate(x, y);
    ctx.scale(1, ry / rx);
    ctx.translate(-x, -y);
    circle(ctx, x, y, rx);
    ctx.fill();
    ctx.restore();
  }

  function glint(ctx, x, y, r) {
    ctx.fillStyle = radial(ctx, x, y, r, ["#fffbe8", [0.4, "#fff3c0aa"], [1, "#fff3c000"]]);
    circle(ctx, x, y, r);
    ctx.fill();
  }

  // 0: a lantern with a lit flame.
  function lantern(ctx) {
    ctx.fillStyle = radial(ctx, 50, 56, 40, ["#ffd27acc", [0.5, "#ff9a3a44"], [1, "#ff9a3a00"]]);
    ctx.fillRect(0, 0, 100, 100);
    shadow(ctx, 50, 90, 26, 5);
    // Hanging ring and cap.
    ctx.lineWidth = 3.2;
    ctx.strokeStyle = OUT;
    circle(ctx, 50, 13, 6);
    ctx.stroke();
    ctx.lineWidth = 2;
    ctx.strokeStyle = "#d9a24c";
    circle(ctx, 50, 13, 6);
    ctx.stroke();
    poly(ctx, [[34, 30], [66, 30], [60, 20], [40, 20]]);
    ink(ctx, gold(ctx, 34, 20, 66, 30), OUT);
    // Glass body with the flame.
    roundRect(ctx, 33, 30, 34, 46, 3);
    ink(ctx, radial(ctx, 50, 56, 22, ["#fff6c8", [0.35, "#ffcf5c"], [0.8, "#e07a22"], [1, "#8a3a12"]]), OUT, 2);
    ctx.fillStyle = "#fffbe0";
    ellipse(ctx, 50, 55, 4, 8);
    ctx.fill();
    ctx.fillStyle = "#fff";
    ellipse(ctx, 50, 57, 2, 4);
    ctx.fill();
    // Frame bars.
    for (const x of [33, 50, 67]) line(ctx, [[x, 30], [x, 76]], OUT, x === 50 ? 1.6 : 3.6);
    for (const x of [33, 67]) line(ctx, [[x, 31], [x, 75]], "#c88a3c", 1.8);
    line(ctx, [[33, 53], [67, 53]], "#6b4420", 1.4);
    // Base.
    poly(ctx, [[30, 76], [70, 76], [66, 86], [34, 86]]);
    ink(ctx, gold(ctx, 30, 76, 70, 86), OUT);
    glint(ctx, 39, 36, 5);
  }

  // 1: a brass compass with its needle.
  function compass(ctx) {
    shadow(ctx, 52, 88, 30, 6);
    circle(ctx, 50, 14, 6);
    ctx.lineWidth = 3.4;
    ctx.strokeStyle = OUT;
    ctx.stroke();
    ctx.lineWidth = 2;
    ctx.strokeStyle = "#e2ad55";
    ctx.stroke();
    circle(ctx, 50, 53, 35);
    ink(ctx, gold(ctx, 15, 20, 85, 88), OUT, 2.2);
    circle(ctx, 50, 53, 27);
    ink(ctx, radial(ctx, 50, 53, 28, ["#fbf1d6", [0.8, "#e6d3a6"], [1, "#a8875a"]], 42, 44), "#5a3a18", 1.4);
    // Ticks for the points of the rose.
    for (let i = 0; i < 16; i++) {
      const a = (i / 16) * TAU;
      const r0 = i % 4 === 0 ? 19 : 22;
      line(ctx, [[50 + Math.cos(a) * r0, 53 + Math.sin(a) * r0], [50 + Math.cos(a) * 25, 53 + Math.sin(a) * 25]], "#5a3a18", i % 4 === 0 ? 2 : 1);
    }
    // The needle: red north, steel south.
    ctx.save();
    ctx.translate(50, 53);
    ctx.rotate(0.6);
    poly(ctx, [[0, -22], [6, 0], [-6, 0]]);
    ink(ctx, linear(ctx, -6, 0, 6, 0, ["#ff6a4a", "#b3180f"]), OUT, 1.2);
    poly(ctx, [[0, 22], [6, 0], [-6, 0]]);
    ink(ctx, linear(ctx, -6, 0, 6, 0, ["#f2f4f8", "#8a94a6"]), OUT, 1.2);
    ctx.restore();
    circle(ctx, 50, 53, 3.2);
    ink(ctx, "#f3c767", OUT, 1);
    glint(ctx, 30, 33, 6);
  }

  // 2: a quill standing in an ink pot.
  function quill(ctx) {
    shadow(ctx, 44, 88, 28, 5);
    // Feather, drawn first so the pot covers its foot.
    ctx.save();
    ctx.translate(47, 66);
    ctx.rotate(0.42);
    poly(ctx, [[0, 0], [-3, -20], [-11, -42], [-9, -60], [-2, -72], [4, -62], [7, -40], [5, -20]]);
    ink(ctx, linear(ctx, -12, 0, 8, 0, ["#c9d2e0", "#ffffff", "#dfe6ee"]), OUT, 1.8);
    line(ctx, [[1, 4], [-1, -30], [-3, -70]], "#8d98a8", 1.3);
    for (let i = 0; i < 7; i++) {
      const y = -22 - i * 7;
      line(ctx, [[-1 - i * 0.3, y], [-8 + i * 0.3, y - 5]], "#a9b3c2", 0.8);
      line(ctx, [[0, y], [5 - i * 0.2, y - 4]], "#a9b3c2", 0.8);
    }
    ctx.restore();
    // The pot.
    ctx.beginPath();
    ctx.moveTo(28, 62);
    ctx.bezierCurveTo(24, 76, 26, 86, 34, 88);
    ctx.lineTo(62, 88);
    ctx.bezierCurveTo(70, 86, 72, 76, 68, 62);
    ctx.closePath();
    ink(ctx, linear(ctx, 26, 60, 70, 90, ["#3c4f7a", "#1a2440", "#0b1020"]), OUT, 2);
    roundRect(ctx, 35, 55, 26, 8, 2);
    ink(ctx, gold(ctx, 35, 55, 61, 63), OUT, 1.6);
    ellipse(ctx, 48, 55, 10, 2.4);
    ctx.fillStyle = "#05070d";
    ctx.fill();
    ctx.fillStyle = "#ffffff55";
    ellipse(ctx, 34, 74, 2.4, 7, 0.1);
    ctx.fill();
  }

  // 3: a stack of four books, spines outwards.
  function books(ctx) {
    shadow(ctx, 50, 90, 40, 6);
    const stack = [
      { y: 72, h: 15, x: 14, w: 72, cover: ["#8d2a20", "#4a120c"], band: "#f2c25e", tilt: 0 },
      { y: 58, h: 14, x: 20, w: 64, cover: ["#2f6a45", "#133222"], band: "#e9c26a", tilt: 0 },
      { y: 44, h: 14, x: 16, w: 68, cover: ["#2f4f8f", "#142246"], band: "#f2c25e", tilt: 0 },
      { y: 27, h: 16, x: 22, w: 58, cover: ["#7a4a22", "#3a200c"], band: "#f6d27a", tilt: -0.06 },
    ];
    for (const b of stack) {
      ctx.save();
      ctx.translate(b.x + b.w / 2, b.y + b.h / 2);
      ctx.rotate(b.tilt);
      ctx.translate(-(b.x + b.w / 2), -(b.y + b.h / 2));
      // Page block peeking out on the right.
      roundRect(ctx, b.x + b.w - 8, b.y + 2, 9, b.h - 4, 1.5);
      ink(ctx, linear(ctx, 0, b.y, 0, b.y + b.h, ["#fff6dc", "#d8c39a"]), OUT, 1.4);
      for (let k = 1; k < 4; k++) line(ctx, [[b.x + b.w - 7, b.y + 2 + (k * (b.h - 4)) / 4], [b.x + b.w, b.y + 2 + (k * (b.h - 4)) / 4]], "#b49a6c", 0.6);
      // The spine.
      roundRect(ctx, b.x, b.y, b.w - 6, b.h, 3);
      ink(ctx, linear(ctx, 0, b.y, 0, b.y + b.h, [b.cover[0], [0.35, b.cover[0]], [1, b.cover[1]]]), OUT, 1.8);
      ctx.fillStyle = "#ffffff22";
      ctx.fillRect(b.x + 2, b.y + 2, b.w - 10, 2.2);
      for (const bx of [b.x + 7, b.x + b.w - 16]) {
        ctx.fillStyle = b.band;
        ctx.fillRect(bx, b.y + 1.5, 2.4, b.h - 3);
      }
      ctx.fillStyle = b.band;
      roundRect(ctx, b.x + b.w / 2 - 11, b.y + b.h / 2 - 2.5, 16, 5, 1);
      ctx.fill();
      ctx.restore();
    }
    // A ribbon marker hanging from the top book.
    line(ctx, [[56, 40], [58, 48], [55, 54]], "#c23a2a", 2.2);
  }

  // 4: a golden key.
  function key(ctx) {
    shadow(ctx, 52, 86, 34, 5);
    ctx.save();
    ctx.translate(50, 50);
    ctx.rotate(-0.75);
    const g = gold(ctx, -40, -10, 40, 10);
    // Shaft and bit.
    roundRect(ctx, -14, -4, 50, 8, 3);
    ink(ctx, g, OUT, 2);
    poly(ctx, [[22, 3], [22, 16], [28, 16], [28, 11], [32, 11], [32, 16], [37, 16], [37, 3]]);
    ink(ctx, g, OUT, 2);
    // Bow: a ring with a trefoil.
    circle(ctx, -24, 0, 15);
    ink(ctx, g, OUT, 2.2);
    circle(ctx, -24, 0, 8);
    ctx.fillStyle = "#1f2a3b";
    ctx.fill();
    ctx.strokeStyle = OUT;
    ctx.lineWidth = 1.6;
    ctx.stroke();
    for (const a of [0, TAU / 3, (2 * TAU) / 3]) {
      circle(ctx, -24 + Math.cos(a) * 3.4, Math.sin(a) * 3.4, 2.6);
      ctx.fillStyle = "#e8b55a";
      ctx.fill();
    }
    circle(ctx, -9, 0, 4.5);
    ink(ctx, g, OUT, 1.6);
    ctx.restore();
    glint(ctx, 36, 48, 5);
  }

  // 5: a leather satchel with a buckled flap.
  function satchel(ctx) {
    shadow(ctx, 50, 90, 38, 6);
    // Strap.
    ctx.beginPath();
    ctx.moveTo(20, 44);
    ctx.bezierCurveTo(22, 4, 78, 4, 80, 44);
    ctx.strokeStyle = OUT;
    ctx.lineWidth = 8;
    ctx.stroke();
    ctx.strokeStyle = "#8a5430";
    ctx.lineWidth = 5;
    ctx.stroke();
    // Body.
    roundRect(ctx, 14, 38, 72, 48, 8);
    ink(ctx, linear(ctx, 0, 38, 0, 86, ["#a4663a", "#6b3c1e", "#4a2612"]), OUT, 2.2);
    // Flap.
    ctx.beginPath();
    ctx.moveTo(13, 40);
    ctx.lineTo(87, 40);
    ctx.lineTo(85, 60);
    ctx.quadraticCurveTo(50, 74, 15, 60);
    ctx.closePath();
    ink(ctx, linear(ctx, 0, 38, 0, 70, ["#c07c48", "#83502a"]), OUT, 2);
    ctx.setLineDash([2, 2]);
    ctx.beginPath();
    ctx.moveTo(18, 44);
    ctx.lineTo(82, 44);
    ctx.lineTo(81, 57);
    ctx.quadraticCurveTo(50, 69, 19, 57);
    ctx.closePath();
    ctx.strokeStyle = "#f0c890aa";
    ctx.lineWidth = 0.9;
    ctx.stroke();
    ctx.setLineDash([]);
    // Strap and buckle on the flap.
    roundRect(ctx, 45, 56, 10, 26, 2);
    ink(ctx, "#5a3018", OUT, 1.4);
    roundRect(ctx, 42, 62, 16, 11, 2);
    ctx.strokeStyle = OUT;
    ctx.lineWidth = 4.4;
    ctx.stroke();
    ctx.strokeStyle = "#f2c460";
    ctx.lineWidth = 2.4;
    ctx.stroke();
    line(ctx, [[50, 62], [50, 73]], "#f2c460", 1.6);
  }

  // 6: a brass spyglass, drawn out.
  function spyglass(ctx) {
    shadow(ctx, 52, 86, 36, 5);
    ctx.save();
    ctx.translate(50, 52);
    ctx.rotate(-0.6);
    const parts = [
      [-44, -5, 20, 10, ["#5a3218", "#2a1408"]],
      [-26, -7, 24, 14, null],
      [-4, -9, 26, 18, null],
      [20, -12, 22, 24, null],
    ];
    for (const [x, y, w, h, leather] of parts) {
      roundRect(ctx, x, y, w, h, 2);
      ink(ctx, leather ? linear(ctx, 0, y, 0, y + h, leather) : linear(ctx, 0, y, 0, y + h, ["#fff0b0", "#d9a046", "#8a5420", "#c98c3a"]), OUT, 1.8);
    }
    for (const x of [-26, -4, 20]) {
      roundRect(ctx, x - 1.5, -10 - (x + 26) / 6, 4, 20 + (x + 26) / 3, 1);
      ink(ctx, "#f4cc6a", OUT, 1.2);
    }
    ellipse(ctx, 42, 0, 3, 11);
    ink(ctx, radial(ctx, 42, -3, 10, ["#e8f6ff", "#6fa6d8", "#22466e"]), OUT, 1.4);
    ctx.restore();
    glint(ctx, 64, 32, 5);
  }

  // 7: a round flask of red potion.
  function potion(ctx) {
    shadow(ctx, 50, 90, 28, 5);
    ctx.fillStyle = radial(ctx, 50, 62, 40, ["#ff5a7a66", [1, "#ff5a7a00"]]);
    ctx.fillRect(0, 0, 100, 100);
    // Neck and cork.
    roundRect(ctx, 42, 16, 16, 12, 2);
    ink(ctx, linear(ctx, 42, 0, 58, 0, ["#c9935a", "#8a5a2c"]), OUT, 1.8);
    roundRect(ctx, 40, 27, 20, 5, 2);
    ink(ctx, "#cfd9e6", OUT, 1.6);
    ctx.beginPath();
    ctx.moveTo(43, 31);
    ctx.lineTo(43, 42);
    ctx.arc(50, 62, 28, -Math.PI / 2 - 0.26, -Math.PI / 2 + 0.26 + TAU, false);
    ctx.lineTo(57, 31);
    ctx.closePath();
    ink(ctx, "#b9d2e8aa", OUT, 2.2);
    // Liquid.
    ctx.save();
    circle(ctx, 50, 62, 26);
    ctx.clip();
    ctx.fillStyle = radial(ctx, 50, 70, 30, ["#ff8fa6", [0.5, "#e0284e"], [1, "#6e0a22"]], 44, 62);
    ctx.fillRect(20, 52, 60, 40);
    ctx.fillStyle = "#ffb3c2";
    ellipse(ctx, 50, 52, 26, 3);
    ctx.fill();
    for (const [x, y, r] of [[42, 70, 2.4], [55, 64, 1.6], [49, 78, 1.8], [60, 74, 1.2]]) {
      circle(ctx, x, y, r);
      ctx.fillStyle = "#ffd6de";
      ctx.fill();
    }
    ctx.restore();
    ctx.fillStyle = "#ffffffaa";
    ellipse(ctx, 36, 55, 3, 9, 0.5);
    ctx.fill();
  }

  // 8: a parchment scroll tied with a red ribbon and a seal.
  function scroll(ctx) {
    shadow(ctx, 50, 88, 40, 5);
    ctx.save();
    ctx.translate(50, 50);
    ctx.rotate(-0.18);
    roundRect(ctx, -32, -24, 64, 46, 2);
    ink(ctx, linear(ctx, 0, -24, 0, 22, ["#f8e7bf", "#e2c68e", "#c9a468"]), OUT, 1.8);
    for (let i = 0; i < 5; i++) line(ctx, [[-24, -14 + i * 7], [i === 4 ? 6 : 24, -14 + i * 7]], "#7a5a34", 1.4);
    for (const x of [-34, 34]) {
      roundRect(ctx, x - 6, -30, 12, 58, 5);
      ink(ctx, linear(ctx, x - 6, 0, x + 6, 0, ["#c9a468", "#fbeecb", "#b08850"]), OUT, 1.8);
      roundRect(ctx, x - 3, -36, 6, 7, 2);
      ink(ctx, "#6b3a1c", OUT, 1.2);
      roundRect(ctx, x - 3, 27, 6, 7, 2);
      ink(ctx, "#6b3a1c", OUT, 1.2);
    }
    // Ribbon and wax seal.
    poly(ctx, [[14, 12], [10, 32], [16, 28], [20, 34], [22, 14]]);
    ink(ctx, "#b0241c", OUT, 1.2);
    circle(ctx, 18, 12, 7.5);
    ink(ctx, radial(ctx, 16, 10, 8, ["#ff5a44", "#a3160f"]), OUT, 1.4);
    circle(ctx, 18, 12, 3.6);
    ctx.strokeStyle = "#ffb0a0";
    ctx.lineWidth = 1;
    ctx.stroke();
    ctx.restore();
  }

  // 9: an hourglass in a wooden frame.
  function hourglass(ctx) {
    shadow(ctx, 50, 90, 30, 5);
    const wood = (y) => linear(ctx, 0, y, 0, y + 8, ["#a8703e", "#5a341a"]);
    // Glass bulbs.
    ctx.beginPath();
    ctx.moveTo(32, 20);
    ctx.bezierCurveTo(32, 42, 47, 44, 48, 50);
    ctx.bezierCurveTo(47, 56, 32, 58, 32, 80);
    ctx.lineTo(68, 80);
    ctx.bezierCurveTo(68, 58, 53, 56, 52, 50);
    ctx.bezierCurveTo(53, 44, 68, 42, 68, 20);
    ctx.closePath();
    ink(ctx, "#cfe3f266", OUT, 1.8);
    // Sand: a little left above, a heap below, a thread between.
    ctx.beginPath();
    ctx.moveTo(38, 36);
    ctx.quadraticCurveTo(50, 40, 62, 36);
    ctx.bezierCurveTo(60, 44, 52, 46, 50, 50);
    ctx.bezierCurveTo(48, 46, 40, 44, 38, 36);
    ctx.fillStyle = "#f2c36a";
    ctx.fill();
    ctx.beginPath();
    ctx.moveTo(34, 79);
    ctx.quadraticCurveTo(50, 56, 66, 79);
    ctx.closePath();
    ctx.fillStyle = linear(ctx, 0, 60, 0, 80, ["#ffd982", "#c98a34"]);
    ctx.fill();
    line(ctx, [[50, 50], [50, 66]], "#f2c36a", 1.2);
    ctx.fillStyle = "#ffffff88";
    ellipse(ctx, 38, 28, 2, 6, 0.2);
    ctx.fill();
    // Frame: plates and turned posts.
    for (const x of [26, 74]) {
      roundRect(ctx, x - 3, 18, 6, 64, 2);
      ink(ctx, linear(ctx, x - 3, 0, x + 3, 0, ["#c08450", "#5a341a"]), OUT, 1.6);
    }
    roundRect(ctx, 20, 12, 60, 8, 2.5);
    ink(ctx, wood(12), OUT, 1.8);
    roundRect(ctx, 20, 80, 60, 8, 2.5);
    ink(ctx, wood(80), OUT, 1.8);
  }

  // 10: a heater shield, blue with a gold chevron.
  function shield(ctx) {
    shadow(ctx, 50, 92, 30, 5);
    const outline = () => {
      ctx.beginPath();
      ctx.moveTo(20, 16);
      ctx.lineTo(80, 16);
      ctx.bezierCurveTo(82, 52, 72, 74, 50, 90);
      ctx.bezierCurveTo(28, 74, 18, 52, 20, 16);
      ctx.closePath();
    };
    outline();
    ink(ctx, linear(ctx, 20, 16, 80, 90, ["#eef2f8", "#8c97a8", "#5a6475"]), OUT, 2.4);
    ctx.save();
    ctx.translate(50, 52);
    ctx.scale(0.84, 0.84);
    ctx.translate(-50, -50);
    outline();
    ctx.fillStyle = linear(ctx, 20, 16, 80, 90, ["#3a64b8", "#1d3670"]);
    ctx.fill();
    ctx.clip();
    poly(ctx, [[14, 62], [50, 34], [86, 62], [86, 76], [50, 48], [14, 76]]);
    ink(ctx, gold(ctx, 14, 34, 86, 76), OUT, 1.4);
    circle(ctx, 50, 26, 5);
    ink(ctx, "#f6d27a", OUT, 1.2);
    ctx.restore();
    glint(ctx, 30, 24, 5);
  }

  // 11: a bundle of herbs tied with twine.
  function herbs(ctx) {
    shadow(ctx, 50, 90, 30, 5);
    const rnd = random(5);
    const stems = [-0.5, -0.18, 0.14, 0.46];
    for (const a of stems) {
      const tx = 50 + Math.sin(a) * 46;
      const ty = 58 - Math.cos(a) * 46;
      line(ctx, [[50, 86], [50, 60], [tx, ty]], OUT, 3.2);
      line(ctx, [[50, 86], [50, 60], [tx, ty]], "#5d8a3a", 1.6);
      for (let k = 0; k < 3; k++) {
        const f = 0.42 + k * 0.22;
        const x = 50 + (tx - 50) * f;
        const y = 60 + (ty - 60) * f;
        for (const side of [-1, 1]) {
          ctx.save();
          ctx.translate(x, y);
          ctx.rotate(a + side * (0.9 + rnd() * 0.3));
          ellipse(ctx, 0, -6, 3.6, 7.5);
          ink(ctx, linear(ctx, -3, 0, 3, 0, ["#9fd36a", "#3f7a2a"]), OUT, 1);
          ctx.restore();
        }
      }
      if (a !== 0.14) {
        for (let k = 0; k < 4; k++) {
          circle(ctx, tx + (rnd() - 0.5) * 8, ty + (rnd() - 0.5) * 8, 3.2);
          ink(ctx, "#c49cf0", OUT, 1);
        }
        circle(ctx, tx, ty, 1.6);
        ctx.fillStyle = "#fff2a8";
        ctx.fill();
      }
    }
    // Twine.
    roundRect(ctx, 43, 64, 14, 9, 2);
    ink(ctx, linear(ctx, 0, 64, 0, 73, ["#e8c98a", "#a77f42"]), OUT, 1.4);
    line(ctx, [[43, 68.5], [57, 68.5]], "#7a5a2a", 1);
    line(ctx, [[52, 72], [58, 82]], "#d4b272", 1.6);
  }

  // 12: a miner's pick.
  function pickaxe(ctx) {
    shadow(ctx, 50, 88, 36, 5);
    // Handle.
    line(ctx, [[24, 84], [64, 28]], OUT, 9.5);
    line(ctx, [[24, 84], [64, 28]], "#9a6234", 6.4);
    line(ctx, [[25, 81], [62, 30]], "#c88a52", 1.8);
    // Head: a curved iron bar.
    ctx.beginPath();
    ctx.moveTo(20, 30);
    ctx.quadraticCurveTo(52, 4, 90, 32);
    ctx.quadraticCurveTo(58, 16, 30, 38);
    ctx.closePath();
    ink(ctx, linear(ctx, 20, 10, 80, 40, ["#e6ecf4", "#8e99aa", "#4a5262"]), OUT, 2.2);
    roundRect(ctx, 55, 17, 14, 14, 2);
    ctx.save();
    ctx.translate(62, 24);
    ctx.rotate(0.62);
    ctx.translate(-62, -24);
    roundRect(ctx, 56, 17, 12, 14, 2);
    ink(ctx, "#6a7282", OUT, 1.6);
    ctx.restore();
    // A nugget of ore at its foot.
    poly(ctx, [[64, 78], [72, 70], [82, 72], [86, 82], [76, 88], [66, 86]]);
    ink(ctx, linear(ctx, 64, 70, 86, 88, ["#8d7a66", "#4a3a2e"]), OUT, 1.6);
    for (const [x, y] of [[72, 76], [79, 79], [75, 83]]) {
      circle(ctx, x, y, 1.8);
      ctx.fillStyle = "#ffd36a";
      ctx.fill();
    }
  }

  // 13: a heraldic banner on a crossbar: gules, a gold border and a fleur-de-lis.
  function banner(ctx) {
    shadow(ctx, 50, 94, 24, 4);
    // Pole, crossbar and finials.
    line(ctx, [[14, 12], [86, 12]], OUT, 6.4);
    line(ctx, [[14, 12], [86, 12]], "#c98a3c", 3.6);
    for (const x of [12, 88]) {
      circle(ctx, x, 12, 4.2);
      ink(ctx, gold(ctx, x - 4, 8, x + 4, 16), OUT, 1.4);
    }
    circle(ctx, 50, 6, 3.6);
    ink(ctx, gold(ctx, 46, 2, 54, 10), OUT, 1.2);
    // Cloth with a swallowtail.
    const cloth = () => {
      ctx.beginPath();
      ctx.moveTo(22, 14);
      ctx.lineTo(78, 14);
      ctx.lineTo(78, 90);
      ctx.lineTo(50, 74);
      ctx.lineTo(22, 90);
      ctx.closePath();
    };
    cloth();
    ink(ctx, linear(ctx, 22, 0, 78, 0, ["#7c1410", "#d3342a", "#a81e18", "#d3342a", "#6e110d"]), OUT, 2.2);
    ctx.save();
    cloth();
    ctx.clip();
    ctx.strokeStyle = "#f2c25e";
    ctx.lineWidth = 7;
    cloth();
    ctx.stroke();
    ctx.strokeStyle = "#7a1410";
    ctx.lineWidth = 1.2;
    ctx.translate(50, 50);
    ctx.scale(0.82, 0.85);
    ctx.translate(-50, -50);
    cloth();
    ctx.stroke();
    ctx.restore();
    // The fleur-de-lis.
    const fleur = gold(ctx, 34, 24, 66, 66);
    ctx.beginPath();
    ctx.moveTo(50, 22);
    ctx.bezierCurveTo(58, 30, 58, 40, 52, 52);
    ctx.lineTo(48, 52);
    ctx.bezierCurveTo(42, 40, 42, 30, 50, 22);
    ink(ctx, fleur, OUT, 1.4);
    for (const s of [-1, 1]) {
      ctx.beginPath();
      ctx.moveTo(50, 54);
      ctx.bezierCurveTo(50 + s * 4, 40, 50 + s * 18, 32, 50 + s * 18, 42);
      ctx.bezierCurveTo(50 + s * 18, 48, 50 + s * 12, 50, 50 + s * 10, 46);
      ctx.bezierCurveTo(50 + s * 12, 52, 50 + s * 6, 56, 50, 56);
      ink(ctx, fleur, OUT, 1.3);
    }
    roundRect(ctx, 38, 52, 24, 5, 1.5);
    ink(ctx, fleur, OUT, 1.2);
    ctx.beginPath();
    ctx.moveTo(46, 57);
    ctx.lineTo(54, 57);
    ctx.lineTo(50, 66);
    ctx.closePath();
    ink(ctx, fleur, OUT, 1.2);
    // Tassels.
    for (const x of [22, 78]) {
      line(ctx, [[x, 14], [x + (x < 50 ? -4 : 4), 30]], "#f2c25e", 1.2);
      ellipse(ctx, x + (x < 50 ? -4 : 4), 33, 2.2, 4);
      ink(ctx, "#f2c25e", OUT, 0.9);
    }
  }

  // 14: a coastal map: sea to the left, a coast with a harbour, hills and a dotted route.
  function coastMap(ctx) {
    shadow(ctx, 50, 90, 42, 5);
    const sheet = () => {
      ctx.beginPath();
      ctx.moveTo(10, 20);
      ctx.quadraticCurveTo(30, 14, 50, 19);
      ctx.quadraticCurveTo(70, 24, 90, 17);
      ctx.lineTo(90, 80);
      ctx.quadraticCurveTo(70, 87, 50, 82);
      ctx.quadraticCurveTo(30, 77, 10, 84);
      ctx.closePath();
    };
    sheet();
    ink(ctx, linear(ctx, 10, 18, 90, 84, ["#f6e4b8", "#e2c48a", "#cfa86a"]), OUT, 2);
    ctx.save();
    sheet();
    ctx.clip();
    // The sea, with the coastline running down the middle.
    ctx.beginPath();
    ctx.moveTo(0, 0);
    ctx.lineTo(46, 0);
    ctx.bezierCurveTo(38, 26, 56, 34, 46, 46);
    ctx.bezierCurveTo(36, 56, 52, 66, 40, 74);
    ctx.bezierCurveTo(34, 80, 40, 92, 38, 100);
    ctx.lineTo(0, 100);
    ctx.closePath();
    ctx.fillStyle = linear(ctx, 0, 0, 46, 0, ["#2f6e9e", "#4d96c2", "#7cc0de"]);
    ctx.fill();
    ctx.strokeStyle = "#1c3a52";
    ctx.lineWidth = 1.6;
    ctx.stroke();
    // Shallows along the coast and a few waves.
    ctx.strokeStyle = "#bfe6f2";
    ctx.lineWidth = 1;
    ctx.translate(-3, 0);
    ctx.beginPath();
    ctx.moveTo(46, 0);
    ctx.bezierCurveTo(38, 26, 56, 34, 46, 46);
    ctx.bezierCurveTo(36, 56, 52, 66, 40, 74);
    ctx.bezierCurveTo(34, 80, 40, 92, 38, 100);
    ctx.stroke();
    ctx.translate(3, 0);
    for (const [x, y] of [[16, 34], [24, 54], [14, 68], [28, 30]]) {
      line(ctx, [[x, y], [x + 3, y - 2], [x + 6, y], [x + 9, y - 2]], "#d8f0fa", 1.1);
    }
    // Hills and a forest on the land.
    for (const [x, y, s] of [[66, 36, 1], [78, 44, 0.8], [70, 50, 0.7]]) {
      poly(ctx, [[x - 8 * s, y + 5 * s], [x, y - 7 * s], [x + 8 * s, y + 5 * s]]);
      ink(ctx, "#8a6a3e", "#4a3418", 1.2);
      poly(ctx, [[x - 2 * s, y - 4 * s], [x, y - 7 * s], [x + 2 * s, y - 4 * s]]);
      ctx.fillStyle = "#fff4dc";
      ctx.fill();
    }
    for (const [x, y] of [[60, 66], [66, 70], [72, 66], [78, 70]]) {
      circle(ctx, x, y, 3.2);
      ink(ctx, "#4f7d3a", "#2a4a1e", 1);
    }
    // The harbour town and the route inland to a cross.
    roundRect(ctx, 48, 44, 6, 5, 0.8);
    ink(ctx, "#a83a24", OUT, 1);
    ctx.setLineDash([2.4, 2.2]);
    line(ctx, [[52, 50], [58, 56], [68, 58], [78, 56], [82, 62]], "#8a1e14", 1.6);
    ctx.setLineDash([]);
    line(ctx, [[80, 60], [85, 65]], "#b3180f", 2.2);
    line(ctx, [[85, 60], [80, 65]], "#b3180f", 2.2);
    // A small rose in the sea.
    ctx.save();
    ctx.translate(22, 44);
    poly(ctx, [[0, -7], [1.6, -1.6], [7, 0], [1.6, 1.6], [0, 7], [-1.6, 1.6], [-7, 0], [-1.6, -1.6]]);
    ink(ctx, "#f6e4b8", "#1c3a52", 0.9);
    ctx.restore();
    // A ship off the coast.
    ctx.beginPath();
    ctx.moveTo(20, 78);
    ctx.lineTo(32, 78);
    ctx.lineTo(29, 82);
    ctx.lineTo(23, 82);
    ctx.closePath();
    ink(ctx, "#6b3a1c", OUT, 0.9);
    poly(ctx, [[26, 77], [26, 68], [31, 76]]);
    ink(ctx, "#fff6e0", OUT, 0.8);
    ctx.restore();
    // Curled corner shading.
    ctx.fillStyle = linear(ctx, 82, 18, 90, 26, ["#00000033", "#00000000"]);
    ctx.fillRect(82, 16, 8, 10);
  }

  // 15: gold coins, a stack and two lying beside it.
  function coins(ctx) {
    shadow(ctx, 52, 86, 38, 6);
    const coin = (x, y, rx, ry) => {
      ctx.beginPath();
      ctx.ellipse(x, y + 3, rx, ry, 0, 0, Math.PI);
      ctx.lineTo(x - rx, y);
      ctx.ellipse(x, y, rx, ry, 0, Math.PI, TAU);
      ctx.closePath();
      ink(ctx, linear(ctx, x - rx, 0, x + rx, 0, ["#8a5420", "#f0c061", "#b9792f", "#ffe08a", "#8a5420"]), OUT, 1.4);
      ellipse(ctx, x, y, rx, ry);
      ink(ctx, radial(ctx, x, y, rx, ["#ffe89a", "#e6a840", "#a8681e"], x - rx * 0.3, y - ry * 0.3), OUT, 1.2);
      ellipse(ctx, x, y, rx * 0.66, ry * 0.66);
      ctx.strokeStyle = "#9a5e1c";
      ctx.lineWidth = 1;
      ctx.stroke();
    };
    for (let i = 0; i < 7; i++) coin(38, 76 - i * 6, 20, 7);
    // A coin standing on edge and one lying flat.
    coin(70, 80, 16, 6);
    ctx.save();
    ctx.translate(72, 52);
    circle(ctx, 0, 0, 16);
    ink(ctx, radial(ctx, 0, 0, 16, ["#ffe89a", "#e6a840", "#a8681e"], -5, -5), OUT, 1.6);
    circle(ctx, 0, 0, 11);
    ctx.strokeStyle = "#9a5e1c";
    ctx.lineWidth = 1.2;
    ctx.stroke();
    // A crown struck on its face.
    poly(ctx, [[-7, 4], [-7, -4], [-3.5, 0], [0, -6], [3.5, 0], [7, -4], [7, 4]]);
    ink(ctx, "#c07e28", "#7a4614", 1);
    ctx.restore();
    glint(ctx, 30, 38, 5);
    glint(ctx, 66, 44, 4);
  }

  const FIT = new Map([[scroll, 0.86], [quill, 0.9], [pickaxe, 0.92], [spyglass, 0.96], [key, 0.98]]);
  const OBJECTS = [lantern, compass, quill, books, key, satchel, spyglass, potion, scroll, hourglass, shield, herbs, pickaxe, banner, coastMap, coins];

  function components() {
    const size = 1254;
    const c = canvas(size, size);
    const ctx = c.getContext("2d");
    const step = size / 4;
    // The ground's rim colour under everything, so no seam shows where two cells meet.
    ctx.fillStyle = "#0c111b";
    ctx.fillRect(0, 0, size, size);
    OBJECTS.forEach((draw, i) => {
      const x0 = Math.round((i % 4) * step);
      const y0 = Math.round(Math.floor(i / 4) * step);
      ctx.save();
      ctx.beginPath();
      ctx.rect(x0, y0, Math.round(((i % 4) + 1) * step) - x0, Math.round((Math.floor(i / 4) + 1) * step) - y0);
      ctx.clip();
      ctx.translate((i % 4) * step, Math.floor(i / 4) * step);
      ctx.scale(step / 100, step / 100);
      ground(ctx);
      // Most objects sit a little larger than their box so that the drawer's octagon frames
      // them; the long ones are kept clear of its cut corners.
      const fit = FIT.get(draw) ?? 1.06;
      ctx.translate(50, 51);
      ctx.scale(fit, fit);
      ctx.translate(-50, -51);
      draw(ctx);
      ctx.restore();
    });
    return grain(c, 313, 0.07);
  }

  window.paintKit.components = components;
  window.paintKit.objects = OBJECTS;
  window.paintKit.shadow = shadow;
  window.paintKit.glint = glint;
})();
