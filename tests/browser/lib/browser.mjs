// Debian's Chromium, headless, driven by Playwright.
import fsp from 'node:fs/promises';
import path from 'node:path';
import { chromium } from 'playwright-core';

import { SHOTS } from './engine.mjs';

export const CHROMIUM = process.env.NERIO_CHROMIUM || '/usr/bin/chromium';

export function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// A fresh page the size of the application window's content; `options`
// adds to those of its browser context (permissions, say).
export async function openPage(browser, url, options = {}) {
  const context = await browser.newContext({
    viewport: { width: 460, height: 790 },
    locale: 'ru-RU',
    timezoneId: 'Europe/Moscow',
    ...options,
  });
  const page = await context.newPage();
  if (url) await page.goto(url);
  return { page, context, close: () => context.close() };
}

// A screenshot into the build folder; returns its path.
export async function shoot(page, name) {
  await fsp.mkdir(SHOTS, { recursive: true });
  const file = path.join(SHOTS, name + '.png');
  await page.screenshot({ path: file, animations: 'disabled' });
  return file;
}

// The requests of a route, held until the test answers each of them.
export class HeldRequests {
  constructor() {
    this.queue = [];
    this.waiters = [];
  }
  push(route) {
    const w = this.waiters.shift();
    if (w) w(route);
    else this.queue.push(route);
  }
  next(limit = 15000) {
    if (this.queue.length) return Promise.resolve(this.queue.shift());
    return new Promise((resolve, reject) => {
      const t = setTimeout(() => reject(new Error('no request came')), limit);
      this.waiters.push((r) => {
        clearTimeout(t);
        resolve(r);
      });
    });
  }
}
