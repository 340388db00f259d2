// A visitor whose address has had its share of public mails in the window
// chats and ends the chat in a real browser (Debian's chromium, headless,
// driven by puppeteer-core against the portal of the calling test,
// HV_PORTAL_URL): the end answers "not mailed", and the closing text says the
// chat ended and where it was saved, but not that a transcript is on its way.
// The address is HV_CHAT_EMAIL; the screenshot goes to HV_SCREENSHOTS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { launchBrowser, kWait } from './hv_browser.mjs';

const base = process.env.HV_PORTAL_URL;
const shots = process.env.HV_SCREENSHOTS;
const email = process.env.HV_CHAT_EMAIL;

test('a transcript held back is not announced', async () => {
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1200, height: 900 });
    assert.equal((await page.goto(base + '/', { waitUntil: 'networkidle0' })).status(), 200);
    await page.click('#hcw-launcher');
    await page.waitForSelector('#hcw-pre', { visible: true });
    await page.type('#hcw-name', 'Vic Tim');
    await page.type('#hcw-email', email);
    await page.click('#hcw-pre button[type=submit]');
    await page.waitForSelector('#hcw-msg', { visible: true });
    await page.type('#hcw-msg', 'Is anyone there?');
    await page.click('#hcw-send');
    await page.waitForSelector('.hcw-row--me', { timeout: kWait });

    const endAnswered = page.waitForResponse((r) => (r.request().postData() || '').startsWith('act=end'));
    await page.click('#hcw-end');
    const answer = await (await endAnswered).text();
    assert.match(answer, /^CHAT-OK\n[A-Z]{3}-[A-Z0-9-]+\|0$/);
    await page.waitForSelector('#hcw-ended', { visible: true });
    const ended = await page.$eval('#hcw-ended', (e) => e.textContent);
    assert.match(ended, /This chat has ended\./);
    assert.match(ended, /saved as ticket [A-Z]{3}-/);
    assert.doesNotMatch(ended, /transcript/i);
    await page.screenshot({ path: path.join(shots, 'chat-ended-transcript-held.png') });
  } finally {
    await browser.close();
  }
});
