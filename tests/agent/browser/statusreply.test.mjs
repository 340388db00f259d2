// The requester's reply in a real browser: Debian's chromium, headless, driven
// by puppeteer-core against the portal the calling test runs (HV_PORTAL_URL).
// It looks the ticket up with its number and address (HV_TAG, HV_EMAIL), writes
// a reply in the rich editor with a pasted picture, sends it, and takes a
// screenshot of the refreshed ticket view.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { kWait, pastePicture, shot, withBrowser } from './hv_browser.mjs';

const base = process.env.HV_PORTAL_URL;

test('rich reply with a pasted picture from the status page', () => withBrowser(async (browser) => {
  const page = await browser.newPage();
  await page.setViewport({ width: 1200, height: 1400 });
  const answer = await page.goto(base + '/?oid=16', { waitUntil: 'networkidle0' });
  assert.equal(answer.status(), 200);
  await page.type('#check_ticketnum', process.env.HV_TAG);
  await page.type('#check_email', process.env.HV_EMAIL);
  await Promise.all([page.waitForNavigation({ waitUntil: 'networkidle0' }), page.click('.sv-btn--primary[type=submit]')]);
  await page.waitForSelector('#replytext-rich');
  await page.click('#replytext-rich');
  await page.keyboard.type('Here is what the screen shows: ');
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
