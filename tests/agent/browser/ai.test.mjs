// The AI controls of a ticket in a real browser: Debian's chromium, headless,
// driven by puppeteer-core against the helvnd the calling test started
// (HV_AGENT_URL), whose hook 8 answers Markdown with a hostile picture and
// hook 1 keeps the agent's own instructions. Screenshots go to HV_SCREENSHOTS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { launchBrowser, kWait, workspaceReady } from './hv_browser.mjs';

const base = process.env.HV_AGENT_URL;
const shots = process.env.HV_SCREENSHOTS;
const hostile = '**bold** <img src=x onerror="window.hvPwned=1">';

async function signIn(page) {
  await page.goto(base + '/agent/', { waitUntil: 'load' });
  await page.type('input[name=user]', 'ann@x.org');
  await page.type('input[name=pass]', 'secret123');
  await page.click('#om-signin-form button[type=submit]');
  await workspaceReady(page);
}
async function openTicket(page) {
  await page.waitForSelector('#om-queue tr[data-qid="10"] [data-omdashopen]', { timeout: kWait, polling: 100 });
  await page.click('#om-queue tr[data-qid="10"] [data-omdashopen]');
  await page.waitForSelector('[data-omview="10"] .om-composer', { timeout: kWait, polling: 100 });
}
async function openInstructions(page) {
  await page.bringToFront();
  await page.click('[data-omview="10"] [data-omaiinsbtn]');
  await page.waitForFunction(() => {
    const t = document.querySelector('[data-omview="10"] [data-omaiinstext]');
    return t && t.value === 'Be brief.';
  }, { timeout: kWait, polling: 100 });
}

test('drafts, summary and instructions in two windows', async () => {
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 1000 });
    await signIn(page);
    await openTicket(page);

    // Plain editor: the draft lands in the reply box exactly as typed, with its sources below.
    await page.$eval('[data-omview="10"] [data-omaihook="8"]', (b) => b.click());
    await page.waitForFunction((t) => document.querySelector('[data-omview="10"] [data-ombody]').value === t,
      { timeout: kWait, polling: 100 }, hostile);
    const sources = await page.$eval('[data-omview="10"] [data-omaisources]', (e) => e.textContent);
    assert.match(sources, /No reference material was used/);
    await page.screenshot({ path: path.join(shots, 'agent-ai-draft-plain.png'), fullPage: true });

    // Rich editor on: the sanitised HTML, bold and no picture.
    await page.$eval('[data-omview="10"] .om-composer', (c) => {
      const ed = document.createElement('div');
      ed.setAttribute('data-omrich', '');
      ed.contentEditable = 'true';
      ed.style.minHeight = '40px';
      c.insertBefore(ed, c.querySelector('[data-ombody]'));
    });
    await page.$eval('[data-omview="10"] [data-omaihook="8"]', (b) => b.click());
    await page.waitForFunction(() => document.querySelector('[data-omview="10"] [data-omrich] strong'),
      { timeout: kWait, polling: 100 });
    const rich = await page.$eval('[data-omview="10"] [data-omrich]', (e) => ({
      strong: e.querySelector('strong').textContent, images: e.querySelectorAll('img').length }));
    assert.deepEqual(rich, { strong: 'bold', images: 0 });
    await page.screenshot({ path: path.join(shots, 'agent-ai-draft-rich.png'), fullPage: true });

    // The summary shows the hook's text as text.
    await page.$eval('[data-omview="10"] [data-omsumhook="8"]', (b) => b.click());
    await page.waitForFunction((t) => document.querySelector('[data-omview="10"] [data-omsumbox]').textContent === t,
      { timeout: kWait, polling: 100 }, hostile);
    assert.equal(await page.$eval('[data-omview="10"] [data-omsumbox]', (e) => e.querySelectorAll('img').length), 0);
    await page.screenshot({ path: path.join(shots, 'agent-ai-summary.png'), fullPage: true });
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await page.evaluate(() => window.hvPwned), undefined, 'no script of the answer ran');

    // Two windows load the same instructions; the first save wins, the second is told to reload.
    const other = await browser.newPage();
    await other.setViewport({ width: 1280, height: 1000 });
    await other.goto(base + '/agent/28', { waitUntil: 'load' });
    await openTicket(other);
    await openInstructions(page);
    await openInstructions(other);
    for (const [p, text] of [[page, 'First window rules.'], [other, 'Second window rules.']]) {
      await p.bringToFront();
      await p.$eval('[data-omview="10"] [data-omaiinstext]', (t, v) => { t.value = v; }, text);
      await p.click('[data-omview="10"] [data-omaiinssave]');
    }
    await page.waitForFunction(() => document.querySelector('[data-omview="10"] [data-omaiinsmsg]').textContent ===
      'Saved.', { timeout: kWait, polling: 100 });
    await other.waitForFunction(() => document.querySelector('[data-omview="10"] [data-omaiinsmsg]').textContent ===
      'Your instructions changed in another window - reload the ticket and try again.', { timeout: kWait, polling: 100 });
    await page.screenshot({ path: path.join(shots, 'agent-ai-instructions-saved.png'), fullPage: true });
    await other.screenshot({ path: path.join(shots, 'agent-ai-instructions-conflict.png'), fullPage: true });
  } finally {
    await browser.close();
  }
});
