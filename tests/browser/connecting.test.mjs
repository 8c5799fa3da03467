// A connect that takes long: the stand-in core never opens its port, so
// the engine stays at "Подключаемся…" until the user cancels it from the
// page.
import assert from 'node:assert/strict';
import { after, before, it } from 'node:test';

import { launchBrowser, openPage } from './lib/browser.mjs';
import { fakeCore, signedIn, startEngine, until } from './lib/engine.mjs';
import { look, waitText } from './lib/page.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

it('connecting shows the spinning ring and the cancel hint; the emblem then sends a disconnect', async () => {
  const engine = await startEngine({ state: signedIn(), core: fakeCore('FAKECORE_NO_PORT=1') });
  const { page, close } = await openPage(browser, engine.url);
  try {
    await waitText(page, '#title', 'Отключено');
    assert.equal(await page.locator('#ring').isVisible(), false);

    const connect = page.waitForRequest((r) => r.url().endsWith('/api/connect'));
    await page.click('#emblem');
    assert.equal((await connect).method(), 'POST');

    await waitText(page, '#subtitle', /^Подключаемся….* · нажмите на луну, чтобы отменить$/, 20000);
    assert.equal((await look(page, '#title')).text, 'Подождите…');
    assert.ok(await page.locator('#ring').isVisible());
    const spin = await page.locator('#ring').evaluate((el) =>
      el.getAnimations().map((a) => ({ name: a.animationName, state: a.playState, ms: a.effect.getTiming().duration })));
    assert.deepEqual(spin, [{ name: 'spin', state: 'running', ms: 1000 }]);
    assert.equal(await page.locator('#ring').evaluate((el) => el.offsetWidth), 186);
    assert.equal((await engine.api('/api/state')).wantConnected, undefined, 'the state record has no such member');
    assert.equal((await engine.readState()).wantConnected, true);

    const cancel = page.waitForRequest((r) => r.url().endsWith('/api/disconnect'));
    await page.click('#emblem');
    assert.equal((await cancel).method(), 'POST');

    await waitText(page, '#title', 'Отключено', 30000);
    assert.equal(await page.locator('#ring').isVisible(), false);
    assert.equal((await look(page, '#subtitle')).text, 'Нажмите на луну, чтобы подключиться');
    const st = await engine.api('/api/state');
    assert.equal(st.connected, false);
    assert.equal(st.busy, '');
    assert.equal(st.error, '', 'a cancelled connect is no failure');
    assert.equal((await engine.readState()).wantConnected, undefined);
    await until(async () => /отключение/.test(await engine.journal()), 'the disconnect in the journal');
  } finally {
    await close();
    await engine.stop();
  }
});
