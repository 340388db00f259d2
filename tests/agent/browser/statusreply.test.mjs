// The requester's reply in a real browser: Debian's chromium, headless, driven
// by puppeteer-core against the portal the calling test runs (HV_PORTAL_URL).
// It opens the status page from the help home, looks the ticket up with its
// number and address (HV_TAG, HV_EMAIL), writes a reply in the rich editor (a
// word made bold with Ctrl+B, a pasted picture), sends it, and takes a
// screenshot of the refreshed ticket view.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { kWait, openFromPortalHome, pastePicture, shot, withBrowser } from './hv_browser.mjs';

test('rich reply with a pasted picture from the status page', () => withBrowser(async (browser) => {
  const page = await browser.newPage();
  await page.setViewport({ width: 1200, height: 1400 });
  const answer = await openFromPortalHome(page, '/?oid=16');
  assert.equal(answer.status(), 200);
  // The breadcrumb separates its steps, and the back button keeps the blank between its arrow and its words.
  assert.equal(await page.$eval('.sv-crumbs li + li', (e) => getComputedStyle(e, '::before').content), '"/"');
  const blank = await page.$eval('a.sv-back', (a) => {
    const words = document.createRange();
    words.selectNodeContents(a.lastChild);
    return words.getBoundingClientRect().left - a.querySelector('span').getBoundingClientRect().right;
  });
  assert.ok(blank >= 3, 'the arrow and the words stand apart: ' + blank);
  await shot(page, 'portal-status-crumbs-and-back');
  await page.type('#check_ticketnum', process.env.HV_TAG);
  await page.type('#check_email', process.env.HV_EMAIL);
  await Promise.all([page.waitForNavigation({ waitUntil: 'networkidle0' }), page.click('.sv-btn--primary[type=submit]')]);
  await page.waitForSelector('#replytext-rich');
  // The rich box takes keys, not Markdown: the hint says so.
  const hint = await page.$eval('#replytext-hint', (e) => e.textContent);
  assert.ok(!hint.includes('**'), hint);
  await page.click('#replytext-rich');
  const bold = async () => {
    await page.keyboard.down('Control');
    await page.keyboard.press('b');
    await page.keyboard.up('Control');
  };
  await page.keyboard.type('It is ');
  await bold();
  await page.keyboard.type('thick');
  await bold();
  await page.keyboard.type(' toner. Here is what the screen shows: ');
  await pastePicture(page, '#replytext-rich', 'image.png', '#2e86c1');
  assert.equal(await page.$$eval('#replytext-rich img', (l) => l.length), 1, 'the picture shows');
  // The editor posts with fetch and writes the answer into the page.
  await page.click('.sv-reply-form button[type=submit]');
  await page.waitForFunction(() => document.querySelector('.sv-alert'), { timeout: kWait });
  await page.waitForFunction(
    () => [...document.querySelectorAll('.sv-msg-rich img')].some((i) => i.complete && i.naturalWidth > 0),
    { timeout: kWait },
  );
  const alert = await page.$eval('.sv-alert', (e) => e.textContent);
  assert.equal(alert, 'Your reply was added to the request.');
  const pictures = await page.$$eval('.sv-msg-rich img', (l) => l.map((i) => i.getAttribute('src')));
  assert.ok(pictures.some((s) => /atok=[0-9a-f]{40}/.test(s)), 'the stored picture is a tokened link');
  const loaded = await page.$$eval('.sv-msg-rich img', (l) => l.filter((i) => i.complete && i.naturalWidth > 0).length);
  assert.ok(loaded >= 1, 'the picture loads through its token');
  await shot(page, 'portal-status-rich-reply');
  console.log('REPLIED');
}));
