// The request form in a real browser: Debian's chromium, headless, driven by
// puppeteer-core against the portal the calling test runs (HV_PORTAL_URL). It
// fills the form as a person would (names, e-mail, custom fields, priority,
// subject, a description with a pasted picture, two attached files from
// HV_FILES), waits past the form token's minimum age, submits, and prints the
// ticket number the confirmation page shows ("TAG=...") for the calling test.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { launchBrowser, kWait } from './hv_browser.mjs';

const base = process.env.HV_PORTAL_URL;
const shots = process.env.HV_SCREENSHOTS;
const files = (process.env.HV_FILES || '').split(',').filter(Boolean);

test('support form submitted in chromium', async () => {
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1200, height: 1400 });
    const answer = await page.goto(base + '/?oid=14', { waitUntil: 'networkidle0' });
    const loaded = Date.now();
    assert.equal(answer.status(), 200);
    await page.type('#req_name', 'Grace Hopper');
    await page.type('#req_email', 'grace@example.test');
    await page.type('#cf_1', '3');
    await page.select('#cf_2', '11');
    const priority = await page.$eval('#req_priority', (s) => s.options[1].value);
    await page.select('#req_priority', priority);
    await page.type('#req_subject', 'Cannot print the report');
    await page.waitForSelector('#req_description-rich');
    await page.click('#req_description-rich');
    await page.keyboard.type('The printer shows this: ');
    // A picture pasted into the description, made on a canvas.
    await page.evaluate(async () => {
      const canvas = document.createElement('canvas');
      canvas.width = 24;
      canvas.height = 16;
      const g = canvas.getContext('2d');
      g.fillStyle = '#c0392b';
      g.fillRect(0, 0, 24, 16);
      const blob = await new Promise((done) => canvas.toBlob(done, 'image/png'));
      const data = new DataTransfer();
      data.items.add(new File([blob], 'image.png', { type: 'image/png' }));
      const box = document.getElementById('req_description-rich');
      box.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    });
    assert.equal(await page.$$eval('#req_description-rich img', (l) => l.length), 1, 'the picture shows');
    const input = await page.$('#req_attachments');
    await input.uploadFile(...files);
    const wait = 4300 - (Date.now() - loaded);
    if (wait > 0) await new Promise((done) => setTimeout(done, wait));
    if (shots) await page.screenshot({ path: path.join(shots, 'portal-support-form-filled.png'), fullPage: true });
    await page.click('#sv-submit');
    await page.waitForSelector('#sv-ticketnum', { timeout: kWait });
    const shown = await page.evaluate(() => ({
      tag: document.getElementById('sv-ticketnum').textContent,
      email: document.getElementById('sv-contactemail').textContent,
    }));
    assert.match(shown.tag, /^[A-Z]{3}-[A-Z0-9]{5}-\d{6}$/);
    assert.equal(shown.email, 'grace@example.test');
    if (shots) await page.screenshot({ path: path.join(shots, 'portal-support-form-confirmation.png'), fullPage: true });
    console.log('TAG=' + shown.tag);
  } finally {
    await browser.close();
  }
});
