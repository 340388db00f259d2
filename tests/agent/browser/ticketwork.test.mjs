// The ticket list and tabs in a real browser, acting as an agent does: filter
// and sort the loaded list (and keep both through a refresh of the rows),
// merge two tickets with the side panel's button, link two by dragging one tab
// onto the other, refresh and close tabs, and format a reply with the shortcut
// keys. Runs against the helvnd the calling test seeded (HV_AGENT_URL):
// tickets HV-1 to HV-6, 1 and 2 from the same requester. Screenshots go to
// HV_SCREENSHOTS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { choose, kWait, noticeOf, openFromQueue, settled, shot, signIn, withBrowser, workspaceReady } from './hv_browser.mjs';

const base = process.env.HV_AGENT_URL;

// Signs in; the list then holds the seeded tickets.
async function signInToList(page) {
  await page.setViewport({ width: 1400, height: 1000 });
  await signIn(page);
  await page.waitForSelector('#om-queue tr[data-qid="6"]', { timeout: kWait });
}

// The tags of the rows shown, in the order shown.
function shownTags(page) {
  return page.$$eval('#om-queue tr[data-qid]', (rows) => rows.filter((r) => !r.hidden).map((r) => r.dataset.qtag));
}

async function openTicket(page, qid) {
  await page.click('[data-omtab="list"]');
  await openFromQueue(page, qid, '.om-detail');
  await settled(page);
}

// The outcome line of a ticket's pane once it says something.
async function outcome(page, qid) {
  return (await noticeOf(page, `[data-omview="${qid}"]`)).trim();
}

test('filters and sorts of the loaded list hold through a refresh of its rows', () => withBrowser(async (browser) => {
  const page = await browser.newPage();
  // Rows the server sent: a list answer with rows, or a search. The periodic poll's "unchanged" (204) brings none.
  const asked = [];
  page.on('response', (r) => {
    if (/\/agent\/50\b/.test(r.url()) || (/\/agent\/33\b/.test(r.url()) && r.status() !== 204)) asked.push(r.url());
  });
  await signInToList(page);
  assert.deepEqual(await shownTags(page), ['HV-6', 'HV-5', 'HV-4', 'HV-3', 'HV-2', 'HV-1']);
  const before = asked.length;

  // Each filter on its own row key.
  const cases = [
    ['state', 'Pending', ['HV-3']],
    ['state', 'Resolved or closed', ['HV-5', 'HV-4']],
    ['state', 'Closed', ['HV-5']],
    ['state', 'Any status', null],
    ['assign', 'Me', ['HV-5', 'HV-2']],
    ['assign', 'Other agents', ['HV-3']],
    ['assign', 'Unassigned', ['HV-6', 'HV-4', 'HV-1']],
    ['assign', 'Anyone', null],
    ['pri', 'Low', ['HV-6', 'HV-3']],
    ['pri', 'Any priority', null],
    ['sla', 'Breached', ['HV-6']],
    ['sla', 'Due within a day', ['HV-3']],
    ['sla', 'On track', ['HV-2']],
    ['sla', 'Any SLA', null],
    ['dept', 'Billing', ['HV-4', 'HV-3']],
  ];
  for (const [name, text, want] of cases) {
    await choose(page, `[data-omlistfilter="${name}"]`, text);
    if (want) assert.deepEqual(await shownTags(page), want, `${name} = ${text}`);
  }
  assert.equal(await page.$eval('[data-omcount]', (e) => e.textContent), '2 of 6');
  // Filters combine, and the words of the filter box narrow further.
  await choose(page, '[data-omlistfilter="dept"]', 'Default Dept');
  assert.deepEqual(await shownTags(page), ['HV-6', 'HV-5', 'HV-2', 'HV-1']);
  await page.type('[data-omfilter]', 'printer');
  assert.deepEqual(await shownTags(page), ['HV-2', 'HV-1']);
  await page.click('[data-omfilter]', { clickCount: 3 });
  await page.keyboard.press('Backspace');
  assert.deepEqual(await shownTags(page), ['HV-6', 'HV-5', 'HV-2', 'HV-1']);

  // Sorting by each column head, and back the other way.
  const sorts = [
    ['priority', ['HV-5', 'HV-2', 'HV-1', 'HV-6']],
    ['sla', ['HV-6', 'HV-2', 'HV-5', 'HV-1']],
    ['sla', ['HV-2', 'HV-6', 'HV-5', 'HV-1']],
    ['subject', ['HV-6', 'HV-5', 'HV-1', 'HV-2']],
    ['requester', ['HV-5', 'HV-6', 'HV-2', 'HV-1']],
    ['status', ['HV-6', 'HV-2', 'HV-1', 'HV-5']],
    ['ticket', ['HV-1', 'HV-2', 'HV-5', 'HV-6']],
    ['ticket', ['HV-6', 'HV-5', 'HV-2', 'HV-1']],
    ['updated', ['HV-6', 'HV-5', 'HV-2', 'HV-1']],
    ['updated', ['HV-1', 'HV-2', 'HV-5', 'HV-6']],
    ['priority', ['HV-5', 'HV-2', 'HV-1', 'HV-6']],
  ];
  for (const [column, want] of sorts) {
    await page.click(`[data-omsort="${column}"]`);
    assert.deepEqual(await shownTags(page), want, `sorted by ${column}`);
  }
  assert.equal(await page.$eval('th:has([data-omsort="priority"])', (e) => e.getAttribute('aria-sort')), 'descending');
  assert.equal(asked.length, before, 'filters and sorts take no rows from the server');

  // A change to HV-6 brings new rows with the next load of the list: the view stays as chosen.
  await openTicket(page, 6);
  await choose(page, '[data-omview="6"] [data-omactionkind="priority"] [data-omactionsel]', 'Emergency');
  await page.click('[data-omview="6"] [data-omaction="priority"]');
  assert.equal(await outcome(page, 6), 'Priority updated.');
  await page.click('[data-omtab="list"]');
  await page.waitForSelector('#om-queue tr[data-qid="6"][data-pri="emergency"]', { timeout: kWait });
  await settled(page);
  assert.equal(await page.$eval('[data-omlistfilter="dept"]', (s) => s.selectedOptions[0].text), 'Default Dept');
  assert.deepEqual(await shownTags(page), ['HV-6', 'HV-5', 'HV-2', 'HV-1']);
  await page.click('[data-omsort="priority"]');
  assert.deepEqual(await shownTags(page), ['HV-1', 'HV-2', 'HV-6', 'HV-5']);
  await shot(page, 'ticketwork-list-filtered');
}));

test('merge with the button: the other ticket stays and takes the subject and the note', () => withBrowser(async (browser) => {
  const page = await browser.newPage();
  await signInToList(page);
  // With no other tab open the chooser says how to get one, and offers nothing to confirm.
  await openTicket(page, 1);
  await page.click('[data-omview="1"] [data-ommergelink]');
  await page.waitForSelector('[data-ommergenone]', { visible: true });
  assert.equal(await page.$eval('[data-ommergenone]', (e) => e.textContent),
    'Open the other ticket in a tab first, then choose it here.');
  assert.equal(await page.$eval('[data-ommergego]', (b) => b.disabled), true);
  await page.click('[data-ommergecancel]');
  await page.waitForSelector('[data-ommergedlg]:not([open])');
  await openTicket(page, 2);
  await page.click('[data-omtab="1"]');
  await page.click('[data-omview="1"] [data-ommergelink]');
  await page.waitForSelector('[data-ommergedlg][open]', { visible: true });
  assert.equal(await page.$eval('[data-ommergeother]', (s) => s.selectedOptions[0].text), 'HV-2 \u2013 Printer still jams');
  assert.match(await page.$eval('[data-ommergerule]', (e) => e.textContent),
    /^HV-1 is merged into HV-2\. HV-2 stays open and takes the new subject and the note; HV-1 keeps its messages/);
  await page.type('[data-ommergesubject]', 'Printer jams (merged)');
  await page.type('[data-ommergenote]', 'Same printer as HV-1.');
  await shot(page, 'ticketwork-merge-chooser', { fullPage: false });
  await page.click('[data-ommergego]');
  await page.waitForSelector('[data-ommergedlg]:not([open])', { timeout: kWait });
  assert.equal(await outcome(page, 1), 'Ticket merged.');
  // This ticket's pane is now the read-only view that points at the survivor.
  await page.waitForFunction(() => /This ticket was merged into HV-2/.test(
    (document.querySelector('[data-omview="1"] .om-detail') || {}).textContent), { timeout: kWait });
  assert.equal(await page.$('[data-omview="1"] [data-ommergelink]'), null);
  // The survivor's tab was read again: the new subject and the note are there.
  await page.click('[data-omtab="2"]');
  await page.waitForFunction(() => {
    const h = document.querySelector('[data-omview="2"] .om-detail h1');
    return h && h.textContent === 'Printer jams (merged)';
  }, { timeout: kWait });
  assert.match(await page.$eval('[data-omview="2"] .om-thread', (e) => e.textContent), /Same printer as HV-1\./);
  await shot(page, 'ticketwork-merged');
}));

test('link by dragging one ticket tab onto another', () => withBrowser(async (browser) => {
  const page = await browser.newPage();
  await signInToList(page);
  await openTicket(page, 3);
  await openTicket(page, 4);
  const box = async (sel) => {
    const b = await (await page.waitForSelector(sel, { visible: true })).boundingBox();
    return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
  };
  await page.setDragInterception(true);
  await page.mouse.dragAndDrop(await box('[data-omtab="3"]'), await box('[data-omtab="4"]'));
  await page.waitForSelector('[data-ommergedlg][open]', { visible: true, timeout: kWait });
  assert.match(await page.$eval('[data-ommergethis]', (e) => e.textContent), /^This ticket: HV-3/);
  assert.equal(await page.$eval('[data-ommergeother]', (s) => s.value), '4');
  await page.click('[data-ommergekind][value="link"]');
  await page.waitForSelector('[data-ommergelinkname]', { visible: true });
  assert.equal(await page.$eval('[data-ommergego]', (b) => b.textContent), 'Link');
  await page.type('[data-ommergelinkname]', 'Billing pair');
  await shot(page, 'ticketwork-link-chooser', { fullPage: false });
  await page.click('[data-ommergego]');
  await page.waitForSelector('[data-ommergedlg]:not([open])', { timeout: kWait });
  assert.equal(await outcome(page, 3), 'Tickets linked.');
  // Both panes name the tag, each with the other ticket under it.
  for (const [qid, other] of [['3', 'HV-4'], ['4', 'HV-3']]) {
    await page.click(`[data-omtab="${qid}"]`);
    await page.waitForFunction((q, o) => {
      const dl = document.querySelector(`[data-omview="${q}"] [data-omactionqid] .om-side-dl`);
      return dl && /Billing pair/.test(dl.textContent) && dl.textContent.includes(o);
    }, { timeout: kWait }, qid, other);
  }
  await shot(page, 'ticketwork-linked');
}));

test('a tab is refreshed and closed with its own buttons', () => withBrowser(async (browser) => {
  const page = await browser.newPage();
  await signInToList(page);
  await openTicket(page, 5);
  const pill = () => page.$eval('[data-omview="5"] .om-detail-meta .om-pill', (e) => e.textContent);
  assert.equal(await pill(), 'Emergency');
  // Another window of the same agent changes the ticket; this tab shows it after a refresh.
  const other = await browser.newPage();
  await other.setViewport({ width: 1400, height: 1000 });
  await other.goto(base + '/agent/28', { waitUntil: 'load' });
  await workspaceReady(other);
  await openTicket(other, 5);
  await choose(other, '[data-omview="5"] [data-omactionkind="priority"] [data-omactionsel]', 'Low');
  await other.click('[data-omview="5"] [data-omaction="priority"]');
  assert.equal(await outcome(other, 5), 'Priority updated.');
  await other.close();
  await page.bringToFront();
  assert.equal(await pill(), 'Emergency');
  await page.click('[data-omtabrefresh="5"]');
  await page.waitForFunction(() => {
    const p = document.querySelector('[data-omview="5"] .om-detail-meta .om-pill');
    return p && p.textContent === 'Low';
  }, { timeout: kWait });
  await openTicket(page, 6);
  await shot(page, 'ticketwork-tabs', { fullPage: false });
  // Closing the shown tab goes back to the list; the other tab stays.
  await page.click('[data-omtabclose="6"]');
  await page.waitForSelector('#om-tickets:not([hidden])', { timeout: kWait });
  assert.equal(await page.$('[data-omview="6"]'), null);
  assert.equal(await page.$('[data-omtickettab="6"]'), null);
  assert.notEqual(await page.$('[data-omtickettab="5"]'), null);
  // Reopening it from the list reads it afresh.
  await openTicket(page, 6);
}));

test('the shortcut keys format the reply and aria-pressed follows', () => withBrowser(async (browser) => {
  const page = await browser.newPage();
  await signInToList(page);
  await openTicket(page, 6);
  const v = '[data-omview="6"]';
  const body = v + ' [data-ombody]';
  const pressed = (kind) => page.$eval(`${v} [data-ommd="${kind}"]`, (b) => b.getAttribute('aria-pressed'));
  const value = () => page.$eval(body, (a) => a.value);
  const chord = async (...keys) => {
    for (const k of keys) await page.keyboard.down(k);
    for (const k of keys.reverse()) await page.keyboard.up(k);
  };
  const selectBack = async (n) => {
    await page.keyboard.down('Shift');
    for (let i = 0; i < n; i++) await page.keyboard.press('ArrowLeft');
    await page.keyboard.up('Shift');
  };

  // The plain box: the marks go on and off again.
  await page.click(body);
  await page.keyboard.type('Hello world');
  await selectBack(5);
  assert.equal(await pressed('bold'), 'false');
  await chord('Control', 'b');
  assert.equal(await value(), 'Hello **world**');
  assert.equal(await pressed('bold'), 'true');
  await chord('Control', 'b');
  assert.equal(await value(), 'Hello world');
  assert.equal(await pressed('bold'), 'false');
  await chord('Control', 'i');
  assert.equal(await value(), 'Hello *world*');
  assert.deepEqual([await pressed('italic'), await pressed('bold')], ['true', 'false']);
  await page.keyboard.press('End');
  assert.equal(await pressed('italic'), 'false');
  await page.keyboard.press('Enter');
  await page.keyboard.type('first point');
  await chord('Control', 'Shift', '8');
  assert.equal(await value(), 'Hello *world*\n- first point');
  assert.equal(await pressed('list'), 'true');
  await chord('Control', 'Shift', '8');
  await chord('Control', 'Shift', '7');
  assert.equal(await value(), 'Hello *world*\n1. first point');
  assert.deepEqual([await pressed('olist'), await pressed('list')], ['true', 'false']);
  await selectBack(5);
  await chord('Control', 'k');
  assert.equal(await value(), 'Hello *world*\n1. first [point](https://)');
  // Underline has no Markdown: its button is hidden here and the key does nothing.
  await chord('Control', 'u');
  assert.equal(await value(), 'Hello *world*\n1. first [point](https://)');

  // The rich editor: the same keys, its own state.
  await page.click(v + ' [data-ommd="richtoggle"]');
  const rich = v + ' [data-omrich]';
  await page.waitForSelector(rich, { visible: true });
  await page.click(rich);
  await chord('Control', 'a');
  await page.keyboard.press('Backspace');
  await page.keyboard.type('Rich ');
  await chord('Control', 'b');
  await page.keyboard.type('bold');
  assert.equal(await pressed('bold'), 'true');
  await chord('Control', 'b');
  assert.equal(await pressed('bold'), 'false');
  await page.keyboard.type(' and ');
  await chord('Control', 'u');
  assert.equal(await pressed('underline'), 'true');
  await page.keyboard.type('under');
  await chord('Control', 'u');
  await chord('Control', 'i');
  await page.keyboard.type(' slanted');
  assert.equal(await pressed('italic'), 'true');
  await chord('Control', 'i');
  await page.keyboard.press('Enter');
  await chord('Control', 'Shift', '8');
  await page.keyboard.type('item');
  assert.equal(await pressed('list'), 'true');
  await selectBack(4);
  page.once('dialog', (d) => d.accept('https://example.org/'));
  await chord('Control', 'k');
  await page.waitForSelector(rich + ' a[href="https://example.org/"]', { timeout: kWait });
  const html = await page.$eval(rich, (e) => Object.fromEntries(
    [['bold', 'b,strong'], ['under', 'u'], ['slanted', 'i,em'], ['item', 'ul li']].map(([k, s]) => {
      const el = e.querySelector(s);
      return [k, el ? el.textContent.replace(/\u00a0/g, ' ').trim() : null];
    })));
  assert.deepEqual(html, { bold: 'bold', under: 'under', slanted: 'slanted', item: 'item' });
  await shot(page, 'ticketwork-keys');
}));
