// The request form in a real browser: Debian's chromium, headless, driven by
// puppeteer-core against the portal the calling test runs (HV_PORTAL_URL). It
// fills the form as a person would (names, e-mail, custom fields, priority,
// subject, a description with a pasted picture, two attached files from
// HV_FILES), waits past the form token's minimum age, submits, and prints the
// ticket number the confirmation page shows ("TAG=...") for the calling test.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { choose, kWait, openSupportForm, pastePicture, pickPriority, shot, tokenAged, withBrowser } from './hv_browser.mjs';

const files = (process.env.HV_FILES || '').split(',').filter(Boolean);

test('support form submitted in chromium', () => withBrowser(async (browser) => {
  const page = await browser.newPage();
  await page.setViewport({ width: 1200, height: 1400 });
  const { answer, loaded } = await openSupportForm(page);
  assert.equal(answer.status(), 200);
  await page.type('#req_name', 'Grace Hopper');
  await page.type('#req_email', 'grace@example.test');
  await page.type('#cf_1', '3');
  await choose(page, '#cf_2', await page.$eval('#cf_2 option[value="11"]', (o) => o.text));
  await pickPriority(page);
  await page.type('#req_subject', 'Cannot print the report');
  await page.waitForSelector('#req_description-rich');
  await page.click('#req_description-rich');
  await page.keyboard.type('The printer shows this: ');
  // A picture pasted into the description, made on a canvas.
  await pastePicture(page, '#req_description-rich', 'image.png', '#c0392b');
  assert.equal(await page.$$eval('#req_description-rich img', (l) => l.length), 1, 'the picture shows');
  // The files picked in the chooser the field opens, as a person does.
  const [chooser] = await Promise.all([page.waitForFileChooser({ timeout: kWait }), page.click('#req_attachments')]);
  await chooser.accept(files);
  assert.equal(await page.$eval('#req_attachments', (i) => i.files.length), files.length, 'the files are picked');
  await tokenAged(loaded);
  await shot(page, 'portal-support-form-filled');
  await page.click('#sv-submit');
  await page.waitForSelector('#sv-ticketnum', { timeout: kWait });
  const shown = await page.evaluate(() => ({
    tag: document.getElementById('sv-ticketnum').textContent,
    email: document.getElementById('sv-contactemail').textContent,
  }));
  assert.match(shown.tag, /^[A-Z]{3}-[A-Z0-9]{5}-\d{6}$/);
  assert.equal(shown.email, 'grace@example.test');
  await shot(page, 'portal-support-form-confirmation');
  console.log('TAG=' + shown.tag);
}));
