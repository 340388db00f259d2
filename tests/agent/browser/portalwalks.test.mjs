// The portal as a customer walks it, in Debian's chromium (headless, driven by
// puppeteer-core) against helvnd -console (HV_PORTAL_URL): the support form
// suggests a published article while its words are typed, and the link opens
// it; a mistyped address is caught beside the field before anything is sent;
// a request whose connection breaks is sent again with its description;
// "Chat with us" works on the knowledge-base, status and rating pages (the
// rating link is HV_RATING_PATH); a chat started on the home page goes on
// after a click to the knowledge base. Screenshots go to HV_SCREENSHOTS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { kWait, openFromPortalHome, openSupportForm, pickPriority, rowsSaying, shot, startChat, tokenAged, withBrowser }
  from './hv_browser.mjs';

const base = process.env.HV_PORTAL_URL;
const ratingPath = process.env.HV_RATING_PATH;
const kIncomplete = 'Enter a complete email address, like name@example.com - this is where we send our reply.';

// Fills the support form as a requester does: name, address, subject, a
// priority, and the description typed into its box.
async function fillForm(page, name, email, subject, description) {
  await page.type('#req_name', name);
  await page.type('#req_email', email);
  await page.type('#req_subject', subject);
  await pickPriority(page);
  await page.click('#req_description-rich');
  await page.keyboard.type(description);
}

test('the support form suggests a published article as its words are typed', () => withBrowser(async (browser) => {
  const page = await browser.newPage();
  await page.setViewport({ width: 1200, height: 1400 });
  assert.equal((await openSupportForm(page)).answer.status(), 200);
  assert.equal(await page.$eval('#sv-deflect-box', (e) => e.hidden), true, 'nothing is suggested before typing');
  await page.type('#req_subject', 'The printer shows a paper jam', { delay: 30 });
  await page.waitForSelector('#sv-deflect-list a', { visible: true, timeout: kWait });
  await page.click('#req_description-rich');
  await page.keyboard.type('It stopped in tray two.', { delay: 30 });
  await page.waitForFunction(() => document.getElementById('sv-deflect-say').textContent !== '', { timeout: kWait });
  const links = await page.$$eval('#sv-deflect-list li a', (l) => l.map((a) => ({ text: a.textContent,
    href: a.getAttribute('href'), target: a.target })));
  // The draft about printers is never suggested.
  assert.deepEqual(links, [{ text: 'Clearing a printer jam \u2192', href: '/?oid=17&kbid=101', target: '_blank' }]);
  assert.equal(await page.$eval('#sv-deflect-say', (e) => e.textContent), '1 help article may answer your question.');
  await shot(page, 'portal-form-suggestion');

  const opened = browser.waitForTarget((t) => t.url().includes('kbid=101'), { timeout: kWait });
  await page.click('#sv-deflect-list li a');
  const article = await (await opened).page();
  await article.waitForSelector('article h1', { timeout: kWait });
  assert.equal(await article.$eval('article h1', (h) => h.textContent), 'Clearing a printer jam');
  await article.setViewport({ width: 1200, height: 900 });
  await shot(article, 'portal-form-suggestion-opened');
}));

test('a mistyped address is shown before the form is sent', () => withBrowser(async (browser) => {
  const page = await browser.newPage();
  await page.setViewport({ width: 1200, height: 1400 });
  const { loaded } = await openSupportForm(page);
  let posts = 0;
  page.on('request', (r) => { if (r.method() === 'POST') posts++; });
  await fillForm(page, 'Ada Lovelace', 'ada@example', 'Invoice address', 'Please change the address on my invoice.');
  assert.equal(await page.$eval('#req_email-clienterr', (e) => e.hidden), true);
  await page.click('#sv-submit');
  await page.waitForSelector('#req_email-clienterr', { visible: true, timeout: kWait });
  assert.equal(await page.$eval('#req_email-clienterr', (e) => e.textContent), kIncomplete);
  assert.equal(await page.$eval('#req_email', (e) => e.getAttribute('aria-invalid')), 'true');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'req_email');
  assert.equal(posts, 0, 'nothing was sent');
  assert.equal(await page.$('#sv-errsummary'), null, 'no round trip to the server');
  await shot(page, 'portal-form-email-check');

  // Completing the address clears the note, and the request goes out.
  await page.type('#req_email', '.test');
  await page.waitForSelector('#req_email-clienterr', { hidden: true, timeout: kWait });
  await tokenAged(loaded);
  await page.click('#sv-submit');
  await page.waitForSelector('#sv-ticketnum', { timeout: kWait });
  assert.equal(await page.$eval('#sv-contactemail', (e) => e.textContent), 'ada@example.test');
}));

test('a request whose connection breaks on the way is sent again with its description', () => withBrowser(async (browser) => {
  const page = await browser.newPage();
  await page.setViewport({ width: 1200, height: 1400 });
  // The network drops the first request the form sends.
  await page.setRequestInterception(true);
  let dropped = 0;
  page.on('request', (r) => {
    if (r.method() === 'POST' && dropped++ === 0) r.abort('connectionreset');
    else r.continue();
  });
  const { loaded } = await openSupportForm(page);
  await fillForm(page, 'Bo Brown', 'bo@example.test', 'Broken connection', 'Typed before the line dropped.');
  await tokenAged(loaded);
  await page.click('#sv-submit');
  await page.waitForSelector('#sv-ticketnum, #sv-errsummary', { timeout: kWait });
  assert.equal(await page.$('#sv-errsummary'), null, 'the server refused the request sent again');
  assert.notEqual(await page.$('#sv-ticketnum'), null);
  assert.equal(dropped, 2, 'the form went out twice');
}));

test('"Chat with us" works on the knowledge-base, status and rating pages', () => withBrowser(async (browser) => {
  for (const [name, where, message] of [['kb', '/?oid=17', 'Hello from the knowledge base'],
                                        ['status', '/?oid=16', 'Hello from the status page'],
                                        ['rating', ratingPath, 'Hello from the rating page']]) {
    // Each page in a fresh context: no chat carried over from the one before.
    const context = await browser.createIncognitoBrowserContext();
    const page = await context.newPage();
    await page.setViewport({ width: 1200, height: 900 });
    // The knowledge base and the status page are cards of the help home; the rating page is the mail's link.
    const answer = name === 'rating' ? await page.goto(base + where, { waitUntil: 'networkidle0' })
      : await openFromPortalHome(page, where);
    assert.equal(answer.status(), 200, name);
    await startChat(page, 'Kim ' + name, message);
    await shot(page, 'portal-chat-' + name);
    await context.close();
  }
}));

test('a chat started on the home page continues on the knowledge-base page', () => withBrowser(async (browser) => {
  const page = await browser.newPage();
  await page.setViewport({ width: 1200, height: 900 });
  await page.goto(base + '/', { waitUntil: 'networkidle0' });
  await startChat(page, 'Lee Home', 'Started on the home page');
  await Promise.all([page.waitForNavigation({ waitUntil: 'networkidle0' }),
                     page.click('.sv-nav a[href="/?oid=17"]')]);
  assert.match(await page.title(), /^Knowledge base/);
  // The window is open again with the conversation, and the same chat takes the next message.
  await page.waitForSelector('#hcw-msg', { visible: true, timeout: kWait });
  await rowsSaying(page, 'Started on the home page');
  await page.type('#hcw-msg', 'Still here on the knowledge base');
  await page.click('#hcw-send');
  await rowsSaying(page, 'Still here on the knowledge base');
  assert.equal(await page.$eval('#hcw-err', (e) => e.hidden), true);
  await shot(page, 'portal-chat-continues');
}));
