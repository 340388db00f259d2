// The Tickets section and a ticket tab in a real browser: Debian's chromium,
// headless, driven by puppeteer-core against the helvnd the calling test seeded
// (HV_AGENT_URL). Ticket 1 holds a raw-HTML requester message with a script and
// an onerror picture, and an e-mail whose picture lives on page 57.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { kWait, openFromQueue, shot, signIn, withBrowser } from './hv_browser.mjs';

const base = process.env.HV_AGENT_URL;

test('the queue opens a ticket whose hostile HTML stays inert', () => withBrowser(async (browser) => {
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
  await new Promise((r) => setTimeout(r, 1000));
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
