// Reading the page: what a person sees in an element.
import assert from 'node:assert/strict';

// Waits until the element's text equals `want` (a string) or matches it (a
// RegExp); fails with what it saw instead.
export async function waitText(page, selector, want, timeout = 10000) {
  const isRe = want instanceof RegExp;
  try {
    await page.waitForFunction(
      ([sel, src, flags, text]) => {
        const el = document.querySelector(sel);
        if (!el) return false;
        const t = el.textContent;
        return src !== null ? new RegExp(src, flags).test(t) : t === text;
      },
      [selector, isRe ? want.source : null, isRe ? want.flags : '', isRe ? null : want],
      { timeout },
    );
  } catch (e) {
    const seen = await page.locator(selector).textContent().catch(() => '<none>');
    assert.fail(`${selector}: wanted ${want}, saw ${JSON.stringify(seen)} (${e.message.split('\n')[0]})`);
  }
}

// What the element shows: its text, its classes and whether it is visible.
export async function look(page, selector) {
  const loc = page.locator(selector);
  return {
    text: await loc.textContent(),
    cls: ((await loc.getAttribute('class')) || '').split(/\s+/).filter(Boolean),
    visible: await loc.isVisible(),
  };
}

export async function colour(page, selector) {
  return page.locator(selector).evaluate((el) => getComputedStyle(el).color);
}

// The page's palette, as computed colours.
export const AMBER = 'rgb(255, 180, 84)';
export const RED = 'rgb(255, 107, 107)';
export const GREEN = 'rgb(74, 217, 145)';
