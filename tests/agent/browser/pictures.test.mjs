// Pictures inside messages, seen in a real browser in either session mode
// (HV_MODE "cookie" or "header"): a customer pastes a picture into the support
// form, the agent answers with a pasted picture, and a mailed-in HTML message
// (the calling test delivered it with its inline cid picture, subject
// HV_MAILED) shows in its e-mail frame. Every picture must load. The "note"
// walk: "Internal note" keeps the ticket's status, the requester's status page
// (HV_TAG, HV_EMAIL) shows no request for more information, and a reply with
// the preselected "On send" sets the status. The calling test runs helvnd
// (HV_AGENT_URL, which also serves the portal) and names the walks in HV_WALKS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, writeFileSync } from 'node:fs';
import { again, choose, kWait, noticeOf, openFromPortalHome, openFromQueue, openSupportForm, pastePicture, pickPriority, shot,
  signIn, tokenAged, withBrowser, writeRichWithPicture } from './hv_browser.mjs';

const base = process.env.HV_AGENT_URL;
const header = process.env.HV_MODE === 'header';
const walks = (process.env.HV_WALKS || '').split(',');
const walk = (name, body) => test(name, { skip: !walks.includes(name) }, body);
const kAsked = 'We asked for more information';

// Runs body with a page of a new browser; the page's scripts must have thrown nothing.
function withPage(body) {
  return withBrowser(async (browser) => {
    const page = await browser.newPage();
    await page.setViewport({ width: 1400, height: 1100 });
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await body(page, browser);
    assert.deepEqual(errors, []);
  });
}

// The ticket id of the queue's row whose subject is subject.
async function queueRow(page, subject) {
  const sel = '#om-queue tr[data-qid]';
  await page.waitForFunction((s, t) => [...document.querySelectorAll(s)].some((r) => r.textContent.includes(t)),
    { timeout: kWait, polling: 100 }, sel, subject);
  return page.$$eval(sel, (rows, t) => rows.find((r) => r.textContent.includes(t)).getAttribute('data-qid'), subject);
}

// Waits until every picture that selector finds in the page (or, with frame, in the document of the frame
// that selector finds) has loaded; answers their addresses as the page holds them. missed is called after each
// look that found one missing. An e-mail frame runs no scripts (its sandbox allows none), so a wait that
// polled inside it would look once and never again: the page's own document looks into the frame.
async function picturesLoaded(page, selector, frame = '', missed = () => {}) {
  const deadline = Date.now() + kWait;
  for (;;) {
    const found = await again(() => page.evaluate((s, f) => {
      const doc = f ? document.querySelector(f)?.contentDocument : document;
      const all = doc ? [...doc.querySelectorAll(s)] : [];
      if (all.length === 0 || !all.every((i) => i.complete && i.naturalWidth > 0)) return null;
      return all.map((i) => i.getAttribute('src'));
    }, selector, frame));
    if (found) return found;
    assert.ok(Date.now() < deadline, `the pictures of ${frame} ${selector} did not load`);
    missed();
    await new Promise((done) => setTimeout(done, 100));
  }
}

// In header mode the workspace shows a page-57 picture from a blob: address it fetched with the session; in
// cookie mode the picture keeps its page-57 address.
function assertWorkspaceAddress(src, what) {
  if (header) assert.match(src, /^blob:/, what);
  else assert.match(src, /^\/agent\/57\?qid=\d+&attid=\d+$/, what);
}

// The pane's notice after an answer replaced the one shown before.
async function newNotice(page, view, old) {
  await page.waitForFunction((v, o) => {
    const n = document.querySelector(v + ' [data-omnotice]');
    return n && n !== o && n.textContent.trim().length > 0;
  }, { timeout: kWait, polling: 100 }, view, old);
  return noticeOf(page, view);
}

walk('pictures', () => withPage(async (page, browser) => {
  // The customer's request, with a picture pasted into its description.
  const customer = await browser.newPage();
  await customer.setViewport({ width: 1200, height: 1400 });
  const { loaded } = await openSupportForm(customer);
  await customer.type('#req_name', 'Pia Paste');
  await customer.type('#req_email', 'pia@example.test');
  await customer.type('#req_subject', 'Printer screen');
  await pickPriority(customer);
  await customer.click('#req_description-rich');
  await customer.keyboard.type('The printer screen shows this: ');
  await pastePicture(customer, '#req_description-rich', 'screen.png', '#2e86c1');
  await tokenAged(loaded);
  await customer.click('#sv-submit');
  await customer.waitForSelector('#sv-ticketnum', { timeout: kWait });
  await customer.close();

  await signIn(page);
  const qid = await queueRow(page, 'Printer screen');
  const view = `[data-omview="${qid}"]`;
  await openFromQueue(page, qid, '.om-composer [data-ombody]');
  const [theirs] = await picturesLoaded(page, view + ' .om-msg:not(.om-msg--agent) .om-msg-rich img');
  assertWorkspaceAddress(theirs, "the customer's picture");

  // The agent's reply with a pasted picture; it shows in the conversation once sent.
  await writeRichWithPicture(page, view, 'Ours looks like this: ', 'ours.png', '#c03');
  await choose(page, view + ' [data-omstatus]', 'Keep status');
  const before = await page.$(view + ' [data-omnotice]');
  await page.click(view + ' [data-omsend]');
  assert.match(await newNotice(page, view, before), /^Reply saved/);
  const [ours] = await picturesLoaded(page, view + ' .om-msg--agent .om-msg-rich img');
  assertWorkspaceAddress(ours, "the agent's picture");
  await shot(page, 'pictures-rich-' + process.env.HV_MODE);

  // The mailed message in its frame: the picture comes from page 57 under the frame's own origin.
  const mailed = await queueRow(page, process.env.HV_MAILED);
  await page.click('#om-tabs [data-omtab="list"]');
  await openFromQueue(page, mailed, '.om-msg-frame');
  const [framed] = await picturesLoaded(page, 'img', `[data-omview="${mailed}"] .om-msg-frame`);
  assert.match(framed, /^\/agent\/57\?qid=\d+&attid=\d+/, 'the frame asks page 57 itself');
  if (header) assert.match(framed, /&ses=[0-9a-f]{40}$/, 'the frame has no header to send: the address carries it');
  else assert.doesNotMatch(framed, /ses=/, 'the cookie carries the session');
  await shot(page, 'pictures-mailed-' + process.env.HV_MODE);
}));

// Waits until the file at path exists.
async function fileAppears(path) {
  const deadline = Date.now() + kWait;
  while (!existsSync(path)) {
    assert.ok(Date.now() < deadline, 'no ' + path);
    await new Promise((done) => setTimeout(done, 100));
  }
}

// One browser across a switch of session mode: signed in under cookie mode, it keeps that cookie when the
// calling test restarts the service in header mode (told by HV_SWITCH + ".ready", done at HV_SWITCH +
// ".restarted"). Signed in again, the mailed message's picture in its frame still loads: the address's session
// counts, not the stale cookie.
walk('switch', () => withPage(async (page) => {
  await signIn(page);
  const cookies = await page.cookies(base + '/agent/');
  assert.ok(cookies.some((c) => c.name === 'helvn_ses'), 'cookie mode sets the session cookie');
  writeFileSync(process.env.HV_SWITCH + '.ready', '');
  await fileAppears(process.env.HV_SWITCH + '.restarted');
  await signIn(page);
  assert.ok((await page.cookies(base + '/agent/')).some((c) => c.name === 'helvn_ses'), 'the old cookie is still sent');
  // The frame's picture is held until the wait for it has looked and found it missing: a picture that comes
  // after the first look (a loaded server answers late) must still be seen.
  let held = 0;
  let release = null;
  const released = new Promise((done) => { release = done; });
  await page.setRequestInterception(true);
  page.on('request', (r) => {
    const url = new URL(r.url());
    if (url.pathname === '/agent/57' && url.searchParams.has('ses')) {
      held++;
      released.then(() => r.continue());
    } else {
      r.continue();
    }
  });
  const mailed = await queueRow(page, process.env.HV_MAILED);
  await openFromQueue(page, mailed, '.om-msg-frame');
  const [framed] = await picturesLoaded(page, 'img', `[data-omview="${mailed}"] .om-msg-frame`, release);
  assert.ok(held > 0, "the frame's picture came through the hold");
  assert.match(framed, /&ses=[0-9a-f]{40}$/, 'the frame has no header to send: the address carries it');
  await shot(page, 'pictures-mailed-after-switch');
}));

// The status the ticket's header shows.
async function statusShown(page, view) {
  return page.$eval(view + ' .om-detail-meta .om-badge', (b) => b.textContent.trim());
}

// The text of the requester's view of the ticket: the status page reached from the help home, looked up by number and address.
async function requesterTimeline(browser) {
  const context = await browser.createIncognitoBrowserContext();
  const page = await context.newPage();
  await page.setViewport({ width: 1200, height: 1200 });
  await openFromPortalHome(page, '/?oid=16');
  await page.type('#check_ticketnum', process.env.HV_TAG);
  await page.type('#check_email', process.env.HV_EMAIL);
  await Promise.all([page.waitForNavigation({ waitUntil: 'networkidle0' }), page.click('.sv-btn--primary[type=submit]')]);
  // The ticket is shown once its reply box is there.
  await page.waitForSelector('#replytext-rich', { timeout: kWait });
  const text = await page.$eval('main', (m) => m.textContent);
  await context.close();
  return text;
}

walk('note', () => withPage(async (page, browser) => {
  await signIn(page);
  const qid = await queueRow(page, 'Paper tray');
  const view = `[data-omview="${qid}"]`;
  await openFromQueue(page, qid, '.om-composer [data-ombody]');
  const status = view + ' [data-omstatus]';
  const shown = () => page.$eval(status, (s) => s.selectedOptions[0].text);
  const opened = await statusShown(page, view);
  assert.equal(await shown(), 'Set: Awaiting Reply', 'a reply asks the requester by default');

  // A status chosen on purpose stays when "Internal note" is ticked and unticked.
  await choose(page, status, 'Set: Resolved');
  await page.click(view + ' [data-omnote]');
  assert.equal(await shown(), 'Set: Resolved');
  await page.click(view + ' [data-omnote]');
  assert.equal(await shown(), 'Set: Resolved');
  await choose(page, status, 'Set: Awaiting Reply');

  // The note: ticking it turns the preselection into "Keep status"; the status stays.
  await page.click(view + ' [data-omnote]');
  assert.equal(await shown(), 'Keep status');
  await page.type(view + ' [data-ombody]', 'Checked the tray myself.');
  let before = await page.$(view + ' [data-omnotice]');
  await page.click(view + ' [data-omsend]');
  assert.equal(await newNotice(page, view, before), 'Internal note added.');
  assert.equal(await statusShown(page, view), opened, 'the note changed nothing');
  assert.ok(!(await requesterTimeline(browser)).includes(kAsked), 'the requester is not asked anything');
  await shot(page, 'note-keeps-status');

  // Ticked and unticked again, "On send" is back at its preselection, which the reply applies.
  await page.click(view + ' [data-omnote]');
  assert.equal(await shown(), 'Keep status');
  await page.type(view + ' [data-ombody]', 'Please check the tray.');
  await page.click(view + ' [data-omnote]');
  assert.equal(await shown(), 'Set: Awaiting Reply');
  before = await page.$(view + ' [data-omnotice]');
  await page.click(view + ' [data-omsend]');
  assert.match(await newNotice(page, view, before), /^Reply saved/);
  assert.equal(await statusShown(page, view), 'Awaiting Reply');
  assert.ok((await requesterTimeline(browser)).includes(kAsked), 'the requester is asked');
}));
