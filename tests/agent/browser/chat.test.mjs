// The agent chat console in a real browser: sign in, switch online, pick up the
// waiting visitor, answer, see the visitor's reply and file chip, end the chat.
// The visitor acts through the store from the calling test (HV_AGENT_URL is the
// helvnd it started); screenshots go to HV_SCREENSHOTS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { kWait, settled, shot, signedInPage, withBrowser } from './hv_browser.mjs';


test('an agent picks up a visitor, answers and ends the chat', () => withBrowser(async (browser) => {
  const context = await browser.createIncognitoBrowserContext();
  const page = await signedInPage(context, { width: 1300, height: 900 });

  await page.click('[data-omtab="chat"]');
  await page.waitForSelector('[data-chatonline]', { visible: true });
  await page.click('[data-chatonline]');  // online: the heartbeat goes out at once
  await shot(page, 'chat-agent-1-online', { fullPage: false });

  // The visitor starts a chat (the calling test waits for the online heartbeat): one list interval later.
  // The list is redrawn every few seconds: the button is found again for each step, not held.
  await page.waitForSelector('[data-chatclaim]', { visible: true, timeout: kWait });
  assert.equal(await page.$eval('[data-chatlists] .hc-listrow-name', (e) => e.textContent), 'Vera Visitor');
  assert.equal(await page.$eval('[data-chatclaim]', (e) => e.textContent), 'Pick up');
  await shot(page, 'chat-agent-2-waiting', { fullPage: false });
  await page.click('[data-chatclaim]');
  await page.waitForSelector('[data-chatconv]:not([hidden]) .hc-msg--them', { timeout: kWait });
  assert.match(await page.$eval('[data-chatthread]', (e) => e.textContent), /my order is late/);
  assert.equal(await page.$eval('[data-chatname]', (e) => e.textContent), 'Vera Visitor');

  await page.type('[data-chatmsg]', 'Hello Vera, I am looking into it.');
  await page.click('[data-chatform] button[type=submit]');
  await page.waitForSelector('.hc-msg--me', { timeout: kWait });
  await shot(page, 'chat-agent-3-answered', { fullPage: false });

  // The visitor's reply and file arrive with the next polls; the chip links to the download page.
  await page.waitForSelector('[data-chatthread] a.hc-file', { timeout: kWait });
  const href = await page.$eval('[data-chatthread] a.hc-file', (e) => e.getAttribute('href'));
  assert.match(href, /^\/agent\/57\?qid=\d+&attid=\d+$/);
  assert.equal(await page.$eval('[data-chatthread] a.hc-file .hc-file-n', (e) => e.textContent), 'receipt.txt');
  assert.match(await page.$eval('[data-chatthread]', (e) => e.textContent), /Here is the receipt/);
  // A click on the chip downloads the file, as it would for the agent.
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'hv-chat-dl-'));
  try {
    const cdp = await page.target().createCDPSession();
    await cdp.send('Page.setDownloadBehavior', { behavior: 'allow', downloadPath: folder });
    await page.click('[data-chatthread] a.hc-file');
    const file = path.join(folder, 'receipt.txt');
    const deadline = Date.now() + kWait;
    while (!(fs.existsSync(file) && fs.readFileSync(file, 'utf8') === 'paid 42') && Date.now() < deadline)
      await new Promise((r) => setTimeout(r, 100));
    assert.equal(fs.readFileSync(file, 'utf8'), 'paid 42');
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
  await shot(page, 'chat-agent-4-file', { fullPage: false });

  await page.click('[data-chatclose]');
  await page.waitForFunction(() => /You ended the chat\./.test(document.querySelector('[data-chatthread]').textContent),
                             { timeout: kWait });
  await page.waitForFunction(() => /No active chats\./.test(document.querySelector('[data-chatlists]').textContent),
                             { timeout: kWait });
  await shot(page, 'chat-agent-5-ended', { fullPage: false });
}));

test('the console says once that the visitor left', () => withBrowser(async (browser) => {
  const page = await signedInPage(browser, { width: 1300, height: 900 });
  await page.click('[data-omtab="chat"]');
  await page.waitForSelector('[data-chatclaim]', { visible: true, timeout: kWait });
  assert.equal(await page.$eval('[data-chatlists] .hc-listrow-name', (e) => e.textContent), 'Leo Leaving');
  await page.click('[data-chatclaim]');
  await page.waitForSelector('[data-chatconv]:not([hidden])');
  // The calling test ends the chat from the visitor's side once it is claimed.
  await page.waitForFunction(() => /The visitor left the chat\./.test(document.querySelector('[data-chatthread]').textContent),
                             { timeout: kWait });
  // One more poll of the conversation answered and shown: the notice is still written once.
  await page.waitForResponse((r) => r.url().endsWith('/agent/46') && /act=poll/.test(r.request().postData() || ''),
    { timeout: kWait });
  await settled(page);
  const left = await page.$$eval('.hc-left', (els) => els.filter((e) => e.textContent === 'The visitor left the chat.').length);
  assert.equal(left, 1);
  assert.equal(await page.$eval('[data-chatform]', (e) => e.hidden), true);
  assert.equal(await page.$eval('[data-chatclose]', (e) => e.offsetParent === null), true, '"End chat" is gone');
  await shot(page, 'chat-agent-6-visitor-left', { fullPage: false });
}));
