// The Tickets section and a ticket tab in a real browser: Debian's chromium,
// headless, driven by puppeteer-core against the helvnd the calling test seeded
// (HV_AGENT_URL), which names the walks to run in HV_WALKS. Ticket 1 holds a
// raw-HTML requester message with a script and an onerror picture, an e-mail
// whose picture lives on page 57 and a message with the file notes.bin
// (HV_FILE_BYTES bytes of a pattern the walk makes again).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { kWait, openFromQueue, retype, sessionBar, settled, shot, signedInPage, signIn, signOutElsewhere, withBrowser }
  from './hv_browser.mjs';

const base = process.env.HV_AGENT_URL;
const walks = (process.env.HV_WALKS || '').split(',');
const walk = (name, body) => test(name, { skip: !walks.includes(name) }, body);

// The bytes of notes.bin as the calling test stored them.
function fileBytes() {
  const n = Number(process.env.HV_FILE_BYTES || 0);
  return Buffer.from(Array.from({ length: n }, (_, i) => (i * 7 + 3) & 255));
}

// Lets the browser save downloads into a folder of its own, which it answers;
// the folder goes when the browser closes.
async function downloadsInto(browser) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'hv-downloads-'));
  browser.once('disconnected', () => fs.rmSync(folder, { recursive: true, force: true }));
  const cdp = await browser.target().createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: folder, eventsEnabled: true });
  return folder;
}

// Waits until the folder holds the finished file name; answers its bytes.
async function savedFile(folder, name) {
  const file = path.join(folder, name);
  const deadline = Date.now() + kWait;
  for (;;) {
    const names = fs.readdirSync(folder);
    if (names.includes(name) && !names.some((n) => n.endsWith('.crdownload'))) return fs.readFileSync(file);
    if (Date.now() > deadline) throw new Error('no ' + name + ' in ' + names.join(', '));
    await new Promise((r) => setTimeout(r, 100));
  }
}

const viewport = { width: 1400, height: 1000 };
const file = 'a.om-attdl[data-navdl="notes.bin"]';
const attachment = '[data-omview="1"] ' + file;

walk('inert', () => withBrowser(async (browser) => {
  const page = await browser.newPage();
  const requests = [];
  const pictures = [];
  const answered = [];
  const blocked = [];
  page.on('request', (r) => requests.push(r.url()));
  page.on('requestfinished', (r) => answered.push(r.url()));
  page.on('requestfailed', (r) => blocked.push(r.url() + ' ' + (r.failure() || {}).errorText));
  page.on('response', (r) => {
    if (r.url().includes('/agent/57?')) pictures.push({ url: r.url(), status: r.status() });
  });
  await signIn(page);

  // The Tickets section fills from page 33.
  await page.waitForSelector('#om-queue tr[data-qid="1"]', { timeout: kWait });
  const rows = await page.$$eval('#om-queue tr[data-qid]', (r) => r.length);
  assert.equal(rows, 2);
  await shot(page, 'agent-tickets');

  // The filter works on the row keys alone.
  await page.type('[data-omfilter]', 'req2');
  const visible = await page.$$eval('#om-queue tr[data-qid]', (r) => r.filter((x) => !x.hidden).map((x) => x.dataset.qid));
  assert.deepEqual(visible, ['2']);
  await page.click('[data-omfilter]', { clickCount: 3 });
  await page.keyboard.press('Backspace');
  assert.equal(await page.$$eval('#om-queue tr[data-qid]', (r) => r.filter((x) => !x.hidden).length), 2);

  await openFromQueue(page, 1, '.om-detail');
  const sandboxes = await page.$$eval('iframe.om-msg-frame', (f) => f.map((x) => x.getAttribute('sandbox')));
  assert.ok(sandboxes.includes('allow-same-origin'));
  assert.ok(sandboxes.includes('allow-same-origin allow-popups allow-popups-to-escape-sandbox'));
  assert.ok(sandboxes.every((s) => !s.includes('allow-scripts')));
  // Let the frames load, then look for any sign the hostile message ran.
  await page.waitForFunction(() => [...document.querySelectorAll('iframe.om-msg-frame')]
    .every((f) => f.contentDocument && f.contentDocument.readyState === 'complete'), { timeout: kWait });
  await settled(page);
  await page.waitForNetworkIdle({ idleTime: 300, timeout: kWait });
  const flag = await page.evaluate(() => window.hvPwned);
  assert.equal(flag, undefined, 'no script of the message ran');
  const frameFlags = await page.$$eval('iframe.om-msg-frame', (f) => f.map((x) => {
    try { return x.contentWindow.hvPwned; } catch (e) { return 'blocked'; }
  }));
  assert.ok(frameFlags.every((v) => v == null || v === 'blocked'), JSON.stringify(frameFlags));
  // Nothing left the page: every request went to this server, and the frame's policy
  // stopped the onerror picture before it reached the network.
  assert.ok(requests.every((u) => u.startsWith(base)), requests.join('\n'));
  assert.ok(!answered.some((u) => /\/x$/.test(u)), 'the hostile picture was never fetched: ' + blocked.join('\n'));
  // The e-mail picture came from page 57.
  assert.ok(pictures.some((p) => p.status === 200), JSON.stringify(pictures));
  await shot(page, 'agent-ticket-detail');

  // The composer preview renders Markdown through page 47.
  await page.type('[data-omview="1"] [data-ombody]', '**bold** [x](javascript:alert(1))');
  await page.click('[data-omview="1"] [data-ompreview]');
  await page.waitForFunction(() => {
    const p = document.querySelector('[data-omview="1"] [data-ompreviewpane]');
    return p && p.innerHTML.includes('<strong>bold</strong>');
  }, { timeout: kWait });
  const preview = await page.$eval('[data-omview="1"] [data-ompreviewpane]', (p) => p.innerHTML);
  assert.ok(!preview.includes('href="javascript'));
}));

// Header session mode: the file is fetched with the session header and saved as it was stored.
walk('download-header', () => withBrowser(async (browser) => {
  const folder = await downloadsInto(browser);
  const page = await signedInPage(browser, viewport);
  assert.equal(await page.evaluate(() => document.body.getAttribute('data-sessionmode')), 'header');
  await openFromQueue(page, 1, file);
  await page.click(attachment);
  assert.ok((await savedFile(folder, 'notes.bin')).equals(fileBytes()), 'the saved file is the stored one');
  await shot(page, 'agent-download-header', { fullPage: false });
}));

// Cookie mode: once the session has ended (signed out in another tab), a click saves nothing and says so.
walk('download-ended', () => withBrowser(async (browser) => {
  const folder = await downloadsInto(browser);
  const page = await signedInPage(browser, viewport);
  await openFromQueue(page, 1, file);
  await signOutElsewhere(browser);
  await page.bringToFront();
  await page.click(attachment);
  await sessionBar(page, /Your session has ended\./);
  assert.deepEqual(fs.readdirSync(folder), [], 'nothing was saved');
  await shot(page, 'agent-download-session-ended', { fullPage: false });
}));

// Ctrl+B (Ctrl+I) with nothing selected opens a pair; pressed again after the words, it closes it.
walk('compose-keys', () => withBrowser(async (browser) => {
  const page = await signedInPage(browser, viewport);
  const box = '[data-omview="1"] .om-composer [data-ombody]';
  await openFromQueue(page, 1, '.om-composer [data-ombody]');
  for (const [key, word, mark] of [['b', 'bold', '**'], ['i', 'italic', '*']]) {
    await retype(page, box);
    const press = async () => {
      await page.keyboard.down('Control');
      await page.keyboard.press(key);
      await page.keyboard.up('Control');
    };
    await press();
    await page.keyboard.type(word);
    await press();
    await page.keyboard.type(' x');
    assert.equal(await page.$eval(box, (e) => e.value), mark + word + mark + ' x');
  }
  await shot(page, 'agent-compose-keys', { fullPage: false });
}));

// A full-text search, then the box edited: the list follows the box again and polls again.
walk('search', () => withBrowser(async (browser) => {
  const page = await signedInPage(browser, viewport);
  await page.waitForSelector('#om-queue tr[data-qid="3"]', { timeout: kWait });
  const shown = () => page.$$eval('#om-queue tr[data-qid]', (r) => r.filter((x) => !x.hidden).map((x) => x.dataset.qid));
  await retype(page, '[data-omfilter]', 'billed');
  // The index may still be catching up with the seeded messages: Enter again until it answers the hit.
  for (let tries = 0; ; tries++) {
    await page.keyboard.press('Enter');
    await settled(page);
    if ((await shown()).join() === '3') break;
    assert.ok(tries < 120, 'the search never found the message');
    await new Promise((r) => setTimeout(r, 1000));
  }
  assert.equal(await page.$eval('[data-omcount]', (e) => e.textContent), '1 search result for \u201cbilled\u201d');
  await shot(page, 'agent-search-results', { fullPage: false });
  // Meanwhile the calling test adds ticket 4 about toner, once it has seen this search.
  await retype(page, '[data-omfilter]', 'toner');
  await page.waitForFunction(() => {
    const rows = [...document.querySelectorAll('#om-queue tr[data-qid]')].filter((x) => !x.hidden);
    return rows.map((x) => x.dataset.qid).sort().join() === '2,4';
  }, { timeout: kWait, polling: 200 });
  assert.match(await page.$eval('[data-omcount]', (e) => e.textContent), /^2 of \d+$/);
  await shot(page, 'agent-search-ended', { fullPage: false });
}));

// The looks of the list and the ticket tabs at 1,400 px.
walk('looks', () => withBrowser(async (browser) => {
  const page = await signedInPage(browser, viewport);
  await page.waitForSelector('#om-queue tr[data-qid="3"]', { timeout: kWait });
  // The filter's placeholder fits its box, measured in the box's own font.
  const fit = await page.$eval('[data-omfilter]', (box) => {
    const style = getComputedStyle(box);
    const context = new OffscreenCanvas(1, 1).getContext('2d');
    context.font = style.font;
    return { text: context.measureText(box.placeholder).width,
      room: box.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) };
  });
  assert.ok(fit.text <= fit.room, JSON.stringify(fit));
  // Three ticket tabs: each label stays on one line.
  for (const qid of [1, 2, 3]) {
    await page.click('[data-omtab="list"]');
    await openFromQueue(page, qid, '.om-detail');
  }
  const tabs = await page.$$eval('.om-tab', (l) => l.map((t) => {
    const line = parseFloat(getComputedStyle(t).lineHeight) || parseFloat(getComputedStyle(t).fontSize) * 1.4;
    const r = document.createRange();
    r.selectNodeContents(t);
    return { label: t.textContent, lines: r.getClientRects().length, height: r.getBoundingClientRect().height, line };
  }));
  for (const t of tabs) assert.ok(t.lines === 1 && t.height < t.line * 1.5, JSON.stringify(t));
  // The composer's action row keeps its parts apart.
  const gap = await page.$eval('[data-omview="3"] .om-composer-actions', (row) => {
    const note = row.querySelector('.om-check').getBoundingClientRect();
    const status = row.querySelector('.om-composer-statuslabel').getBoundingClientRect();
    return status.top >= note.bottom ? 1 : status.left - note.right;
  });
  assert.ok(gap > 0, 'the note switch and "On send:" do not touch: ' + gap);
  await shot(page, 'agent-looks-tabs', { fullPage: false });
}));
