// The visitor's live chat in a real browser: Debian's chromium, headless,
// driven by puppeteer-core against the portal the calling test runs
// (HV_PORTAL_URL, with the chat assistant switched on and a fake AI provider):
// the launcher's pre-chat form with two departments, a question answered by the
// assistant with its article card, a hand-over, a file sent and fetched back,
// the end of the chat, and the stand-alone widget page. Screenshots go to HV_SCREENSHOTS; the file to send
// is HV_CHAT_FILE and the fetched copy lands in HV_DOWNLOADS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { choose, kWait, shot, withBrowser } from './hv_browser.mjs';

const base = process.env.HV_PORTAL_URL;
const upload = process.env.HV_CHAT_FILE;
const downloads = process.env.HV_DOWNLOADS;

async function waitForDownload(name) {
  const file = path.join(downloads, name);
  for (let i = 0; i < 200; i++) {
    if (fs.existsSync(file) && !fs.existsSync(file + '.crdownload')) return fs.readFileSync(file, 'utf8');
    await new Promise((r) => setTimeout(r, 100));
  }
  return null;
}

test('visitor chat from the portal home page', () => withBrowser(async (browser) => {
  const page = await browser.newPage();
  await page.setViewport({ width: 1200, height: 900 });
  const cdp = await page.createCDPSession();
  await cdp.send('Page.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  assert.equal((await page.goto(base + '/', { waitUntil: 'networkidle0' })).status(), 200);

  await page.click('#hcw-launcher');
  await page.waitForSelector('#hcw-pre', { visible: true });
  const options = await page.$$eval('#hcw-dept option', (o) => o.map((x) => x.textContent));
  assert.deepEqual(options, ['Support', 'Sales']);
  await page.type('#hcw-name', 'Ada Lovelace');
  await page.type('#hcw-email', 'ada@example.test');
  await choose(page, '#hcw-dept', 'Sales');
  await shot(page, 'chat-prechat', { fullPage: false });
  await page.click('#hcw-pre button[type=submit]');
  await page.waitForSelector('#hcw-msg', { visible: true });

  await page.type('#hcw-msg', 'How do I clear a printer jam?');
  await page.click('#hcw-send');
  await page.waitForSelector('.hcw-row--them .hc-card', { timeout: kWait });
  const card = await page.$eval('.hcw-row--them .hc-card', (a) => ({ text: a.textContent, target: a.target,
                                                                     href: a.getAttribute('href') }));
  assert.equal(card.text, 'Clearing a printer jam \u2192');
  assert.equal(card.target, '_top');
  assert.equal(card.href, '/?oid=17&kbid=1');
  assert.match(await page.$eval('.hcw-row--them .hc-text', (e) => e.textContent), /tray two/);
  await shot(page, 'chat-assistant-answer', { fullPage: false });

  // Files wait for a person: ask for one, then send a file.
  await page.type('#hcw-msg', 'Can I talk to someone?');
  await page.click('#hcw-send');
  await page.waitForFunction(() => document.body.textContent.includes('Let me connect you with a support agent'),
                             { timeout: kWait });
  const [chooser] = await Promise.all([page.waitForFileChooser({ timeout: kWait }), page.click('label.hcw-attach')]);
  await chooser.accept([upload]);
  await page.waitForSelector('.hcw-row--me .hc-file[data-attid]', { timeout: kWait });
  const chip = await page.$eval('.hcw-row--me .hc-file[data-attid]', (b) => b.getAttribute('data-attname'));
  assert.equal(chip, 'invoice.txt');
  await page.click('.hcw-row--me .hc-file[data-attid]');
  assert.equal(await waitForDownload('invoice.txt'), 'invoice number 4711\n');
  await shot(page, 'chat-file', { fullPage: false });

  // The token and the rows outlive a page load.
  await page.goto(base + '/', { waitUntil: 'networkidle0' });
  await page.waitForSelector('.hcw-row--me .hc-file[data-attid]', { timeout: kWait });

  // A poll that crosses the end: one poll is held back until the end has been
  // answered, so it reaches the server after the chat ended and its answer
  // (the chat has ended) comes last. It must not take back what the end's
  // answer said about the transcript.
  await page.setRequestInterception(true);
  let held = null, heldSeen;
  const polled = new Promise((resolve) => { heldSeen = resolve; });
  page.on('request', (r) => {
    if (r.isInterceptResolutionHandled()) return;
    if (!held && r.method() === 'POST' && (r.postData() || '').startsWith('act=poll')) {
      held = r;
      heldSeen();
      return;
    }
    r.continue();
  });
  await polled;
  const endAnswered = page.waitForResponse((r) => (r.request().postData() || '').startsWith('act=end'));
  await page.click('#hcw-end');
  await endAnswered;
  const pollAnswered = page.waitForResponse((r) => r.request() === held);
  await held.continue();
  await pollAnswered;
  await page.setRequestInterception(false);
  await page.waitForSelector('#hcw-ended', { visible: true });
  const ended = await page.$eval('#hcw-ended', (e) => e.textContent);
  assert.match(ended, /This chat has ended\./);
  assert.match(ended, /saved as ticket [A-Z]{3}-/);
  assert.match(ended, /A transcript is on its way to ada@example\.test\./);
  await shot(page, 'chat-ended', { fullPage: false });

  // The stand-alone widget page starts a chat of its own the same way.
  const widget = await browser.newPage();
  await widget.setViewport({ width: 420, height: 700 });
  assert.equal((await widget.goto(base + '/?oid=19', { waitUntil: 'networkidle0' })).status(), 200);
  await widget.type('#hcw-name', 'Bea');
  await widget.type('#hcw-email', 'bea@example.test');
  await widget.click('#hcw-start button[type=submit]');
  await widget.waitForSelector('#hcw-msg', { visible: true });
  await widget.type('#hcw-msg', 'talk to someone please');
  await widget.click('#hcw-send');
  await widget.waitForFunction(() => document.body.textContent.includes('Let me connect you'), { timeout: kWait });
  await shot(widget, 'chat-widget-page', { fullPage: false });
}));
