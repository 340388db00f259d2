// The request form sent by Chromium over a slow uplink: the calling test runs
// this script, and so the browser, in a network namespace whose link to the
// server takes 1 KB a second (HV_PORTAL_URL names the server across it). It
// fills the form as a person would, attaches the file HV_FILES names, sends
// it (over HTTPS in the browser's own TLS records), and prints the ticket
// number the confirmation page shows ("TAG=...") and the POST requests the
// browser's network events saw ("POSTS=...") for the calling test.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { kWait, pickPriority, settled, shot, tokenAged, withBrowser } from './hv_browser.mjs';

test('support form sent over a 1 KB/s uplink', () => withBrowser(async (browser) => {
  const started = Date.now();
  const page = await browser.newPage();
  await page.setViewport({ width: 1200, height: 1400 });
  // Every request the network stack begins, redirects and resends included.
  const network = await page.target().createCDPSession();
  await network.send('Network.enable');
  let posts = 0;
  network.on('Network.requestWillBeSent', (e) => {
    if (e.request.method === 'POST') posts++;
  });
  // The form opened from a link to it, as a web site's "Contact support"
  // does: every page load crosses the slow link too.
  const answer = await page.goto(process.env.HV_PORTAL_URL + '/?oid=14', { waitUntil: 'networkidle0' });
  const loaded = Date.now();
  assert.equal(answer.status(), 200);
  console.log('FORM_SECONDS=' + (Date.now() - started) / 1000);
  await page.type('#req_name', 'Hill Farmer');
  await page.type('#req_email', 'farmer@example.test');
  await pickPriority(page);
  await page.type('#req_subject', 'Sent over a slow link');
  await settled(page);
  // The description as the form shows it: its editor where it runs, else the plain box.
  const rich = await page.$('#req_description-rich');
  const box = rich && (await rich.boundingBox()) ? '#req_description-rich' : '#req_description';
  await page.click(box);
  await page.keyboard.type('The file is attached.');
  const [chooser] = await Promise.all([page.waitForFileChooser({ timeout: kWait }), page.click('#req_attachments')]);
  await chooser.accept([process.env.HV_FILES]);
  assert.equal(await page.$eval('#req_attachments', (i) => i.files.length), 1, 'the file is picked');
  await tokenAged(loaded);
  const sent = Date.now();
  await page.click('#sv-submit');
  // 100 KB at 1 KB/s, and a lost segment's resend behind the link's queue:
  // longer than one wait of the browser's protocol may take.
  for (let tries = 3; ; tries--) {
    try {
      await page.waitForSelector('#sv-ticketnum', { timeout: kWait / 2 });
      break;
    } catch (e) {
      if (tries <= 1) throw e;
    }
  }
  // The time the upload took: the link's slowness shows in it.
  console.log('SEND_SECONDS=' + (Date.now() - sent) / 1000);
  const tag = await page.$eval('#sv-ticketnum', (e) => e.textContent);
  assert.match(tag, /^[A-Z]{3}-[A-Z0-9]{5}-\d{6}$/);
  console.log('TAG=' + tag);
  console.log('POSTS=' + posts);
  // The confirmation's own files still cross the slow link: its view once settled.
  await settled(page);
  await shot(page, 'portal-support-form-slow-link', { fullPage: false });
}));
