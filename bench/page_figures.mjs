// Figures of the web page in headless Chromium against the real engine:
// its weight, and the time from navigation to the first rendered state
// (median of 10 fresh loads; the goal is 300 ms or less).
//
//   (cd tests/browser && npm ci) && node bench/page_figures.mjs
//
// NERIO_BUILD names the build with the engine (default build/).
import { launchBrowser } from '../tests/browser/lib/browser.mjs';
import { signedIn, startEngine } from '../tests/browser/lib/engine.mjs';

const RUNS = 10;
const GOAL_MS = 300;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const ms = (x) => x.toFixed(1).padStart(7) + ' ms';

// Notes the moment the page first shows a state: rendering writes the
// version into the footer, and never before a state arrived. Also, from the
// browser's paint timing, when that footer reached the screen and when the
// emblem picture did.
function markFirstState() {
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) {
      if (e.identifier === 'state' && window.__onScreen === undefined) window.__onScreen = e.renderTime || e.loadTime;
    }
  }).observe({ type: 'element', buffered: true });
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) {
      if (e.element && e.element.tagName === 'IMG' && window.__emblem === undefined) window.__emblem = e.renderTime || e.loadTime;
    }
  }).observe({ type: 'largest-contentful-paint', buffered: true });
  new MutationObserver((_, obs) => {
    const f = document.getElementById('footer');
    if (f && !f.hasAttribute('elementtiming')) f.setAttribute('elementtiming', 'state');
    if (f && f.textContent.includes('·')) {
      window.__firstState = performance.now();
      obs.disconnect();
      // The frame that shows it.
      requestAnimationFrame(() => setTimeout(() => { window.__painted = performance.now(); }, 0));
    }
  }).observe(document, { subtree: true, childList: true, characterData: true });
}

// The least any page can do here: fetch the state from the same engine and
// show one line of it. Its figure tells how fast this machine is today.
const BARE_PAGE = `<!doctype html><meta charset="utf-8"><title>Nerio</title>
<p id="title"></p><p id="footer"></p>
<script>fetch('/api/state', { cache: 'no-store' }).then((r) => r.json()).then((s) => {
  document.getElementById('title').textContent = s.connected ? 'Подключено' : 'Отключено';
  document.getElementById('footer').textContent = 'Nerio для Windows · ' + s.version;
});</script>`;

async function loadOnce(browser, url, { bare = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 460, height: 790 }, locale: 'ru-RU' });
  const page = await context.newPage();
  if (bare) await page.route(url, (r) => r.fulfill({ contentType: 'text/html; charset=utf-8', body: BARE_PAGE }));
  await page.addInitScript(markFirstState);
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForFunction(() => window.__painted !== undefined && window.__onScreen !== undefined, null, { timeout: 10000 });
  if (!bare) await page.waitForFunction(() => window.__emblem !== undefined, null, { timeout: 10000 });
  const f = await page.evaluate(() => {
    const nav = performance.getEntriesByType('navigation')[0];
    const fcp = performance.getEntriesByName('first-contentful-paint')[0];
    return {
      response: nav.responseEnd,
      domReady: nav.domContentLoadedEventEnd,
      load: nav.loadEventEnd,
      fcp: fcp ? fcp.startTime : NaN,
      firstState: window.__firstState,
      painted: window.__painted,
      onScreen: window.__onScreen,
      emblem: window.__emblem,
      transfer: nav.transferSize,
      encoded: nav.encodedBodySize,
      decoded: nav.decodedBodySize,
    };
  });
  await context.close();
  return f;
}

async function weight(engine) {
  const r = await fetch(engine.url);
  const html = await r.text();
  const bytes = Buffer.byteLength(html);
  const pictures = [...html.matchAll(/<script type="text\/plain" id="emblem\w+Data">([A-Za-z0-9+/=]+)<\/script>/g)].map((m) => m[1].length);
  const state = Buffer.byteLength(await (await fetch(engine.url + 'api/state')).text());
  return { bytes, pictures, state };
}

const engine = await startEngine({ state: signedIn({ login: 'user@example.com', expire: Math.floor(Date.now() / 1000) + 20 * 86400 }) });
const browser = await launchBrowser();
try {
  const w = await weight(engine);
  // One load first, so the figures are of a warm browser process, as the
  // window is when the engine re-opens it.
  await loadOnce(browser, engine.url);
  const runs = [];
  const bare = [];
  for (let i = 0; i < RUNS; i++) {
    runs.push(await loadOnce(browser, engine.url));
    bare.push(await loadOnce(browser, engine.url, { bare: true }));
  }
  const med = (k) => median(runs.map((r) => r[k]));

  console.log('page weight');
  console.log(`  document             ${(w.bytes / 1024).toFixed(1)} KiB (${w.bytes} bytes), one request`);
  console.log(`  inlined pictures     ${w.pictures.map((n) => (n / 1024).toFixed(1) + ' KiB').join(' + ')} of base64`);
  console.log(`  markup, style, code  ${((w.bytes - w.pictures.reduce((a, b) => a + b, 0)) / 1024).toFixed(1)} KiB`);
  console.log(`  on the wire          ${(runs[0].transfer / 1024).toFixed(1)} KiB (encoded body ${runs[0].encoded} bytes)`);
  console.log(`  first state          ${w.state} bytes ("/api/state")`);
  console.log(`navigation to … (median of ${RUNS} loads)`);
  console.log(`  response end      ${ms(med('response'))}`);
  console.log(`  DOM ready         ${ms(med('domReady'))}`);
  console.log(`  first paint (FCP) ${ms(med('fcp'))}`);
  console.log(`  load event        ${ms(med('load'))}`);
  console.log(`  first state shown ${ms(med('firstState'))}   (min ${ms(Math.min(...runs.map((r) => r.firstState)))}, max ${ms(Math.max(...runs.map((r) => r.firstState)))})`);
  console.log(`  … its frame       ${ms(med('painted'))}   (drawn by the page; the goal's figure)`);
  console.log(`  … on the screen   ${ms(med('onScreen'))}   (presented, from the browser's paint timing)`);
  console.log(`  emblem picture    ${ms(med('emblem'))}   (decoded and presented after the state)`);
  console.log(`  (a bare page showing the same state: first state ${ms(median(bare.map((r) => r.firstState)))}, its frame ${ms(median(bare.map((r) => r.painted)))}, on the screen ${ms(median(bare.map((r) => r.onScreen)))})`);
  const ok = med('painted') <= GOAL_MS;
  console.log(`goal: first rendered state within ${GOAL_MS} ms — ${ok ? 'met' : 'NOT met'}`);
  process.exitCode = ok ? 0 : 1;
} finally {
  await browser.close();
  await engine.stop();
}
