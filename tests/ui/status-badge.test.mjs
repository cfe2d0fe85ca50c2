// The status badge of the main window and of the viewer in Debian's chromium with the real style
// sheet: its text readable in every kind the pages give it, measured as WCAG contrast between the
// text colour and what is painted behind the text.
import { describe } from 'node:test';
import assert from 'node:assert/strict';

import { openPage, until } from './lib/pages.mjs';
import { contextTests, fileRig } from './lib/rig-tests.mjs';

const rig = fileRig();
const test = contextTests(rig);

// Every kind the pages show, with a text they show in it.
const KINDS = [
  ['idle', '未连接'],
  ['busy', '等待控制端'],
  ['ok', '已连接'],
  ['warn', '信令重连中'],
  ['err', '连接断开'],
];

// For each kind, the badge `id` takes it through the pages' own setStatus; answers the lowest
// contrast of its text against the ground behind it: the badge's own background blended over
// its ancestors' until one is opaque (against each colour of a gradient met on the way, or white
// behind the page).
function contrasts(page, id) {
  return page.evaluate(
    async ([badgeId, kinds]) => {
      const { setStatus } = await import('./peer-session.js');
      const rgba = (text) => {
        const [r, g, b, a = 1] = text.match(/[\d.]+/g).map(Number);
        return [r, g, b, a];
      };
      const over = (top, under) => {
        const a = top[3] + under[3] * (1 - top[3]);
        return [0, 1, 2].map((i) => (top[i] * top[3] + under[i] * under[3] * (1 - top[3])) / a).concat(a);
      };
      const luminance = (c) => {
        const [r, g, b] = c.slice(0, 3).map((v) => {
          const s = v / 255;
          return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
        });
        return 0.2126 * r + 0.7152 * g + 0.0722 * b;
      };
      const ratio = (x, y) => {
        const [hi, lo] = [luminance(x), luminance(y)].sort((p, q) => q - p);
        return (hi + 0.05) / (lo + 0.05);
      };
      // The grounds that can be behind `el`: one colour, or one per colour stop of a gradient.
      const grounds = (el) => {
        const layers = [];
        for (let e = el; e; e = e.parentElement) {
          const cs = getComputedStyle(e);
          const colour = rgba(cs.backgroundColor);
          const stops = cs.backgroundImage === 'none' ? [] : (cs.backgroundImage.match(/rgba?\([^)]*\)/g) ?? []).map(rgba);
          if (stops.length) {
            const under = colour[3] === 1 ? colour : over(colour, [255, 255, 255, 1]);
            return stops.map((s) => layers.reduceRight((g, l) => over(l, g), over(s, under)));
          }
          if (colour[3] === 1) return [layers.reduceRight((g, l) => over(l, g), colour)];
          if (colour[3] > 0) layers.push(colour);
        }
        return [layers.reduceRight((g, l) => over(l, g), [255, 255, 255, 1])];
      };
      const badge = document.getElementById(badgeId);
      return kinds.map(([kind, text]) => {
        setStatus(badge, text, kind);
        const colour = rgba(getComputedStyle(badge).color);
        const worst = Math.min(...grounds(badge).map((g) => ratio(over(colour, g), g)));
        return { kind, cls: badge.className, colour: getComputedStyle(badge).color, ratio: Math.round(worst * 100) / 100 };
      });
    },
    [id, KINDS],
  );
}

describe('the status badge', () => {
  test('every kind reads at 4.5:1 or more in the main window and in the viewer', async (ctx) => {
    // The viewer without a code stops at its error: nothing moves the badge while it is measured.
    const windows = [
      ['index.html', 'status'],
      ['remote-view.html', 'rvStatus'],
    ];
    const low = [];
    for (const [path, id] of windows) {
      const page = await openPage(ctx, rig.ui, path);
      await until(page, () => document.readyState === 'complete', null, { what: `${path} loaded` });
      const measured = await contrasts(page, id);
      assert.deepEqual(measured.map((m) => m.cls), KINDS.map(([k]) => `status is-${k}`), path);
      low.push(...measured.filter((m) => m.ratio < 4.5).map((m) => ({ window: path, ...m })));
      await page.close();
    }
    assert.deepEqual(low, []);
  });
});
