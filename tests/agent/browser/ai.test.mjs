// The AI controls of a ticket in a real browser: Debian's chromium, headless,
// driven by puppeteer-core against the helvnd the calling test started
// (HV_AGENT_URL), whose hook 8 answers Markdown with a hostile picture and
// hook 1 keeps the agent's own instructions. Screenshots go to HV_SCREENSHOTS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { kWait, openFromQueue, retype, settled, shot, signedInPage, withBrowser } from './hv_browser.mjs';

const base = process.env.HV_AGENT_URL;
const hostile = '**bold** <img src=x onerror="window.hvPwned=1">';

async function openInstructions(page) {
  await page.bringToFront();
  await page.click('[data-omview="10"] [data-omaiinsbtn]');
  await page.waitForFunction(() => {
    const t = document.querySelector('[data-omview="10"] [data-omaiinstext]');
    return t && t.value === 'Be brief.';
  }, { timeout: kWait, polling: 100 });
}
// Drafts with one hook of the "Draft with AI" menu, opening the menu first when it is closed.
async function draftWith(page, hook) {
  const menu = '[data-omview="10"] [data-omaimenu]';
  if (!(await page.$eval(menu, (d) => d.open))) await page.click(menu + ' [data-omaimenubtn]');
  await page.click(`${menu} [data-omaihook="${hook}"]`);
}

test('drafts, summary, check notes and instructions in two windows', () => withBrowser(async (browser) => {
  const page = await signedInPage(browser, { width: 1280, height: 1000 });
  await openFromQueue(page, 10, '.om-composer');
  const view = '[data-omview="10"]';

  // Plain editor: the draft lands in the reply box exactly as written, with its sources below.
  await draftWith(page, 8);
  await page.waitForFunction((t) => document.querySelector('[data-omview="10"] [data-ombody]').value === t,
    { timeout: kWait, polling: 100 }, hostile);
  const sources = await page.$eval(view + ' [data-omaisources]', (e) => e.textContent);
  assert.match(sources, /No reference material was used/);
  await shot(page, 'agent-ai-draft-plain');

  // Formatting on: the rich editor takes the sanitised HTML, bold and no picture.
  await page.click(view + ' [data-ommd="richtoggle"]');
  await page.waitForSelector(view + ' [data-omrich]', { visible: true });
  await draftWith(page, 8);
  await page.waitForFunction(() => document.querySelector('[data-omview="10"] [data-omrich] strong'),
    { timeout: kWait, polling: 100 });
  const rich = await page.$eval(view + ' [data-omrich]', (e) => ({
    strong: e.querySelector('strong').textContent, images: e.querySelectorAll('img').length }));
  assert.deepEqual(rich, { strong: 'bold', images: 0 });
  await shot(page, 'agent-ai-draft-rich');

  // The summary shows the hook's text as text.
  await page.click(view + ' [data-omsumhook="8"]');
  await page.waitForFunction((t) => document.querySelector('[data-omview="10"] [data-omsumbox]').textContent === t,
    { timeout: kWait, polling: 100 }, hostile);
  assert.equal(await page.$eval(view + ' [data-omsumbox]', (e) => e.querySelectorAll('img').length), 0);
  await shot(page, 'agent-ai-summary');
  await settled(page);
  await page.waitForNetworkIdle({ idleTime: 300, timeout: kWait });
  assert.equal(await page.evaluate(() => window.hvPwned), undefined, 'no script of the answer ran');

  // A draft with a [CHECK: ...] note: the note is put before the agent with the server's own words, and
  // picking it selects it in the box for the agent to replace; the list goes with the last note.
  await page.click(view + ' [data-ommd="richtoggle"]');
  await page.waitForSelector(view + ' [data-ombody]', { visible: true });
  await draftWith(page, 1);
  await page.waitForSelector(view + ' [data-omaichecks] [data-omaicheck="0"]', { visible: true, timeout: kWait });
  assert.equal(await page.$eval(view + ' [data-omaicheck="0"]', (b) => b.textContent), '[CHECK: the delivery date]');
  assert.equal(await page.$eval(view + ' [data-omaichecks] p', (e) => e.textContent),
    'The draft still holds a [CHECK: ...] note from the AI - resolve it before sending.');
  await shot(page, 'agent-ai-check-notes');
  await page.click(view + ' [data-omaicheck="0"]');
  await page.keyboard.type('Monday');
  assert.equal(await page.$eval(view + ' [data-ombody]', (a) => a.value), 'Your order ships on Monday. Thanks.');
  assert.equal(await page.$(view + ' [data-omaichecks]'), null);

  // Two windows load the same instructions; the first save wins, the second is told to reload.
  const other = await browser.newPage();
  await other.setViewport({ width: 1280, height: 1000 });
  await other.goto(base + '/agent/28', { waitUntil: 'load' });
  await openFromQueue(other, 10, '.om-composer');
  await openInstructions(page);
  await openInstructions(other);
  for (const [p, text] of [[page, 'First window rules.'], [other, 'Second window rules.']]) {
    await p.bringToFront();
    await retype(p, view + ' [data-omaiinstext]', text);
    await p.click(view + ' [data-omaiinssave]');
    await p.waitForFunction(() => document.querySelector('[data-omview="10"] [data-omaiinsmsg]').textContent !== '',
      { timeout: kWait, polling: 100 });
  }
  assert.equal(await page.$eval(view + ' [data-omaiinsmsg]', (e) => e.textContent), 'Saved.');
  assert.equal(await other.$eval(view + ' [data-omaiinsmsg]', (e) => e.textContent),
    'Your instructions changed in another window - reload the ticket and try again.');
  await shot(page, 'agent-ai-instructions-saved');
  await shot(other, 'agent-ai-instructions-conflict');
}));
