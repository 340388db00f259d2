// A visitor whose address has had its share of public mails in the window
// chats and ends the chat in a real browser (Debian's chromium, headless,
// driven by puppeteer-core against the portal of the calling test,
// HV_PORTAL_URL): the end answers "not mailed", and the closing text says the
// chat ended and where it was saved, but not that a transcript is on its way.
// The address is HV_CHAT_EMAIL; the screenshot goes to HV_SCREENSHOTS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { shot, startChat, withBrowser } from './hv_browser.mjs';

const base = process.env.HV_PORTAL_URL;
const email = process.env.HV_CHAT_EMAIL;

test('a transcript held back is not announced', () => withBrowser(async (browser) => {
  const page = await browser.newPage();
  await page.setViewport({ width: 1200, height: 900 });
  assert.equal((await page.goto(base + '/', { waitUntil: 'networkidle0' })).status(), 200);
  await startChat(page, 'Vic Tim', 'Is anyone there?', email);

  const endAnswered = page.waitForResponse((r) => (r.request().postData() || '').startsWith('act=end'));
  await page.click('#hcw-end');
  const answer = await (await endAnswered).text();
  assert.match(answer, /^CHAT-OK\n[A-Z]{3}-[A-Z0-9-]+\|0$/);
  await page.waitForSelector('#hcw-ended', { visible: true });
  const ended = await page.$eval('#hcw-ended', (e) => e.textContent);
  assert.match(ended, /This chat has ended\./);
  assert.match(ended, /saved as ticket [A-Z]{3}-/);
  assert.doesNotMatch(ended, /transcript/i);
  await shot(page, 'chat-ended-transcript-held', { fullPage: false });
}));
