// Replying in a real browser: Debian's chromium, headless, driven by
// puppeteer-core against the helvnd the calling test seeded (HV_AGENT_URL),
// whose department 1 mails to an SMTP sink. Ticket 1 gets a plain reply, then
// a rich one with a pasted picture; it is reassigned, escalated and split.
// Screenshots go to HV_SCREENSHOTS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { choose, kWait, noticeOf, openFromQueue, shot, signIn, withBrowser, workspaceScriptPage, writeRichWithPicture }
  from './hv_browser.mjs';

const view = '[data-omview="1"]';

// Holds the notice shown now, so that the next answer's notice can be told from it.
let shown = null;
async function mark(page) {
  shown = await page.$(view + ' [data-omnotice]');
}

// Waits until the tab's pane was replaced by an answer with a notice of its own.
async function answered(page) {
  await page.waitForFunction((v, old) => {
    const n = document.querySelector(v + ' [data-omnotice]');
    return n && n !== old;
  }, { timeout: kWait, polling: 100 }, view, shown);
  return noticeOf(page, view);
}

test('reply, rich reply with a pasted picture, assignment and actions', () => withBrowser(async (browser) => {
  const { page, errors } = await workspaceScriptPage(browser, { width: 1400, height: 1100 });
  await signIn(page);
  await openFromQueue(page, 1, '.om-composer [data-ombody]');

  // A plain reply; the status stays.
  await choose(page, view + ' [data-omstatus]', 'Keep status');
  await page.type(view + ' [data-ombody]', 'Hello from the ');
  await page.click(view + ' [data-ommd="bold"]');
  await page.type(view + ' [data-ombody]', 'browser');
  await page.keyboard.press('End');
  await page.type(view + ' [data-ombody]', '.');
  assert.equal(await page.$eval(view + ' [data-ombody]', (a) => a.value), 'Hello from the **browser**.');
  await page.click(view + ' [data-omsend]');
  assert.equal(await noticeOf(page, view), 'Reply saved and emailed to req1@example.org.');
  await shot(page, 'agent-reply-plain');

  // The rich editor with a picture pasted into it.
  await writeRichWithPicture(page, view, 'See the picture: ', 'shot.png', '#c03');
  await choose(page, view + ' [data-omstatus]', 'Keep status');
  await shot(page, 'agent-reply-rich-composed');
  await mark(page);
  await page.click(view + ' [data-omsend]');
  assert.equal(await answered(page), 'Reply saved and emailed to req1@example.org.');
  await shot(page, 'agent-reply-rich-sent');

  // Reassign to Max.
  await choose(page, view + ' [data-omassignsel]', 'Max');
  await mark(page);
  await page.click(view + ' [data-omassign="assign"]');
  assert.equal(await answered(page), 'Ticket reassigned.');

  // Escalate.
  await mark(page);
  await page.click(view + ' [data-omaction="escalate"]');
  assert.equal(await answered(page), 'Ticket escalated.');
  await shot(page, 'agent-ticket-escalated');

  // A refused action is said beside its control; the pane stays.
  await page.click(view + ' [data-omactionkind="split"] summary');
  await page.click(view + ' [data-omtext1]', { clickCount: 3 });
  await page.keyboard.press('Backspace');
  await page.click(view + ' [data-omaction="split"]');
  await page.waitForFunction((v) => {
    const m = document.querySelector(v + ' [data-omactionmsg]');
    return m && m.textContent.length > 0;
  }, { timeout: kWait }, view);
  assert.equal(await page.$eval(view + ' [data-omactionmsg]', (m) => m.textContent),
    'Give the split-off ticket a subject first.');

  // The split opens the new ticket in a tab of its own.
  await page.type(view + ' [data-omtext1]', 'Split part');
  await page.click(view + ' [data-omaction="split"]');
  await page.waitForFunction(() => [...document.querySelectorAll('#om-tabs [data-omtab]')]
    .some((t) => /^\d+$/.test(t.getAttribute('data-omtab')) && t.getAttribute('data-omtab') !== '1'), { timeout: kWait });
  const tabs = await page.$$eval('#om-tabs [data-omtab]', (t) => t.map((x) => x.getAttribute('data-omtab')));
  const opened = tabs.filter((t) => /^\d+$/.test(t) && t !== '1');
  assert.equal(opened.length, 1, tabs.join(','));
  await page.waitForSelector(`[data-omview="${opened[0]}"] .om-detail`, { timeout: kWait });
  await shot(page, 'agent-ticket-split');
  assert.deepEqual(errors, []);
}));
