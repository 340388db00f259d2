// The agent's session in a real browser: sign-out (cookie and header mode), a
// sign-out an <img> on another port tries, the password change with its
// refusals, the must-change agent led to the form, the session's extension and
// its end with the typed reply kept, the branding's agent colours, and a
// branding saved while the workspace is open showing at its next load.
// The calling test seeds helvnd (HV_AGENT_URL) and names the walks to run in
// HV_WALKS; screenshots go to HV_SCREENSHOTS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import { kWait, openFromQueue, sessionBar, settled, shot, signIn, signInHere, signOutElsewhere, withBrowser, workspaceReady }
  from './hv_browser.mjs';

const base = process.env.HV_AGENT_URL;
const walks = (process.env.HV_WALKS || '').split(',');
const walk = (name, body) => test(name, { skip: !walks.includes(name) }, body);

// Runs body with a page of a new browser; the page's scripts must have thrown nothing.
function withPage(body) {
  return withBrowser(async (browser) => {
    const page = await browser.newPage();
    await page.setViewport({ width: 1200, height: 800 });
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await body(page, browser);
    assert.deepEqual(errors, []);
  });
}

async function onSignInPage(page) {
  await page.waitForFunction(() => document.readyState === 'complete' &&
    !!document.getElementById('om-signin-form'), { timeout: kWait, polling: 100 });
}

// The password dialog's notice once it holds the text.
async function dialogNotice(page, text) {
  await page.waitForFunction((t) => {
    const n = document.querySelector('.om-pwdialog [data-omnotice]');
    return n && n.textContent === t && !document.querySelector('.om-pwdialog[aria-busy="true"]');
  }, { timeout: kWait, polling: 100 }, text);
}

async function submitPassword(page, current, fresh, again) {
  await page.waitForSelector('.om-pwdialog [data-pwform]', { visible: true });
  await settled(page);
  await page.type('#om-pw-cur', current);
  await page.type('#om-pw-new', fresh);
  await page.type('#om-pw-new2', again);
  await page.click('.om-pwdialog [data-pwform] button[type=submit]');
}

// What page 51 answers for a session id, asked from outside the page with the browser's own fingerprint.
async function statusFor(browser, id) {
  const answer = await fetch(base + '/agent/51', {
    headers: { 'X-Helvn-Session': id, 'User-Agent': await browser.userAgent() },
  });
  return { status: answer.status, text: await answer.text() };
}

walk('signout-cookie', () => withPage(async (page) => {
  await signIn(page, 'ann@x.org', 'secret123');
  assert.ok((await page.cookies()).some((c) => c.name === 'helvn_ses' && c.value));
  await page.click('[data-omsignout]');
  await onSignInPage(page);
  assert.equal(new URL(page.url()).pathname, '/agent/');
  assert.ok(!(await page.cookies()).some((c) => c.name === 'helvn_ses' && c.value));
  // The next request for the workspace gets the sign-in page.
  await page.goto(base + '/agent/28', { waitUntil: 'load' });
  await onSignInPage(page);
  await shot(page, 'agent-signout-cookie', { fullPage: false });
}));

walk('signout-header', () => withPage(async (page, browser) => {
  await signIn(page, 'ann@x.org', 'secret123');
  // The shell was served without a session: page 51 tells its name and initials.
  await page.waitForFunction(() => document.querySelector('.om-top-name').textContent === 'AL',
    { timeout: kWait, polling: 100 });
  assert.equal(await page.$eval('.om-top-name', (e) => e.title), 'Ann Lee');
  assert.equal(await page.$eval('.om-hello', (e) => e.textContent), 'Hello, Ann.');
  const id = await page.evaluate(() => sessionStorage.getItem('helvn_ses'));
  assert.match(id, /^[0-9a-f]{40}$/);
  assert.match((await statusFor(browser, id)).text, /"auth":true/);
  await page.click('[data-omsignout]');
  await onSignInPage(page);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('helvn_ses')), null);
  // The session is gone: its id gets the expired answer, and the next request the sign-in page.
  assert.deepEqual(await statusFor(browser, id), { status: 401, text: 'OMAUTH-EXPIRED' });
  await page.goto(base + '/agent/', { waitUntil: 'load' });
  await onSignInPage(page);
  await shot(page, 'agent-signout-header', { fullPage: false });
}));

walk('img-signout', () => withPage(async (page, browser) => {
  await signIn(page, 'ann@x.org', 'secret123');
  const host = new URL(base).hostname;
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><html><body><img src="' + base + '/agent/29" alt=""></body></html>');
  });
  await new Promise((ready) => server.listen(0, host, ready));
  try {
    const attacker = await browser.newPage();
    // The headers the browser really sent (the Cookie header is added below
    // what the page's request events show): the refusal must be the
    // server's, not a cookie the browser kept back.
    const cdp = await attacker.target().createCDPSession();
    await cdp.send('Network.enable');
    const sentTo = new Map(), cookieOf = new Map();
    cdp.on('Network.requestWillBeSent', (e) => sentTo.set(e.requestId, e.request.url));
    cdp.on('Network.requestWillBeSentExtraInfo', (e) => {
      const name = Object.keys(e.headers).find((h) => h.toLowerCase() === 'cookie');
      cookieOf.set(e.requestId, name ? e.headers[name] : '');
    });
    // The browser may keep a cross-origin page from the <img> after it came (the request then "fails").
    const done = new Promise((resolve) => {
      const hit = (r) => { if (r.url() === base + '/agent/29') resolve(r); };
      attacker.on('requestfinished', hit);
      attacker.on('requestfailed', hit);
    });
    await attacker.goto('http://' + host + ':' + server.address().port + '/', { waitUntil: 'load' });
    const request = await done;
    assert.equal(request.method(), 'GET');
    if (request.response()) assert.equal(request.response().headers()['set-cookie'], undefined);
    const session = (await page.cookies()).find((c) => c.name === 'helvn_ses');
    assert.ok(session && session.value);
    const imgCookie = async () => {
      for (const [id, url] of sentTo) if (url === base + '/agent/29' && cookieOf.has(id)) return cookieOf.get(id);
      return null;
    };
    const deadline = Date.now() + kWait;
    let carried = await imgCookie();
    while (carried === null && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 50));
      carried = await imgCookie();
    }
    assert.ok(carried !== null, 'the browser reported no headers for the <img> request');
    assert.ok(carried.includes('helvn_ses=' + session.value), 'the <img> request carried no session cookie');
    await cdp.detach();
    await attacker.close();
  } finally {
    server.close();
  }
  // The session is alive: the workspace opens again and lists the tickets.
  await page.reload({ waitUntil: 'load' });
  await workspaceReady(page);
  await page.waitForSelector('#om-queue tr[data-qid="1"]', { timeout: kWait });
  assert.ok((await page.cookies()).some((c) => c.name === 'helvn_ses' && c.value));
  await shot(page, 'agent-img-signout-refused', { fullPage: false });
}));

walk('password', () => withPage(async (page) => {
  await signIn(page, 'pat@x.org', 'oldpass12');
  await page.click('[data-ompwopen]');
  await page.waitForSelector('.om-pwdialog [data-pwform]', { visible: true });
  assert.match(await page.$eval('.om-pwdialog', (e) => e.textContent), /Choose a new password for your agent account\./);
  // Cancel closes the form; the control opens it again.
  await page.click('.om-pwdialog [data-pwcancel]');
  await page.waitForSelector('.om-overlay', { hidden: true });
  await page.click('[data-ompwopen]');
  await submitPassword(page, 'not-my-password', 'newpass-77', 'newpass-77');
  await dialogNotice(page, 'Your current password is incorrect.');
  await submitPassword(page, 'oldpass12', 'short7x', 'short7x');
  await dialogNotice(page, 'Your new password is too short.');
  await shot(page, 'agent-password-too-short', { fullPage: false });
  await submitPassword(page, 'oldpass12', 'newpass-77', 'newpass-77');
  await page.waitForSelector('.om-pwdialog [data-pwchanged] [data-pwcontinue]', { visible: true });
  assert.match(await page.$eval('.om-pwdialog', (e) => e.textContent), /Your password has been changed\./);
  await page.click('.om-pwdialog [data-pwcontinue]');
  await page.waitForSelector('.om-overlay', { hidden: true });
  // The same session goes on working.
  await openFromQueue(page, 1, '.om-composer [data-ombody]');
  await page.click('[data-omsignout]');
  await onSignInPage(page);
  await signIn(page, 'pat@x.org', 'newpass-77');
  await shot(page, 'agent-password-changed', { fullPage: false });
}));

walk('mustchange', () => withPage(async (page) => {
  await signIn(page, 'max@x.org', 'changeme1');
  // Straight to the form, which cannot be put aside.
  await page.waitForSelector('.om-pwdialog [data-pwform]', { visible: true });
  const text = await page.$eval('.om-pwdialog', (e) => e.textContent);
  assert.match(text, /Your administrator requires you to set a new password before continuing\./);
  assert.equal(await page.$('.om-pwdialog [data-pwcancel]'), null);
  await shot(page, 'agent-mustchange-form', { fullPage: false });
  await submitPassword(page, 'changeme1', 'brand-new-1', 'brand-new-1');
  await page.waitForSelector('.om-pwdialog [data-pwchanged] [data-pwcontinue]', { visible: true });
  await page.click('.om-pwdialog [data-pwcontinue]');
  // Working: the list and a ticket open in the same session.
  await workspaceReady(page);
  await page.waitForSelector('#om-queue tr[data-qid="1"] [data-omdashopen]', { timeout: kWait });
  assert.equal(await page.$('.om-overlay:not([hidden])'), null);
  await page.click('#om-queue tr[data-qid="1"] [data-omdashopen]');
  await page.waitForSelector('[data-omview="1"] .om-composer [data-ombody]', { visible: true });
  await page.click('[data-omsignout]');
  await onSignInPage(page);
  await signIn(page, 'max@x.org', 'brand-new-1');
  await page.waitForSelector('#om-queue tr[data-qid="1"]', { timeout: kWait });
  assert.equal(await page.$('.om-overlay:not([hidden])'), null);
  await shot(page, 'agent-mustchange-done', { fullPage: false });
}));

// An agent who must change the password can still sign out with the mouse: "Sign out" is above the form's
// overlay, and the point under its middle is the button itself.
walk('mustchange-signout', () => withPage(async (page) => {
  await signIn(page, 'max@x.org', 'changeme1');
  await page.waitForSelector('.om-pwdialog [data-pwform]', { visible: true });
  await settled(page);
  const onTop = await page.$eval('[data-omsignout]', (b) => {
    const r = b.getBoundingClientRect();
    return b.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
  });
  assert.ok(onTop, 'nothing covers "Sign out"');
  await shot(page, 'agent-mustchange-signout-' + (await page.evaluate(() => document.body.dataset.sessionmode)),
    { fullPage: false });
  await page.click('[data-omsignout]');
  await onSignInPage(page);
  assert.equal(new URL(page.url()).pathname, '/agent/');
}));

// A session storage filled to its quota: the kept reply cannot be written, and the session's end still shows.
// Before that, "Sign out" asks about the unsent reply.
walk('quota', () => withPage(async (page, browser) => {
  await signIn(page, 'ann@x.org', 'secret123');
  await openFromQueue(page, 1, '.om-composer [data-ombody]');
  await page.type('[data-omview="1"] .om-composer [data-ombody]', 'A reply that finds no room.');
  // "Sign out" with an unsent reply asks first; declined, the session goes on.
  const asked = new Promise((resolve) => page.once('dialog', async (d) => { resolve(d.message()); await d.dismiss(); }));
  await page.click('[data-omsignout]');
  assert.equal(await asked, 'A reply you wrote has not been sent. Sign out and lose its text?');
  await settled(page);
  assert.equal(await page.$eval('[data-omsignout]', (b) => b.disabled), false);
  assert.equal(new URL(page.url()).pathname, '/agent/28');
  const filled = await page.evaluate(() => {
    const chunk = 'x'.repeat(256 * 1024);
    let n = 0;
    try { for (;; n++) sessionStorage.setItem('fill' + n, chunk); } catch (e) { /* full */ }
    let small = 0;
    try { for (;; small++) sessionStorage.setItem('f' + small, 'x'.repeat(64)); } catch (e) { /* full */ }
    return n + small;
  });
  assert.ok(filled > 0);
  // The session ends in another tab; the next request of this one meets the end.
  await signOutElsewhere(browser);
  await page.bringToFront();
  await page.click('[data-omtab="list"]');
  await sessionBar(page, /Your session has ended\./);
  await shot(page, 'agent-session-ended-storage-full', { fullPage: false });
}));

walk('limit', () => withPage(async (page) => {
  await signIn(page, 'ann@x.org', 'secret123');
  // The limit is short, so the warning shows at once; each extension is counted down to the last.
  let bar = await sessionBar(page, /Your session ends in \d+:\d\d\. 10 extensions left\./);
  for (let left = 9; left >= 0; left--) {
    await page.click('[data-omextend]');
    if (left > 0) bar = await sessionBar(page, new RegExp(' ' + left + (left === 1 ? ' extension' : ' extensions') + ' left\\.'));
  }
  bar = await sessionBar(page, /cannot be extended again/);
  assert.equal(await page.$('[data-omextend]:not([hidden])'), null);
  await shot(page, 'agent-session-last-extension', { fullPage: false });
  // A reply typed before the end stays on the page and is kept for the next sign-in.
  await openFromQueue(page, 1, '.om-composer [data-ombody]');
  const reply = 'Half a reply, typed before the session ran out.';
  await page.type('[data-omview="1"] .om-composer [data-ombody]', reply);
  bar = await sessionBar(page, /Your session has ended\./);
  assert.equal(new URL(page.url()).pathname, '/agent/28');
  assert.equal(await page.$eval('[data-omview="1"] .om-composer [data-ombody]', (e) => e.value), reply);
  await shot(page, 'agent-session-ended', { fullPage: false });
  await page.click('[data-omsignin]');
  await onSignInPage(page);
  await signInHere(page);
  await openFromQueue(page, 1);
  await page.waitForFunction((t) => {
    const area = document.querySelector('[data-omview="1"] .om-composer [data-ombody]');
    return area && area.value === t;
  }, { timeout: kWait, polling: 100 }, reply);
  await shot(page, 'agent-session-reply-kept', { fullPage: false });
}));

// Reads the computed colours of the top bar and of the password form's primary button.
async function colours(page) {
  await page.click('[data-ompwopen]');
  await page.waitForSelector('.om-pwdialog [data-pwform] .om-btn--primary', { visible: true });
  const found = {
    button: await page.$eval('.om-pwdialog .om-btn--primary', (e) => getComputedStyle(e).backgroundColor),
    bar: await page.$eval('.om-top', (e) => getComputedStyle(e).backgroundColor),
  };
  return found;
}

walk('colours-none', () => withPage(async (page) => {
  await signIn(page, 'ann@x.org', 'secret123');
  assert.equal(await page.$$eval('head style', (l) => l.filter((e) => e.textContent.includes('.om-root')).length), 0);
  assert.deepEqual(await colours(page), { button: 'rgb(31, 95, 191)', bar: 'rgb(255, 255, 255)' });
  await shot(page, 'agent-colours-default', { fullPage: false });
}));

walk('colours-set', () => withPage(async (page) => {
  await signIn(page, 'ann@x.org', 'secret123');
  const style = await page.$$eval('head style', (l) => l.map((e) => e.textContent).join('\n'));
  assert.match(style, /\.om-root\{--primary:#7a1f5c;--nav-bg:#203a2e;\}/);
  assert.equal(await page.$eval('body', (e) => e.classList.contains('om-root')), true);
  assert.deepEqual(await colours(page), { button: 'rgb(122, 31, 92)', bar: 'rgb(32, 58, 46)' });
  // No logo of its own: the organisation's name stands in the top bar.
  const brand = await page.$eval('.om-top-brand', (e) => {
    const r = e.getBoundingClientRect();
    return { text: e.textContent, shown: r.width > 0 && r.height > 0 };
  });
  assert.deepEqual(brand, { text: 'Northwind & Co', shown: true });
  await shot(page, 'agent-colours-set', { fullPage: false });
}));

// The calling test saves a new organisation name once the walk has shown the
// old one (HV_FLAG + ".ready"), and says so (HV_FLAG + ".go"); the same
// browser then reloads the workspace, and opens it again from its address.
walk('brand-reload', () => withPage(async (page) => {
  await signIn(page, 'ann@x.org', 'secret123');
  const brand = () => page.$eval('.om-top-brand', (e) => e.textContent);
  assert.equal(await brand(), 'Old Name Inc');
  assert.equal(await page.title(), 'Old Name Inc - Agent workspace');
  fs.writeFileSync(process.env.HV_FLAG + '.ready', '');
  const until = Date.now() + kWait;
  while (!fs.existsSync(process.env.HV_FLAG + '.go')) {
    assert.ok(Date.now() < until, 'the new name was not saved');
    await new Promise((r) => setTimeout(r, 100));
  }
  await page.reload({ waitUntil: 'load' });
  await workspaceReady(page);
  assert.equal(await brand(), 'New Name Ltd');
  assert.equal(await page.title(), 'New Name Ltd - Agent workspace');
  await page.goto(base + '/agent/28', { waitUntil: 'load' });
  await workspaceReady(page);
  assert.equal(await brand(), 'New Name Ltd');
  await shot(page, 'agent-brand-reloaded-' + (await page.$eval('body', (b) => b.getAttribute('data-sessionmode'))),
    { fullPage: false });
}));
