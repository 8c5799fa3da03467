// The whole client from the page: sign-in by login and one-time code
// against the demo service (the service double with its DNS), a connect
// through the real Xray core to a real VLESS server, the state
// while connected, a disconnect and the sign-out. The steps build on each
// other and run in order.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { launchBrowser, openPage, shoot } from './lib/browser.mjs';
import { fetchViaCore, sleep, startDemoService, startEngine, xrayCore } from './lib/engine.mjs';
import { GREEN, colour, look, waitText } from './lib/page.mjs';

describe('sign-in, connect and sign-out through the page', () => {
  let browser, demo, engine, view, page;
  const verifies = [];

  before(async () => {
    browser = await launchBrowser();
    demo = await startDemoService();
    // The core trusts the demo's xhttp server through the test CA.
    engine = await startEngine({ settingsFile: demo.settings, core: xrayCore(), env: { SSL_CERT_FILE: demo.coreCa } });
    view = await openPage(browser, null);
    page = view.page;
    page.on('request', (r) => { if (r.url().endsWith('/api/login/verify')) verifies.push(r.postDataJSON()); });
    await page.goto(engine.url);
  });
  after(async () => {
    await view?.close();
    await engine?.stop();
    await demo?.stop();
    await browser?.close();
  });

  it('shows the sign-in view', async () => {
    await page.locator('#loginView').waitFor();
    await waitText(page, '#footer', 'Nerio для Windows · 2.4.2');
    assert.equal(await page.locator('#mainView').isVisible(), false);
    assert.equal(await page.locator('#stepCode').isVisible(), false);
    assert.equal(await page.locator('#keyBox').isVisible(), false);
    assert.equal(await page.locator('#loginInput').getAttribute('placeholder'), '+7 900 000-00-00 или почта');
    await shoot(page, 'signin');
  });

  it('an unknown login gets the service\'s answer and stays at the login step', async () => {
    await page.fill('#loginInput', 'nobody@nerio.test');
    await page.click('#loginBtn');
    await waitText(page, '#loginError', /^Аккаунт не найден/);
    assert.ok(await page.locator('#stepLogin').isVisible());
  });

  it('the demo login asks for the code and moves the focus to the code field', async () => {
    await page.fill('#loginInput', demo.login);
    await page.press('#loginInput', 'Enter');
    await page.locator('#stepCode').waitFor();
    assert.equal(await page.locator('#pendingLine').textContent(),
      `Код для ${demo.login} придёт в Telegram-бот Nerio или на почту.`);
    assert.equal(await page.locator('#loginError').textContent(), '');
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'codeInput');
  });

  it('a wrong code submits itself at the sixth digit and shows the refusal', async () => {
    await page.locator('#codeInput').pressSequentially('11111');
    await sleep(300);
    assert.equal(verifies.length, 0, 'five digits are not sent');
    await page.locator('#codeInput').pressSequentially('1');
    await waitText(page, '#loginError', 'Код не подошёл. Проверьте цифры и попробуйте ещё раз.');
    assert.deepEqual(verifies, [{ code: '111111' }]);
    assert.ok(await page.locator('#stepCode').isVisible());
  });

  it('a code typed with a space submits itself at the sixth digit and signs in and connects', async () => {
    verifies.length = 0;
    await page.fill('#codeInput', '');
    const [a, b] = [demo.code.slice(0, 3), demo.code.slice(3)];
    await page.locator('#codeInput').pressSequentially(`${a} ${b.slice(0, 2)}`);
    await sleep(300);
    assert.equal(verifies.length, 0, 'five digits and a space are not sent');
    await page.locator('#codeInput').pressSequentially(b.slice(2));
    await page.locator('#mainView').waitFor({ timeout: 30000 });
    assert.deepEqual(verifies, [{ code: `${a} ${b}` }]);

    await waitText(page, '#title', 'Подключено', 30000);
    await waitText(page, '#subtitle',
      /^Ваш трафик защищён · Demo-(Reality|XHTTP) · окно можно закрыть, Nerio продолжит работать$/);
    assert.equal(await page.locator('#emblem').evaluate((el) => el.classList.contains('on')), true);
    assert.equal(await page.locator('#ring').isVisible(), false);
    assert.equal((await look(page, '#cardLabel')).text, 'Аккаунт');
    assert.equal((await look(page, '#cardValue')).text, demo.login);
    await waitText(page, '#days', /^Осталось 30 дней · до /);
    assert.equal(await colour(page, '#days'), GREEN);
    await shoot(page, 'connected');
  });

  it('traffic goes through the real core to the VLESS server', async () => {
    assert.match(fetchViaCore(demo.probe), /the channel carries traffic/);
  });

  it('a note outranks the connected line', async () => {
    await page.click('#menuBtn');
    await page.click('#menuRefresh');
    await waitText(page, '#subtitle', 'Серверов: 2', 20000);
    assert.equal((await look(page, '#title')).text, 'Подключено');
  });

  it('the emblem disconnects', async () => {
    const disconnect = page.waitForRequest((r) => r.url().endsWith('/api/disconnect'));
    await page.click('#emblem');
    await disconnect;
    await waitText(page, '#title', 'Отключено');
    assert.equal((await look(page, '#subtitle')).text, 'Нажмите на луну, чтобы подключиться');
    assert.equal(await page.locator('#emblem').evaluate((el) => el.classList.contains('on')), false);
    assert.equal(fetchViaCore(demo.probe), '', 'the core is stopped');
  });

  it('the emblem connects again', async () => {
    await page.click('#emblem');
    await waitText(page, '#title', 'Подключено', 30000);
    assert.match(fetchViaCore(demo.probe), /the channel carries traffic/);
  });

  it('signing out disconnects and empties the state', async () => {
    page.once('dialog', (d) => d.accept());
    await page.click('#menuBtn');
    await page.click('#menuLogout');
    await page.locator('#loginView').waitFor();
    await page.locator('#stepLogin').waitFor();
    const st = await engine.api('/api/state');
    assert.equal(st.hasKey, false);
    assert.equal(st.connected, false);
    assert.equal((await engine.readState()).key, '');
    assert.equal(fetchViaCore(demo.probe), '', 'the core is stopped');
  });
});
