// Reads the code of the captcha picture shown in a page, from the picture's pixels: the same
// geometry the server draws (5x7 glyphs of 4-pixel opaque cells, 26 px apart, jitter 0..4).
const FONT = {
  2: '11111 00001 00001 11111 10000 10000 11111', 3: '11111 00001 00001 01111 00001 00001 11111',
  4: '10001 10001 10001 11111 00001 00001 00001', 5: '11111 10000 10000 11111 00001 00001 11111',
  6: '11111 10000 10000 11111 10001 10001 11111', 7: '11111 00001 00001 00010 00100 00100 00100',
  8: '11111 10001 10001 11111 10001 10001 11111', 9: '11111 10001 10001 11111 00001 00001 11111',
  A: '01110 10001 10001 11111 10001 10001 10001', B: '11110 10001 10001 11110 10001 10001 11110',
  C: '01111 10000 10000 10000 10000 10000 01111', D: '11110 10001 10001 10001 10001 10001 11110',
  E: '11111 10000 10000 11110 10000 10000 11111', F: '11111 10000 10000 11110 10000 10000 10000',
  G: '01111 10000 10000 10111 10001 10001 01111', H: '10001 10001 10001 11111 10001 10001 10001',
  J: '00111 00001 00001 00001 00001 10001 01110', K: '10001 10010 10100 11000 10100 10010 10001',
  M: '10001 11011 10101 10001 10001 10001 10001', N: '10001 11001 10101 10011 10001 10001 10001',
  P: '11110 10001 10001 11110 10000 10000 10000', Q: '01110 10001 10001 10001 10101 10010 01101',
  R: '11110 10001 10001 11110 10100 10010 10001', S: '01111 10000 10000 01110 00001 00001 11110',
  T: '11111 00100 00100 00100 00100 00100 00100', U: '10001 10001 10001 10001 10001 10001 01110',
  V: '10001 10001 10001 10001 10001 01010 00100', W: '10001 10001 10001 10001 10101 11011 10001',
  X: '10001 10001 01010 00100 01010 10001 10001', Y: '10001 10001 01010 00100 00100 00100 00100',
  Z: '11111 00001 00010 00100 01000 10000 11111',
};

// The code of the picture in the page's [data-captcha-img] (waits until it has loaded).
export async function solveCaptcha(page) {
  const img = page.locator('img[data-captcha-img]');
  await img.waitFor();
  await page.waitForFunction(() => {
    const i = document.querySelector('img[data-captcha-img]');
    return i && i.complete && i.naturalWidth > 0;
  });
  const { width, height, data } = await img.evaluate((el) => {
    const c = document.createElement('canvas');
    c.width = el.naturalWidth;
    c.height = el.naturalHeight;
    const ctx = c.getContext('2d');
    ctx.drawImage(el, 0, 0);
    const d = ctx.getImageData(0, 0, c.width, c.height);
    return { width: c.width, height: c.height, data: Array.from(d.data) };
  });
  return decode(width, height, data);
}

function decode(w, h, px) {
  const len = { 120: 4, 144: 5, 170: 6 }[w];
  if (!len || h !== 48) throw new Error(`unexpected captcha size ${w}x${h}`);
  const at = (x, y) => {
    const i = (y * w + x) * 4;
    return [px[i], px[i + 1], px[i + 2], px[i + 3]].join(',');
  };
  const fits = (rows, x0, y0) => {
    let ink = null;
    for (let j = 0; j < 7; j++) {
      for (let k = 0; k < 5; k++) {
        const on = rows[j][k] === '1';
        let whole = true;
        for (let yy = 0; yy < 4; yy++) {
          for (let xx = 0; xx < 4; xx++) {
            const c = at(x0 + 4 * k + xx, y0 + 4 * j + yy);
            if (on) {
              if (!c.endsWith(',255')) return false;
              if (ink === null) ink = c;
              if (c !== ink) return false;
            } else if (ink !== null && c !== ink) {
              whole = false;
            }
          }
        }
        if (!on && ink !== null && whole) return false;
      }
    }
    return ink !== null;
  };
  let code = '';
  for (let i = 0; i < len; i++) {
    const x0 = Math.floor((w + 6 - 26 * len) / 2) + 26 * i;
    const found = new Set();
    for (let jitter = 0; jitter <= 4; jitter++) {
      for (const [ch, spec] of Object.entries(FONT)) {
        if (fits(spec.split(' '), x0, 8 + jitter)) found.add(ch);
      }
    }
    if (found.size !== 1) throw new Error(`glyph ${i} unreadable: ${[...found].join('')}`);
    code += [...found][0];
  }
  return code;
}
