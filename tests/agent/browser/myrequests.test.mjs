// The "View my requests" link in a real browser: Debian's chromium, headless,
// driven by puppeteer-core. It opens the mailed link the calling test hands
// over (HV_LINK), saves a screenshot, and prints the ticket numbers of the
// cards in page order ("CARDS=a,b,...") and the empty-list text when shown.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { shot, withBrowser } from './hv_browser.mjs';

const link = process.env.HV_LINK;

test('requests link opened in chromium', () => withBrowser(async (browser) => {
  const page = await browser.newPage();
  await page.setViewport({ width: 1100, height: 1200 });
  const answer = await page.goto(link, { waitUntil: 'networkidle0' });
  assert.equal(answer.status(), 200);
  assert.equal(answer.headers()['referrer-policy'], 'no-referrer');
  const heading = await page.$eval('.sv-status-head h1', (h) => h.textContent);
  assert.equal(heading, 'Your requests');
  const tags = await page.$$eval('.sv-req-card .sv-mono', (list) => list.map((e) => e.textContent));
  console.log('CARDS=' + tags.join(','));
  const badges = await page.$$eval('.sv-req-card .sv-badge', (list) => list.map((e) => e.textContent));
  console.log('BADGES=' + badges.join(','));
  await shot(page, 'portal-my-requests');
}));
