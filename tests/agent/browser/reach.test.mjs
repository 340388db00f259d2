// Every section of the agent workspace, reached as an agent reaches it: sign
// in, keep the short session alive with its own button, search, the dashboard,
// the predefined replies, a ticket (its file, the preview, saving a predefined
// reply, the AI draft, summary and own instructions, a note, assignment, an
// action), the list filtered and sorted, a tab refreshed, the merge-or-link
// chooser, a resolved ticket's article drafted by the AI into the knowledge
// base, the held mail approved, a live chat, the reports with their CSV and
// printable report, the password form, a tab closed, and sign-out. Acts only by
// clicks, typing and keys; the calling test reads which pages the server was
// asked for. Runs against the helvnd the calling test started (HV_AGENT_URL);
// output goes to HV_SCREENSHOTS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { choose, kWait, launchBrowser, openFromQueue, retype, settled, shot, signIn, tabOn } from './hv_browser.mjs';

const base = process.env.HV_AGENT_URL;
const shots = process.env.HV_SCREENSHOTS;
const ticket = '[data-omview="10"]';
const resolved = '[data-omview="20"]';

async function textOf(page, selector) {
  return page.$eval(selector, (e) => e.textContent);
}

async function waitText(page, selector, pattern) {
  await page.waitForFunction((s, p) => {
    const e = document.querySelector(s);
    return e && new RegExp(p).test(e.textContent || e.value || '');
  }, { timeout: kWait, polling: 100 }, selector, pattern.source);
}

// The seconds the session bar says are left; null while it says nothing.
async function secondsLeft(page) {
  const text = await page.$eval('[data-omsession]', (b) => (b.hidden ? '' : b.textContent));
  const m = /ends in (\d+):(\d\d)/.exec(text);
  return m ? Number(m[1]) * 60 + Number(m[2]) : null;
}

// Asks for more time with the bar's own button while it is offered and the
// session is past its first minutes, so that the walk never outlives it.
async function keepAlive(page, always = false) {
  const left = await secondsLeft(page);
  if (left === null || (!always && left > 200)) return;
  if (!(await page.$('[data-omextend]:not([hidden])'))) return;
  const before = await textOf(page, '[data-omsession]');
  await page.click('[data-omextend]');
  await page.waitForFunction((b) => {
    const bar = document.querySelector('[data-omsession]');
    const m = /(\d+) extensions? left/.exec(bar.textContent);
    const was = /(\d+) extensions? left/.exec(b);
    return !m || !was || Number(m[1]) < Number(was[1]);
  }, { timeout: kWait, polling: 100 }, before);
}

// Holds the ticket's notices shown now, so that the next answer's notice can be told from them.
let shownNotices = [];
async function markNotice(page, view) {
  shownNotices = await page.$$(view + ' [data-omnotice]');
}

async function answered(page, view) {
  await page.waitForFunction((v, ...old) => {
    const n = [...document.querySelectorAll(v + ' [data-omnotice]')].find((x) => !old.includes(x));
    return n && n.textContent.length > 0;
  }, { timeout: kWait, polling: 100 }, view, ...shownNotices);
  await settled(page);
  return textOf(page, view + ' [data-omnotice]');
}

// Types into a box of a settled page, and checks that the box holds the text.
async function typeIn(page, selector, text) {
  await page.waitForSelector(selector, { visible: true });
  await settled(page);
  await page.type(selector, text);
  assert.ok((await page.$eval(selector, (b) => b.value)).endsWith(text), 'typed into ' + selector);
}

async function downloaded(folder, name) {
  const file = path.join(folder, name);
  const deadline = Date.now() + kWait;
  while (!fs.existsSync(file) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  assert.ok(fs.existsSync(file), name + ' was downloaded');
  return fs.readFileSync(file, 'utf8');
}

test('every section of the workspace by clicks', async () => {
  const browser = await launchBrowser();
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'hv-reach-dl-'));
  let page = null;
  try {
    page = await browser.newPage();
    await page.setViewport({ width: 1400, height: 1000 });
    const cdp = await page.target().createCDPSession();
    await cdp.send('Page.setDownloadBehavior', { behavior: 'allow', downloadPath: folder });
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));

    // Sign in; the list, and the session's time with its extension.
    await signIn(page);
    await page.waitForSelector('#om-queue tr[data-qid="10"] [data-omdashopen]', { visible: true });
    await page.waitForSelector('[data-omsession] [data-omextend]', { visible: true });
    await keepAlive(page, true);

    // Search all text with Enter, then back to the list.
    const searched = page.waitForResponse((r) => r.url().includes('/agent/50?'), { timeout: kWait });
    await typeIn(page, '[data-omfilter]', 'printer');
    await page.keyboard.press('Enter');
    await searched;
    await settled(page);
    await retype(page, '[data-omfilter]');
    await page.waitForSelector('#om-queue tr[data-qid="20"]', { timeout: kWait });

    // The dashboard and the predefined replies.
    await page.click('[data-omtab="dash"]');
    await tabOn(page, 'dash');
    await page.waitForFunction(() => document.querySelector('[data-omview="dash"]').children.length > 0,
      { timeout: kWait, polling: 100 });
    await page.click('[data-omtab="replies"]');
    await tabOn(page, 'replies');
    await page.waitForSelector('[data-omview="replies"] .om-predef', { visible: true });
    await keepAlive(page);

    // A ticket: its file, the preview, a predefined reply saved from the box.
    await page.click('[data-omtab="list"]');
    await tabOn(page, 'list');
    await openFromQueue(page, 10, '.om-composer [data-ombody]');
    await page.click(ticket + ' a.om-attdl');
    assert.equal(await downloaded(folder, 'notes.txt'), 'jam at page 3');
    await typeIn(page, ticket + ' [data-ombody]', 'Please **check** the tray.');
    await page.click(ticket + ' [data-ompreview]');
    await page.waitForFunction((v) => {
      const p = document.querySelector(v + ' [data-ompreviewpane]');
      return p && p.innerHTML.includes('<strong>check</strong>');
    }, { timeout: kWait, polling: 100 }, ticket);
    await page.click(ticket + ' [data-ompreview]');
    await page.waitForSelector(ticket + ' [data-ombody]', { visible: true });
    await page.click(ticket + ' [data-ompredefbox] summary');
    await typeIn(page, ticket + ' [data-ompredeftitle]', 'Tray check');
    await page.click(ticket + ' [data-ompredefsave]');
    await waitText(page, ticket + ' [data-ompredefmsg]', /Saved as a predefined reply\./);
    await keepAlive(page);

    // The AI: a draft, a summary, the agent's own instructions.
    // One hook: its button stands alone, without a menu.
    await page.click(ticket + ' [data-omaictl] [data-omaihook="1"]');
    await page.waitForFunction((v) => /Feed the quokka/.test(document.querySelector(v + ' [data-ombody]').value),
      { timeout: kWait, polling: 100 }, ticket);
    await page.click(ticket + ' [data-omsumhook="1"]');
    await waitText(page, ticket + ' [data-omsumbox]', /Feed the quokka/);
    await page.click(ticket + ' [data-omaiinsbtn]');
    await page.waitForFunction((v) => {
      const t = document.querySelector(v + ' [data-omaiinstext]');
      return t && t.value === 'Be brief.';
    }, { timeout: kWait, polling: 100 }, ticket);
    await retype(page, ticket + ' [data-omaiinstext]', 'Be brief and kind.');
    await page.click(ticket + ' [data-omaiinssave]');
    await waitText(page, ticket + ' [data-omaiinsmsg]', /^Saved\.$/);
    await keepAlive(page);

    // A note, the ticket taken, escalated.
    await page.click(ticket + ' [data-omnote]');
    await markNotice(page, ticket);
    await page.click(ticket + ' [data-omsend]');
    await answered(page, ticket);
    await markNotice(page, ticket);
    await choose(page, ticket + ' [data-omassignsel]', 'Max', { prefix: true });
    await page.click(ticket + ' [data-omassign="assign"]');
    assert.equal(await answered(page, ticket), 'Ticket reassigned.');
    await markNotice(page, ticket);
    await page.click(ticket + ' [data-omaction="escalate"]');
    assert.equal(await answered(page, ticket), 'Ticket escalated.');
    await shot(page, 'workspace-reach-ticket');
    await keepAlive(page);

    // The resolved ticket's article, drafted by the AI, opens in the knowledge base.
    await page.click('[data-omtab="list"]');
    await tabOn(page, 'list');
    // The loaded list filtered to the resolved tickets, and sorted by subject.
    await choose(page, '[data-omlistfilter="state"]', 'Resolved or closed', { prefix: true });
    await page.waitForFunction(() => document.querySelector('#om-queue tr[data-qid="10"]').hidden,
      { timeout: kWait, polling: 100 });
    await page.click('[data-omsort="subject"]');
    await page.waitForSelector('th[aria-sort="ascending"] [data-omsort="subject"]');
    await openFromQueue(page, 20, '.om-detail');

    // The first ticket's tab refreshed; its merge-or-link chooser opened and left.
    await page.click('[data-omtab="10"]');
    await tabOn(page, '10');
    const oldDetail = await page.$(ticket + ' .om-detail');
    await page.click('[data-omtabrefresh="10"]');
    await page.waitForFunction((v, old) => {
      const d = document.querySelector(v + ' .om-detail');
      return d && d !== old;
    }, { timeout: kWait, polling: 100 }, ticket, oldDetail);
    await settled(page);
    await page.waitForSelector(ticket + ' [data-ommergelink]', { visible: true });
    await page.click(ticket + ' [data-ommergelink]');
    await page.waitForSelector('[data-ommergedlg] [data-ommergecancel]', { visible: true });
    await page.click('[data-ommergedlg] [data-ommergecancel]');
    await page.waitForFunction(() => !document.querySelector('[data-ommergedlg]').open,
      { timeout: kWait, polling: 100 });
    await page.click('[data-omtab="20"]');
    await tabOn(page, '20');
    const box = resolved + ' [data-omkbqid="20"]';
    await page.waitForSelector(box + ' summary', { visible: true });
    await page.click(box + ' summary');
    await page.click(box + ' [data-omkbhook="1"]');
    await tabOn(page, 'knowledge');
    await page.waitForFunction(() => {
      const t = document.querySelector('#kb-f-title');
      return t && t.value === 'Quokka care';
    }, { timeout: kWait, polling: 100 });
    // The editor's Cancel shows the article, whose way back leads to the list and its search.
    await page.click('[data-omview="knowledge"] .kb-editor [data-kbnav^="kbid="]');
    await page.waitForSelector('[data-omview="knowledge"] .kb-article', { visible: true });
    await page.click('[data-omview="knowledge"] a.kb-back');
    await typeIn(page, '[data-omview="knowledge"] [data-kbsearch]', 'quokka');
    await page.keyboard.press('Enter');
    await waitText(page, '[data-omview="knowledge"] [data-kbpanel]', /results? for/);
    await keepAlive(page);

    // The held mail approved from the review; its banner leads to the tickets.
    await page.click('[data-omtab="screening"]');
    await tabOn(page, 'screening');
    await page.waitForSelector('[data-omview="screening"] .ms [data-msselcount]', { visible: true });
    await page.click('[data-omview="screening"] [data-msselectall]');
    await page.click('[data-omview="screening"] .ms-bulkform button.ms-approve');
    await waitText(page, '[data-omview="screening"] .ms-actbanner', /created from the held email\./);
    await page.click('[data-omview="screening"] .ms-actbanner [data-omgoto="queue"]');
    await tabOn(page, 'list');
    await keepAlive(page);

    // A live chat: online, pick up the waiting visitor, answer.
    await page.click('[data-omtab="chat"]');
    await page.waitForSelector('[data-chatonline]', { visible: true });
    await page.click('[data-chatonline]');
    await page.waitForSelector('[data-chatclaim]', { visible: true, timeout: kWait });
    await page.click('[data-chatclaim]');
    await page.waitForSelector('[data-chatconv]:not([hidden]) .hc-msg--them', { timeout: kWait });
    await typeIn(page, '[data-chatmsg]', 'Hello Vera, quokkas like fresh leaves.');
    await page.click('[data-chatform] button[type=submit]');
    await page.waitForSelector('.hc-msg--me', { timeout: kWait });
    await keepAlive(page);

    // The reports, their CSV and the printable report in a tab of its own.
    await page.click('[data-omtab="reports"]');
    await tabOn(page, 'reports');
    await page.waitForSelector('[data-omview="reports"] .rp a[data-navdl]', { visible: true });
    await page.click('[data-omview="reports"] .rp a[data-navdl]');
    assert.match(await downloaded(folder, 'helvn-report.csv'), /\S/);
    const printTab = browser.waitForTarget((t) => t.url().includes('/agent/54?'), { timeout: kWait });
    await page.click('[data-omview="reports"] .rp a[data-navnew]');
    const printed = await (await printTab).page();
    await printed.waitForFunction(() => document.readyState === 'complete' && document.title === 'Support report',
      { timeout: kWait, polling: 100 });
    await printed.close();
    await page.bringToFront();
    await keepAlive(page);

    // The password form, left without a change.
    await page.click('[data-ompwopen]');
    await page.waitForSelector('[data-pwform]', { visible: true });
    await page.click('[data-pwcancel]');
    await page.waitForFunction(() => !document.querySelector('[data-pwform]') ||
      !document.querySelector('[data-pwform]').checkVisibility(), { timeout: kWait, polling: 100 });
    await page.click('[data-omtabclose="10"]');
    await page.waitForFunction(() => !document.querySelector('[data-omtab="10"]'), { timeout: kWait, polling: 100 });
    await page.click('[data-omtab="list"]');
    await tabOn(page, 'list');
    await choose(page, '[data-omlistfilter="state"]', 'Any status', { prefix: true });
    await page.waitForFunction(() => !document.querySelector('#om-queue tr[data-qid="10"]').hidden,
      { timeout: kWait, polling: 100 });
    await shot(page, 'workspace-reach-workspace');

    // Sign out: the sign-in page again.
    await page.click('[data-omsignout]');
    await page.waitForFunction(() => location.pathname === '/agent/' && !!document.getElementById('om-signin-form'),
      { timeout: kWait, polling: 100 });
    await settled(page);
    await shot(page, 'workspace-reach-signed-out');
    assert.deepEqual(errors, []);
  } catch (e) {
    // Where the walk stopped, for the one who reads the failure.
    if (page) {
      await page.screenshot({ path: path.join(shots, 'workspace-reach-failed.png'), fullPage: true }).catch(() => {});
      fs.writeFileSync(path.join(shots, 'workspace-reach-failed.html'), await page.content().catch(() => ''));
    }
    throw e;
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
    await browser.close();
  }
});
