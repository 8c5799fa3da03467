// The menu and copy buttons draw their pictograms in SVG, so that they look
// the same on every computer, whatever fonts it has: each button's pixels
// are compared with its picture drawn on its own in a blank page of the
// same browser, in the button's colour and at the same place.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { launchBrowser, openPage } from './lib/browser.mjs';
import { KEY, signedIn, startEngine } from './lib/engine.mjs';
import { GREEN, waitText } from './lib/page.mjs';
import { countUnlike, decodePng, difference, pixel } from './lib/png.mjs';

// The characters the buttons used to show, which many computers' fonts
// lack, in every form the page could carry them.
const OLD_GLYPHS = ['⧉', '☰'].flatMap((ch) => {
  const hex = ch.codePointAt(0).toString(16).toUpperCase();
  return [ch, `&#x${hex};`, `\\u${hex}`];
});

const BUTTONS = [
  {
    id: 'menuBtn',
    name: 'Меню',
    press: async (page) => {
      await page.click('#menuBtn');
      await page.locator('#sheet.open').waitFor({ timeout: 5000 });
      await page.keyboard.press('Escape');
      await page.locator('#sheet').waitFor({ state: 'hidden', timeout: 5000 });
    },
  },
  {
    id: 'copyBtn',
    name: 'Скопировать ключ',
    press: async (page) => {
      await page.click('#copyBtn');
      // Green for a moment, as the picture takes the button's colour.
      await page.waitForFunction(
        (green) => {
          const b = document.getElementById('copyBtn');
          return b.classList.contains('done') && getComputedStyle(b.querySelector('svg')).color === green;
        },
        GREEN,
        { timeout: 5000 },
      );
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), KEY);
    },
  },
];

// One screenshot of `clip` (whole pixels), decoded.
async function shot(page, clip) {
  return decodePng(await page.screenshot({ clip, animations: 'disabled', caret: 'hide' }));
}

let browser;
let engine;
let view;
before(async () => {
  browser = await launchBrowser();
  engine = await startEngine({ state: signedIn({ login: 'user@example.com' }) });
  view = await openPage(browser, engine.url, { permissions: ['clipboard-read', 'clipboard-write'] });
  await waitText(view.page, '#cardValue', 'user@example.com');
});
after(async () => {
  await view?.close();
  await engine?.stop();
  await browser?.close();
});

it('the old characters are gone from the document and from what the window shows', async () => {
  const html = await (await fetch(engine.url)).text();
  for (const form of OLD_GLYPHS) assert.ok(!html.includes(form), `the page still carries ${form}`);
  const shown = await view.page.evaluate(() => document.body.innerText);
  for (const ch of ['⧉', '☰']) assert.ok(!shown.includes(ch), `the window shows ${ch}`);
});

describe('the pictogram buttons', () => {
  for (const b of BUTTONS) {
    it(`${b.id}: named "${b.name}", with no text of its own`, async () => {
      const page = view.page;
      const byName = page.getByRole('button', { name: b.name, exact: true });
      assert.equal(await byName.count(), 1);
      assert.equal(await byName.getAttribute('id'), b.id);
      assert.equal(await byName.getAttribute('title'), b.name);
      const inside = await page.locator('#' + b.id).evaluate((el) => ({
        text: el.textContent,
        svgs: el.querySelectorAll('svg').length,
        texts: el.querySelectorAll('text, foreignObject').length,
        hidden: el.querySelector('svg')?.getAttribute('aria-hidden'),
      }));
      assert.deepEqual(inside, { text: '', svgs: 1, texts: 0, hidden: 'true' });
    });

    it(`${b.id}: shows its picture exactly as the picture draws on its own, and not blank`, async () => {
      const page = view.page;
      // A plain background behind the button, so that the same picture can
      // be drawn on it elsewhere; the button itself is left as it is.
      const style = await page.addStyleTag({
        content: 'body { background: #0b1226 !important; } #stars { display: none !important; }',
      });
      try {
        await page.mouse.move(0, 0);
        const where = await page.locator('#' + b.id).evaluate((el) => {
          const r = el.getBoundingClientRect();
          const svg = el.querySelector('svg');
          const s = svg.getBoundingClientRect();
          return {
            button: { x: r.x, y: r.y, width: r.width, height: r.height },
            svg: { x: s.x, y: s.y, width: s.width, height: s.height },
            markup: svg.outerHTML,
            colour: getComputedStyle(el).color,
          };
        });
        const clip = {
          x: Math.floor(where.button.x),
          y: Math.floor(where.button.y),
          width: Math.ceil(where.button.x + where.button.width) - Math.floor(where.button.x),
          height: Math.ceil(where.button.y + where.button.height) - Math.floor(where.button.y),
        };
        // The picture sits in the middle of the button.
        const mid = (r) => [r.x + r.width / 2, r.y + r.height / 2];
        const [bx, by] = mid(where.button);
        const [sx, sy] = mid(where.svg);
        assert.ok(Math.abs(bx - sx) <= 0.5 && Math.abs(by - sy) <= 0.5, JSON.stringify(where));

        const inPage = await shot(page, clip);
        const background = pixel(inPage, 0, 0);
        assert.ok(countUnlike(inPage, background, 48) >= 20, 'the button shows a picture');

        // The same markup alone, in the button's colour, where the page has it.
        const alone = await openPage(browser, null);
        try {
          const bg = `rgb(${background.join(', ')})`;
          await alone.page.setContent(`<!doctype html><html><body style="margin: 0; background: ${bg}">
            <div style="position: absolute; left: ${where.svg.x}px; top: ${where.svg.y}px; line-height: 0;
                        color: ${where.colour}">${where.markup}</div></body></html>`);
          const reference = await shot(alone.page, clip);
          assert.deepEqual(difference(inPage, reference), { pixels: 0, most: 0 });

          // And in black on white, it is a dark drawing.
          await alone.page.evaluate(() => {
            document.body.style.background = '#fff';
            document.querySelector('div').style.color = '#000';
          });
          const ink = await shot(alone.page, clip);
          assert.deepEqual(pixel(ink, 0, 0), [255, 255, 255]);
          assert.ok(countUnlike(ink, [255, 255, 255], 128) >= 20, 'dark pixels');
        } finally {
          await alone.close();
        }
      } finally {
        await style.evaluate((el) => el.remove());
      }
    });

    it(`${b.id}: still does its work`, async () => {
      await b.press(view.page);
    });
  }
});
