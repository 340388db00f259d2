// hv_browser.mjs - what every browser script shares: Chromium's launch, and
// pages that act only on a settled document.
//
// A loaded machine runs the page's own scripts late and redraws parts of it
// while a step is under way, so each page of a launched browser waits long
// (kWait) for what a step needs, clicks only a visible element of a settled
// document (loaded, no part marked aria-busy), and takes a click again when
// its element was redrawn under it.
import path from 'node:path';
import zlib from 'node:zlib';
import puppeteer from 'puppeteer-core';

export const kWait = 180000;

const kRedrawn = /detached|not clickable|not an HTMLElement|Execution context was destroyed|Cannot find context|no longer attached|Node is either not visible/i;

// Runs step again (within a bound) while it fails on an element that went away.
export async function again(step) {
  for (let attempt = 0; ; attempt++) {
    try {
      return await step();
    } catch (e) {
      if (attempt >= 30 || !kRedrawn.test(String(e && e.message))) throw e;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
}

// Waits until the document has loaded and no part of it is being redrawn.
export async function settled(page) {
  await again(() => page.waitForFunction(
    () => document.readyState === 'complete' && !document.querySelector('[aria-busy="true"]'),
    { timeout: kWait, polling: 50 }));
}

function steady(page) {
  if (page.hvSteady) return page;
  page.hvSteady = true;
  page.setDefaultTimeout(kWait);
  page.setDefaultNavigationTimeout(kWait);
  const click = page.click.bind(page);
  page.click = (selector, options) => again(async () => {
    await page.waitForSelector(selector, { visible: true });
    await settled(page);
    return click(selector, options);
  });
  const type = page.type.bind(page);
  page.type = async (selector, text, options) => {
    await again(() => page.waitForSelector(selector, { visible: true }));
    return type(selector, text, options);
  };
  return page;
}

function steadyPages(owner) {
  if (owner.hvSteady) return owner;
  owner.hvSteady = true;
  const newPage = owner.newPage.bind(owner);
  owner.newPage = async () => steady(await newPage());
  return owner;
}

// Debian's chromium, headless; every page it opens is a steady one.
export async function launchBrowser(extra = {}) {
  const browser = await puppeteer.launch({
    executablePath: process.env.HV_CHROMIUM || '/usr/bin/chromium',
    headless: 'new',
    // The omnibox's pop-up is a page of its own that headless Chromium loads
    // at start and keeps redrawing though no window shows it: about half a
    // core for as long as the browser runs, taken from the server under test.
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run',
      '--disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup'],
    protocolTimeout: kWait,
    // Chromium's start on a loaded machine can take longer than the default 30 s.
    timeout: kWait,
    // A server on its own self-signed certificate (the default of a new data folder).
    ignoreHTTPSErrors: process.env.HV_SELF_SIGNED === '1',
    ...extra,
  });
  steadyPages(browser.defaultBrowserContext());
  const createContext = browser.createIncognitoBrowserContext.bind(browser);
  browser.createIncognitoBrowserContext = async (...args) => steadyPages(await createContext(...args));
  browser.on('targetcreated', async (target) => {
    const page = await target.page().catch(() => null);
    if (page) steady(page);
  });
  return browser;
}

// The workspace after a sign-in: page 28 with its scripts run.
export async function workspaceReady(page) {
  await page.waitForFunction(
    () => location.pathname === '/agent/28' && document.readyState === 'complete' && !!window.hvAgent,
    { timeout: kWait, polling: 100 });
  await settled(page);
}

// A page of browser for the workspace whose script runs as written (its .min
// copy is regenerated from it), sized to viewport; errors collects what the
// page's scripts throw. A request for which hold answers true is left waiting:
// the caller lets it go on (request.continue()) when it chooses.
export async function workspaceScriptPage(browser, viewport, hold = null) {
  const page = await browser.newPage();
  await page.setViewport(viewport);
  await page.setRequestInterception(true);
  page.on('request', (r) => {
    if (hold && hold(r)) return;
    const url = new URL(r.url());
    if (url.pathname === '/script.min.js') r.continue({ url: process.env.HV_AGENT_URL + '/script.js' + url.search });
    else r.continue();
  });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  return { page, errors };
}

// Signs in to the agent workspace (HV_AGENT_URL) as an agent does: the sign-in
// page, the name and password typed, the form sent; then the workspace.
export async function signIn(page, user = 'ann@x.org', pass = 'secret123') {
  await page.goto(process.env.HV_AGENT_URL + '/agent/', { waitUntil: 'load' });
  await signInHere(page, user, pass);
}

// The same on the sign-in form the page shows already.
export async function signInHere(page, user = 'ann@x.org', pass = 'secret123') {
  await page.type('input[name=user]', user);
  await page.type('input[name=pass]', pass);
  await page.click('#om-signin-form button[type=submit]');
  await workspaceReady(page);
}

// A new page of owner (a browser or one of its contexts) of the viewport's
// size ({ width, height }), signed in.
export async function signedInPage(owner, viewport, user, pass) {
  const page = await owner.newPage();
  await page.setViewport(viewport);
  await signIn(page, user, pass);
  return page;
}

// The text of the workspace's session bar once it holds the pattern.
export async function sessionBar(page, pattern) {
  await page.waitForFunction((source) => {
    const bar = document.querySelector('[data-omsession]');
    return bar && !bar.hidden && new RegExp(source).test(bar.textContent);
  }, { timeout: kWait, polling: 100 }, pattern.source);
  return page.$eval('[data-omsession]', (e) => e.textContent);
}

// Ends the cookie session of owner (a browser or a context) from another tab:
// the workspace opened there, "Sign out" clicked, the sign-in page shown.
export async function signOutElsewhere(owner) {
  const other = await owner.newPage();
  await other.goto(process.env.HV_AGENT_URL + '/agent/28', { waitUntil: 'load' });
  await other.click('[data-omsignout]');
  await other.waitForFunction(() => !!document.getElementById('om-signin-form'), { timeout: kWait, polling: 100 });
  await other.close();
}

// Waits until the workspace shows the tab of that name, on a settled page.
export async function tabOn(page, name) {
  await page.waitForFunction((n) => {
    const t = document.querySelector('.om-tab--on');
    return t && t.getAttribute('data-omtab') === n;
  }, { timeout: kWait, polling: 100 }, name);
  await settled(page);
}

// Opens a ticket from the Tickets list with its row's open button; then waits
// for after (a selector within the ticket's pane) to show, when given.
export async function openFromQueue(page, qid, after) {
  const open = `#om-queue tr[data-qid="${qid}"] [data-omdashopen]`;
  await page.waitForSelector(open, { timeout: kWait });
  await page.click(open);
  if (after) await page.waitForSelector(`[data-omview="${qid}"] ${after}`, { visible: true, timeout: kWait });
}

// The notice of a ticket's pane (view, the pane's selector) once it says something.
export async function noticeOf(page, view) {
  await page.waitForFunction((v) => {
    const n = document.querySelector(v + ' [data-omnotice]');
    return n && n.textContent.trim().length > 0;
  }, { timeout: kWait, polling: 100 }, view);
  return page.$eval(view + ' [data-omnotice]', (n) => n.textContent);
}

// Picks an option of a select as a person does: a click opens its list, the
// arrow keys move to the option, Enter takes it; then the select shows the
// option, or shown when the page puts another one back. With prefix, the
// option is the one whose text begins with text.
export async function choose(page, selector, text, { shown = text, prefix = false } = {}) {
  const [at, now] = await page.$eval(selector, (s, t, p) => [[...s.options].findIndex((o) =>
    (p ? o.text.startsWith(t) : o.text === t)), s.selectedIndex], text, prefix);
  if (at < 0) throw new Error(`no option "${text}" in ${selector}`);
  await page.click(selector);
  for (let i = 0; i < Math.abs(at - now); i++) await page.keyboard.press(at > now ? 'ArrowDown' : 'ArrowUp');
  await page.keyboard.press('Enter');
  await page.waitForFunction((s, t, p) => {
    const o = document.querySelector(s).selectedOptions[0].text;
    return p ? o.startsWith(t) : o === t;
  }, { timeout: kWait, polling: 100 }, selector, shown, prefix);
}

// Replaces the text of a box as typed: click into it, select all, delete, type
// the new text (none leaves it empty).
export async function retype(page, selector, text = '') {
  await page.click(selector);
  await page.keyboard.down('Control');
  await page.keyboard.press('a');
  await page.keyboard.up('Control');
  await page.keyboard.press('Backspace');
  if (text) await page.keyboard.type(text);
}

// A 24 x 16 PNG filled with colour ('#rgb' or '#rrggbb'), made here rather than
// drawn in the page.
function filledPng(colour) {
  const hex = colour.length === 4 ? [...colour.slice(1)].map((c) => c + c).join('') : colour.slice(1);
  const rgb = [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16));
  const width = 24, height = 16;
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++) rows.set(rgb, y * (width * 3 + 1) + 1 + x * 3);
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'ascii');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);  // 8 bits, RGB
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}

// Pastes a small picture (a PNG file called name, filled with colour) into the
// rich editor box, as the clipboard would: the paste event is the one synthetic step.
export async function pastePicture(page, box, name, colour) {
  await page.evaluate((sel, n, bytes) => {
    const data = new DataTransfer();
    data.items.add(new File([new Uint8Array(bytes)], n, { type: 'image/png' }));
    document.querySelector(sel).dispatchEvent(
      new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  }, box, name, [...filledPng(colour)]);
}

// In the reply composer of the ticket view view: switches to the rich editor,
// types text and pastes a picture (name, filled with colour) after it, and
// waits until the editor holds it.
export async function writeRichWithPicture(page, view, text, name, colour) {
  await page.click(view + ' [data-ommd="richtoggle"]');
  await page.waitForSelector(view + ' [data-omrich]:not([hidden])');
  await page.click(view + ' [data-omrich]');
  await page.keyboard.type(text);
  await pastePicture(page, view + ' [data-omrich]', name, colour);
  await page.waitForSelector(view + ' [data-omrich] img[data-hvcid]');
}

// Opens a page of the portal (HV_PORTAL_URL) as a customer does: the help
// home, then a click on its card whose link is href; answers the page's answer.
export async function openFromPortalHome(page, href) {
  await page.goto(process.env.HV_PORTAL_URL + '/', { waitUntil: 'networkidle0' });
  const [answer] = await Promise.all([page.waitForNavigation({ waitUntil: 'networkidle0' }),
    page.click(`a.sv-card[href="${href}"]`)]);
  return answer;
}

// The portal's support form (page 14) reached from the help home: its answer,
// and the time it arrived, from which the form token's minimum age counts.
export async function openSupportForm(page) {
  const answer = await openFromPortalHome(page, '/?oid=14');
  return { answer, loaded: Date.now() };
}

// Chooses the support form's first real priority (the list opens on "choose").
export async function pickPriority(page) {
  const priority = await page.$eval('#req_priority', (s) => s.options[1].text);
  await choose(page, '#req_priority', priority);
}

// Waits until a form loaded at loaded (Date.now()) is past its token's minimum
// age of 4 s, so that the server takes it.
export async function tokenAged(loaded) {
  const wait = 4300 - (Date.now() - loaded);
  if (wait > 0) await new Promise((done) => setTimeout(done, wait));
}

// Keeps a screenshot of the whole page as name.png in HV_SCREENSHOTS (none
// when it is not set); { fullPage: false } takes the viewport alone.
export async function shot(page, name, options = {}) {
  const shots = process.env.HV_SCREENSHOTS;
  if (shots) await page.screenshot({ path: path.join(shots, name + '.png'), fullPage: true, ...options });
}

// Waits until the portal's chat window shows the visitor's own row with text.
export async function rowsSaying(page, text) {
  await page.waitForFunction((t) => [...document.querySelectorAll('#hcw-log .hcw-row--me .hc-text')]
    .some((e) => e.textContent === t), { timeout: kWait, polling: 100 }, text);
}

// Starts a chat from the portal's launcher: the pre-chat form filled (the
// address made from the name unless given) and one message sent, whose row
// comes back from the server's poll.
export async function startChat(page, name, message, email = name.toLowerCase().replace(/ /g, '.') + '@example.test') {
  await page.click('#hcw-launcher');
  await page.waitForSelector('#hcw-pre', { visible: true });
  await page.type('#hcw-name', name);
  await page.type('#hcw-email', email);
  await page.click('#hcw-pre button[type=submit]');
  await page.waitForSelector('#hcw-msg', { visible: true });
  await page.type('#hcw-msg', message);
  await page.click('#hcw-send');
  await rowsSaying(page, message);
}

// Runs body with a launched browser, which is closed afterwards whatever happened.
export async function withBrowser(body) {
  const browser = await launchBrowser();
  try {
    return await body(browser);
  } finally {
    await browser.close();
  }
}
