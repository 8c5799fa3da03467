// The page in headless Chromium against the real engine, driven into its
// states through "state.json" (and, for an engine that stops answering,
// through poll answers that fail).
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { HeldRequests, launchBrowser, openPage } from './lib/browser.mjs';
import { KEY, deadline, signedIn, sleep, startEngine, until } from './lib/engine.mjs';
import { AMBER, GREEN, RED, colour, look, waitText } from './lib/page.mjs';

const DAY = 86400;
const now = () => Math.floor(Date.now() / 1000);

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// One engine with `state` and one page on it, for the length of `fn`.
async function withPage(state, fn, opts = {}) {
  const engine = await startEngine({ state });
  const view = await openPage(browser, null);
  try {
    if (opts.beforeLoad) await opts.beforeLoad(view.page);
    await view.page.goto(engine.url);
    await fn(view.page, engine);
  } finally {
    await view.close();
    await engine.stop();
  }
}

describe('remaining time', () => {
  const cases = [
    { days: 21, word: 'день', colour: GREEN },
    { days: 22, word: 'дня', colour: GREEN },
    { days: 12, word: 'дней', colour: GREEN },
    { days: 3, word: 'дня', colour: AMBER },
  ];
  for (const c of cases) {
    it(`${c.days} days: "${c.word}"`, async () => {
      // An hour short of whole days still counts the last day.
      const expire = now() + c.days * DAY - 3600;
      await withPage(signedIn({ expire }), async (page) => {
        await waitText(page, '#title', 'Отключено');
        const days = await look(page, '#days');
        assert.ok(days.visible);
        assert.match(days.text, new RegExp(`^Осталось ${c.days} ${c.word} · до \\d{1,2} \\S+ \\d{4}`));
        const when = new Date((expire + 3 * 3600) * 1000); // the page's zone is Moscow
        assert.ok(days.text.includes(` до ${when.getUTCDate()} `), days.text);
        assert.ok(days.text.includes(String(when.getUTCFullYear())), days.text);
        assert.equal(await colour(page, '#days'), c.colour);
        assert.deepEqual((await look(page, '#renewBtn')).cls, ['btn', 'secondary']);
        assert.equal((await look(page, '#subtitle')).text, 'Нажмите на луну, чтобы подключиться');
      });
    });
  }

  it('a refused subscription without a date: "Подписка не активна" and the filled renew button', async () => {
    await withPage(signedIn({ expire: 0, rejected: true }), async (page) => {
      await waitText(page, '#days', 'Подписка не активна');
      assert.equal(await colour(page, '#days'), RED);
      assert.deepEqual((await look(page, '#renewBtn')).cls, ['btn', 'primary']);
      const sub = await look(page, '#subtitle');
      assert.equal(sub.text, 'Подписка закончилась — продлите, и всё заработает сразу');
      assert.equal(await colour(page, '#subtitle'), AMBER);
    });
  });

  it('an ended subscription shows its date in red', async () => {
    const expire = now() - 2 * DAY;
    await withPage(signedIn({ expire }), async (page) => {
      await waitText(page, '#days', /^Подписка закончилась \d{1,2} \S+ \d{4}/);
      assert.equal(await colour(page, '#days'), RED);
      assert.deepEqual((await look(page, '#renewBtn')).cls, ['btn', 'primary']);
    });
  });
});

describe('dates', () => {
  // The page writes the Russian short date itself (the browser's formatter
  // is slow on first use); every month must read as the formatter writes it.
  it('every month reads as the Russian locale writes it', async () => {
    const engine = await startEngine({ state: signedIn() });
    const view = await openPage(browser, engine.url);
    try {
      const html = await (await fetch(engine.url)).text();
      const table = /const MONTHS = (\[[^\]]*\]);/.exec(html);
      assert.ok(table, 'the month table is in the page');
      const months = JSON.parse(table[1].replaceAll("'", '"'));
      assert.equal(months.length, 12);
      const want = await view.page.evaluate(() => Array.from({ length: 12 }, (_, m) =>
        new Date(2027, m, m + 1).toLocaleDateString('ru-RU', { day: 'numeric', month: 'short', year: 'numeric' })));
      assert.deepEqual(months.map((name, m) => `${m + 1} ${name} 2027 г.`), want);
    } finally {
      await view.close();
      await engine.stop();
    }
  });

  it('the remaining-time line ends with the expiry date as the Russian locale writes it', async () => {
    const expire = now() + 40 * DAY;
    await withPage(signedIn({ expire }), async (page) => {
      await waitText(page, '#days', /^Осталось 40 дней/);
      const date = await page.evaluate((sec) => new Date(sec * 1000)
        .toLocaleDateString('ru-RU', { day: 'numeric', month: 'short', year: 'numeric' }), expire);
      assert.equal((await look(page, '#days')).text, `Осталось 40 дней · до ${date}`);
    });
  });
});

describe('the first moments of the page', () => {
  const pictures = (page) => page.evaluate(() => ['emblemOff', 'emblemOn'].map((id) => {
    const img = document.getElementById(id);
    return { complete: img.complete, w: img.naturalWidth, h: img.naturalHeight };
  }));
  const drawn = { complete: true, w: 480, h: 469 };

  it('the state comes first; both emblem pictures, 95 stars and the menu follow', async () => {
    await withPage(signedIn(), async (page) => {
      await waitText(page, '#title', 'Отключено');
      await page.waitForFunction(() => ['emblemOff', 'emblemOn'].every((id) => {
        const img = document.getElementById(id);
        return img.complete && img.naturalWidth > 0;
      }), null, { timeout: 5000 });
      assert.deepEqual(await pictures(page), [drawn, drawn]);
      assert.equal(await page.locator('#stars .star').count(), 95);
      await page.click('#menuBtn');
      await page.locator('#sheet.open').waitFor();
      assert.ok(await page.locator('#menuRefresh').isVisible());
    });
  });

  it('shows only the background while the first state is on its way, and the page a second later', async () => {
    const polls = new HeldRequests();
    await withPage(
      signedIn(),
      async (page) => {
        const first = await polls.next();
        assert.equal(await page.locator('#app').isVisible(), false);
        // A slow engine: the page without a state, with its decoration.
        await page.locator('#emblem').waitFor({ state: 'visible', timeout: 5000 });
        assert.equal(await page.locator('#emblem').isDisabled(), true);
        assert.equal(await page.locator('#mainView').isVisible(), false);
        await page.waitForFunction(() => document.getElementById('emblemOff').naturalWidth === 480, null, { timeout: 5000 });
        await first.continue();
        await waitText(page, '#title', 'Отключено');
        assert.ok(await page.locator('#mainView').isVisible());
      },
      { beforeLoad: (page) => page.route('**/api/state', (route) => polls.push(route)) },
    );
  });
});

describe('an engine that stops answering', () => {
  it('one failed poll changes nothing, three show "Nerio не отвечает", the next good one restores the view', async () => {
    const polls = new HeldRequests();
    await withPage(
      signedIn({ login: 'user@example.com' }),
      async (page) => {
        // Polls come every 2.5 s: when the next one arrives, the page has
        // long dealt with the one before.
        const tick = () => polls.next();
        const showsState = async () => {
          assert.equal((await look(page, '#title')).text, 'Отключено');
          assert.equal((await look(page, '#subtitle')).cls.length, 0);
          assert.ok(await page.locator('#mainView').isVisible());
        };

        await (await polls.next()).continue();
        await waitText(page, '#title', 'Отключено');

        let poll = await tick();
        await poll.abort('connectionrefused');
        poll = await tick();
        await showsState();

        // A body that is not JSON is a failure too.
        await poll.fulfill({ status: 200, contentType: 'text/html', body: '<html>proxy error</html>' });
        poll = await tick();
        await showsState();
        await poll.abort('timedout');
        await waitText(page, '#title', 'Nerio не отвечает');
        const sub = await look(page, '#subtitle');
        assert.equal(sub.text, 'Служба Nerio перезапускается. Если это надолго — откройте Nerio с рабочего стола.');
        assert.equal(await colour(page, '#subtitle'), RED);
        assert.equal(await page.locator('#mainView').isVisible(), false);
        assert.equal(await page.locator('#emblem').evaluate((el) => el.classList.contains('on')), false);

        poll = await tick();
        await poll.continue();
        await waitText(page, '#title', 'Отключено');
        await showsState();
      },
      { beforeLoad: (page) => page.route('**/api/state', (route) => polls.push(route)) },
    );
  });
});

describe('menu', () => {
  const openMenuItem = async (page, id) => {
    await page.click('#menuBtn');
    await page.locator('#sheet.open').waitFor();
    await page.click(id);
  };

  it('"Отключить и закрыть" asks first, then ends the engine and closes the window', async () => {
    await withPage(signedIn(), async (opener, engine) => {
      // A window that a script opened may close itself, as the application
      // window may; a tab the test navigated may not.
      const [page] = await Promise.all([
        opener.waitForEvent('popup'),
        opener.evaluate((url) => { window.open(url, '_blank', 'popup'); }, engine.url),
      ]);
      await waitText(page, '#title', 'Отключено');
      const asked = [];
      const quits = [];
      page.on('request', (r) => { if (r.url().endsWith('/api/quit')) quits.push(r); });

      page.once('dialog', (d) => { asked.push(d.message()); d.dismiss(); });
      await openMenuItem(page, '#menuQuit');
      await until(async () => asked.length === 1, 'the question');
      assert.equal(asked[0], 'Отключить Nerio и закрыть окно?');
      assert.equal(await page.locator('#sheet.open').count(), 0, 'the item closed the menu');
      await sleep(1000);
      assert.equal(quits.length, 0);
      assert.ok(engine.running);
      assert.ok(!page.isClosed());

      page.once('dialog', (d) => d.accept());
      const closed = new Promise((r) => page.once('close', r));
      await openMenuItem(page, '#menuQuit');
      await until(async () => quits.length === 1, 'the quit request');
      assert.equal(quits[0].method(), 'POST');
      const end = await Promise.race([engine.exited, deadline(10000)]);
      assert.deepEqual(end, { code: 0, signal: null }, 'the engine ended by itself');
      assert.match(await engine.journal(), /выход по просьбе/);
      assert.equal(await Promise.race([closed.then(() => 'closed'), deadline(5000, 'open')]), 'closed');
    });
  });

  it('"Выйти" asks first, then empties the state and shows the sign-in view', async () => {
    await withPage(signedIn({ login: 'user@example.com', token: 'tok', expire: now() + 9 * DAY }), async (page, engine) => {
      await waitText(page, '#cardValue', 'user@example.com');
      assert.equal((await look(page, '#cardLabel')).text, 'Аккаунт');

      let asked = '';
      page.once('dialog', (d) => { asked = d.message(); d.dismiss(); });
      await openMenuItem(page, '#menuLogout');
      await until(async () => asked, 'the question');
      assert.equal(asked, 'Выйти из аккаунта на этом компьютере? Подключение будет остановлено.');
      assert.equal((await engine.readState()).key, KEY, 'nothing happened');

      page.once('dialog', (d) => d.accept());
      const removed = page.waitForResponse((r) => r.url().endsWith('/api/remove'));
      await openMenuItem(page, '#menuLogout');
      await removed;
      await page.locator('#loginView').waitFor();
      assert.equal(await page.locator('#mainView').isVisible(), false);
      assert.equal(await page.locator('#stepLogin h2').textContent(), 'Вход в Nerio');
      const st = await engine.readState();
      assert.equal(st.key, '');
      assert.equal(st.login, undefined);
      assert.equal(st.token, undefined);
      assert.equal(st.expire, 0);
      assert.deepEqual(st.nodes, []);
    });
  });
});
