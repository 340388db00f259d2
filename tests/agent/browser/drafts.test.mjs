// What was typed survives, in a real browser: Debian's chromium, headless,
// driven by puppeteer-core against the helvnd the calling test seeded
// (HV_AGENT_URL; the portal at HV_PORTAL_URL finds ticket HV_TAG of HV_EMAIL).
// HV_WALKS names the walks to run:
//  kept     a reply written with Formatting on is kept when the service restarts
//           (HV_FLAG.ready asks the calling test for the restart, HV_FLAG.restarted
//           says it is done) and comes back after the next sign-in in the shape
//           typed; with HV_BACK=1 the ticket's tab is in the background and the
//           reply holds a pasted picture too; then it is sent.
//  redraw   ↻, a priority change and an assignment keep the reply being typed,
//           while the requester's replies arrive through the portal.
//  lists    a line with a list right below it, through Formatting on, off and on,
//           and sent; a switch whose answer is held back while the agent types.
//  ai       an AI draft in the rich box (a line with its list right below it)
//           through ↻, with the requester's reply arrived meanwhile.
//  paste    Ctrl+V into the plain box from a clipboard holding text and a picture.
//  requester  the support form's description and the portal's reply, typed with
//           Enter, Enter Enter and a pasted picture, as the workspace and the
//           portal show them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {
  choose, kWait, noticeOf, openFromPortalHome, openFromQueue, openSupportForm, pastePicture, pickPriority, sessionBar,
  settled, shot, signIn, signInHere, tokenAged, withBrowser, workspaceScriptPage,
} from './hv_browser.mjs';

const walks = (process.env.HV_WALKS || '').split(',');
const walk = (name, body) => test(name, { skip: !walks.includes(name) }, body);

const view = '[data-omview="1"]';
const area = view + ' [data-ombody]';
const rich = view + ' [data-omrich]';
const toggle = view + ' [data-ommd="richtoggle"]';
const message = view + ' [data-omcomposermsg]';

// The rich box (or a message body) as lines: a paragraph's lines split at its
// br (the br that closes a line is none), an empty paragraph an empty line, a
// list item "- " and its text.
async function linesOf(page, selector) {
  return page.$eval(selector, (box) => {
    const out = [];
    for (const n of box.childNodes) {
      if (n.nodeName === 'UL' || n.nodeName === 'OL') {
        for (const li of n.children) out.push('- ' + li.textContent);
      } else if (n.nodeType === 3) {
        if (n.textContent.trim()) out.push(n.textContent.trim());
      } else if (n.nodeType === 1) {
        let text = '';
        for (const k of n.childNodes) text += k.nodeName === 'BR' ? '\n' : k.textContent;
        out.push(...text.replace(/\n$/, '').split('\n'));
      }
    }
    return out;
  });
}

// The gap drawn between each list of the box and the line right above it, in pixels.
async function gapsAboveLists(page, selector) {
  return page.$eval(selector, (box) => [...box.querySelectorAll(':scope > ul, :scope > ol')]
    .filter((l) => l.previousElementSibling)
    .map((l) => l.getBoundingClientRect().top - l.previousElementSibling.getBoundingClientRect().bottom));
}

async function formattingIs(page, on) {
  await page.click(toggle);
  await page.waitForSelector(on ? rich + ':not([hidden])' : area + ':not([hidden])', { timeout: kWait });
  await settled(page);
}

async function sent(page) {
  const old = await page.$(view + ' [data-omnotice]');
  await page.click(view + ' [data-omsend]');
  await page.waitForFunction((v, o) => {
    const n = document.querySelector(v + ' [data-omnotice]');
    return n && n !== o;
  }, { timeout: kWait, polling: 100 }, view, old);
  assert.equal(await noticeOf(page, view), 'Reply saved and emailed to req1@example.org.');
}

// The answer of a side-panel control: a new notice in the pane.
async function answered(page, click) {
  const old = await page.$(view + ' [data-omnotice]');
  await page.click(click);
  await page.waitForFunction((v, o) => {
    const n = document.querySelector(v + ' [data-omnotice]');
    return n && n !== o && n.textContent.trim();
  }, { timeout: kWait, polling: 100 }, view, old);
  return page.$eval(view + ' [data-omnotice]', (n) => n.textContent);
}

// Whether the file exists.
function exists(file) {
  try { fs.statSync(file); return true; } catch (e) { return false; }
}

// The requester's view of the ticket on the portal, looked up by number and address.
async function requesterPage(browser) {
  const context = await browser.createIncognitoBrowserContext();
  const page = await context.newPage();
  await page.setViewport({ width: 1200, height: 1400 });
  await openFromPortalHome(page, '/?oid=16');
  await page.type('#check_ticketnum', process.env.HV_TAG);
  await page.type('#check_email', process.env.HV_EMAIL);
  await Promise.all([page.waitForNavigation({ waitUntil: 'networkidle0' }), page.click('.sv-btn--primary[type=submit]')]);
  await page.waitForSelector('#replytext-rich', { timeout: kWait });
  return { page, context };
}

// The requester answers on the portal with one line of text.
async function requesterReplies(browser, text) {
  const { page, context } = await requesterPage(browser);
  await page.click('#replytext-rich');
  await page.keyboard.type(text);
  await page.click('.sv-reply-form button[type=submit]');
  await page.waitForFunction(() => document.querySelector('.sv-alert'), { timeout: kWait });
  assert.equal(await page.$eval('.sv-alert', (e) => e.textContent), 'Your reply was added to the request.');
  await context.close();
}

// ↻ beside the ticket's tab, until the pane shows text (a message that came meanwhile).
async function refreshedShowing(page, text) {
  await page.click('[data-omtabrefresh="1"]');
  await page.waitForFunction((v, t) => {
    const pane = document.querySelector(v);
    return pane && pane.getAttribute('aria-busy') !== 'true' && pane.textContent.includes(t);
  }, { timeout: kWait, polling: 100 }, view, text);
  await settled(page);
}

const why = ['Hello,', '', 'please check:', '- the **fuser** unit', '- the paper tray', '', 'Regards'];
const whyLines = ['Hello,', '', 'please check:', '- the fuser unit', '- the paper tray', '', 'Regards'];

walk('kept', () => withBrowser(async (browser) => {
  const back = process.env.HV_BACK === '1';
  const { page, errors } = await workspaceScriptPage(browser, { width: 1300, height: 1200 });
  await signIn(page);
  await openFromQueue(page, 1, '.om-composer [data-ombody]');
  await page.click(area);
  await page.keyboard.type(why.join('\n'));
  await formattingIs(page, true);
  assert.deepEqual(await linesOf(page, rich), whyLines);
  if (back) {
    await page.click(rich);
    await page.keyboard.down('Control');
    await page.keyboard.press('End');
    await page.keyboard.up('Control');
    await pastePicture(page, rich, 'tray.png', '#c03');
    await page.waitForSelector(rich + ' img[data-hvcid]', { timeout: kWait });
    await page.click('[data-omtab="list"]');
    await settled(page);
  }

  // The service restarts; the next request of the workspace meets the end of the session.
  fs.writeFileSync(process.env.HV_FLAG + '.ready', '');
  for (const deadline = Date.now() + kWait; !exists(process.env.HV_FLAG + '.restarted');) {
    assert.ok(Date.now() < deadline, 'the service was not restarted');
    await new Promise((r) => setTimeout(r, 100));
  }
  await page.click(back ? '[data-omtab="list"]' : '[data-omtabrefresh="1"]');
  const bar = await sessionBar(page, /Your session has ended\./);
  assert.equal(bar.includes('Pictures need to be added again.'), back, bar);
  await shot(page, back ? 'drafts-kept-ended-picture' : 'drafts-kept-ended', { fullPage: false });

  await page.click('[data-omsignin]');
  await page.waitForFunction(() => document.readyState === 'complete' && !!document.getElementById('om-signin-form'),
    { timeout: kWait, polling: 100 });
  await signInHere(page);
  await openFromQueue(page, 1, '.om-composer [data-omrich]:not([hidden])');
  await settled(page);
  assert.equal(await page.$eval(area, (a) => a.hidden && a.value === ''), true);
  assert.equal(await page.$eval(toggle, (b) => b.getAttribute('aria-pressed')), 'true');
  assert.deepEqual(await linesOf(page, rich), whyLines);
  assert.equal(await page.$eval(rich, (b) => [...b.querySelectorAll('strong, b')].map((s) => s.textContent).join()),
    'fuser');
  assert.equal(await page.$$eval(rich + ' img', (l) => l.length), 0);
  assert.deepEqual(await gapsAboveLists(page, rich), [0]);
  await shot(page, back ? 'drafts-kept-back' : 'drafts-kept-front');
  await choose(page, view + ' [data-omstatus]', 'Keep status');
  await sent(page);
  // The ticket view: the list right after its line's paragraph, the bold as strong.
  const list = '<p>please check:</p><ul><li>the <strong>fuser</strong> unit</li>';
  const shown = await page.$$eval(view + ' .om-msg-rich', (l) => l.map((m) => m.innerHTML));
  assert.ok(shown.some((h) => h.includes(list)), JSON.stringify(shown));
  const { page: portal, context } = await requesterPage(browser);
  const theirs = await portal.$$eval('.sv-msg-rich', (l) => l.map((m) => m.innerHTML));
  assert.ok(theirs.some((h) => h.includes(list)), JSON.stringify(theirs));
  await context.close();
  assert.deepEqual(errors, []);
}));

walk('redraw', () => withBrowser(async (browser) => {
  const { page, errors } = await workspaceScriptPage(browser, { width: 1300, height: 1400 });
  await signIn(page);
  await openFromQueue(page, 1, '.om-composer [data-ombody]');

  // A plain draft through ↻, with the requester's reply that came meanwhile shown.
  const plain = 'Thanks for the details.\n\nI will look at the tray.';
  await page.click(area);
  await page.keyboard.type(plain);
  await requesterReplies(browser, 'The tray is still stuck.');
  await refreshedShowing(page, 'The tray is still stuck.');
  assert.equal(await page.$eval(area, (a) => !a.hidden && a.value), plain);

  // A rich draft with a picture through ↻.
  await formattingIs(page, true);
  await page.click(rich);
  await page.keyboard.down('Control');
  await page.keyboard.press('End');
  await page.keyboard.up('Control');
  await page.keyboard.press('Enter');
  await page.keyboard.type('Here it is: ');
  await pastePicture(page, rich, 'tray.png', '#0a0');
  await page.waitForSelector(rich + ' img[data-hvcid]', { timeout: kWait });
  const before = await linesOf(page, rich);
  await requesterReplies(browser, 'It makes a noise too.');
  await refreshedShowing(page, 'It makes a noise too.');
  assert.deepEqual(await linesOf(page, rich), before);
  assert.equal(await page.$eval(toggle, (b) => b.getAttribute('aria-pressed')), 'true');
  assert.equal(await page.$eval(area, (a) => a.hidden), true);
  await page.waitForFunction((s) => [...document.querySelectorAll(s)].some((i) => i.complete && i.naturalWidth > 0),
    { timeout: kWait, polling: 100 }, rich + ' img[data-hvcid]');
  await shot(page, 'drafts-redraw-rich');
  // Sent after the redraw, the reply carries its picture; the composer is empty again.
  await choose(page, view + ' [data-omstatus]', 'Keep status');
  await sent(page);
  await page.waitForFunction((v) => [...document.querySelectorAll(v + ' .om-msg--agent .om-msg-rich img')]
    .some((i) => i.complete && i.naturalWidth > 0), { timeout: kWait, polling: 100 }, view);
  assert.equal(await page.$eval(area, (a) => a.value), '');
  assert.equal(await page.$(rich + ':not([hidden])'), null);

  // A plain draft through a priority change and an assignment from the side panel.
  const second = 'A second reply,\nstill being written.';
  await page.click(area);
  await page.keyboard.type(second);
  await choose(page, view + ' [data-omactionkind="priority"] [data-omactionsel]', 'Emergency');
  assert.equal(await answered(page, view + ' [data-omaction="priority"]'), 'Priority updated.');
  assert.equal(await page.$eval(area, (a) => a.value), second);
  await choose(page, view + ' [data-omassignsel]', 'Max');
  assert.equal(await answered(page, view + ' [data-omassign="assign"]'), 'Ticket reassigned.');
  assert.equal(await page.$eval(area, (a) => a.value), second);
  await shot(page, 'drafts-redraw-assigned');
  assert.deepEqual(errors, []);
}));

walk('lists', () => withBrowser(async (browser) => {
  // Page 47's requests wait while held is set, until the walk lets them go.
  let held = false;
  const waiting = [];
  const { page, errors } = await workspaceScriptPage(browser, { width: 1300, height: 1200 }, (r) => {
    if (!held || new URL(r.url()).pathname !== '/agent/47') return false;
    waiting.push(r);
    return true;
  });
  await signIn(page);
  await openFromQueue(page, 1, '.om-composer [data-ombody]');
  const steps = ['Please try these steps:', '- one', '- two'];
  await page.click(area);
  await page.keyboard.type(steps.join('\n'));
  await formattingIs(page, true);
  assert.deepEqual(await linesOf(page, rich), steps);
  assert.deepEqual(await gapsAboveLists(page, rich), [0]);
  await shot(page, 'drafts-list-on');
  await formattingIs(page, false);
  assert.equal(await page.$eval(area, (a) => a.value), 'Please try these steps:\n\n- one\n- two');
  await formattingIs(page, true);
  assert.deepEqual(await linesOf(page, rich), steps);
  assert.deepEqual(await gapsAboveLists(page, rich), [0]);

  // Typed while the switch to the plain box is on its way: the switch is refused and the words stay.
  held = true;
  await page.click(rich);
  await page.click(toggle);
  for (const deadline = Date.now() + kWait; !waiting.length;) {
    assert.ok(Date.now() < deadline, 'no switch was asked');
    await new Promise((r) => setTimeout(r, 50));
  }
  await page.click(rich);
  await page.keyboard.down('Control');
  await page.keyboard.press('End');
  await page.keyboard.up('Control');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Enter');
  await page.keyboard.type('Thanks');
  held = false;
  waiting.splice(0).forEach((r) => r.continue());
  await page.waitForFunction((m) => document.querySelector(m).textContent !== '', { timeout: kWait, polling: 100 },
    message);
  assert.equal(await page.$eval(message, (m) => m.textContent),
    'Formatting was not switched: the reply changed while it was being switched. Press Formatting again.');
  assert.equal(await page.$eval(rich, (b) => !b.hidden), true);
  assert.deepEqual(await linesOf(page, rich), [...steps, 'Thanks']);
  await shot(page, 'drafts-switch-refused');

  // The same in the plain box, switching on.
  await formattingIs(page, false);
  assert.equal(await page.$eval(area, (a) => a.value), 'Please try these steps:\n\n- one\n- two\n\nThanks');
  held = true;
  await page.click(toggle);
  for (const deadline = Date.now() + kWait; !waiting.length;) {
    assert.ok(Date.now() < deadline, 'no switch was asked');
    await new Promise((r) => setTimeout(r, 50));
  }
  await page.click(area);
  await page.keyboard.down('Control');
  await page.keyboard.press('End');
  await page.keyboard.up('Control');
  await page.keyboard.type('\nAnn');
  held = false;
  waiting.splice(0).forEach((r) => r.continue());
  await page.waitForFunction((m) => document.querySelector(m).textContent !== '', { timeout: kWait, polling: 100 },
    message);
  assert.equal(await page.$eval(area, (a) => !a.hidden && a.value),
    'Please try these steps:\n\n- one\n- two\n\nThanks\nAnn');

  // Switched again, the rich box has it all; sent, the list is right after its line.
  await formattingIs(page, true);
  assert.equal(await page.$eval(message, (m) => m.textContent), '');
  assert.deepEqual(await linesOf(page, rich), [...steps, '', 'Thanks', 'Ann']);
  await choose(page, view + ' [data-omstatus]', 'Keep status');
  await sent(page);
  const list = '<p>Please try these steps:</p><ul><li>one</li><li>two</li></ul>';
  const shown = await page.$$eval(view + ' .om-msg-rich', (l) => l.map((m) => m.innerHTML));
  assert.ok(shown.some((h) => h.includes(list)), JSON.stringify(shown));
  const { page: portal, context } = await requesterPage(browser);
  const theirs = await portal.$$eval('.sv-msg-rich', (l) => l.map((m) => m.innerHTML));
  assert.ok(theirs.some((h) => h.includes(list)), JSON.stringify(theirs));
  await context.close();
  assert.deepEqual(errors, []);
}));

// The AI hook answers "Try these steps:" with a list right below it, a blank line and a closing line.
walk('ai', () => withBrowser(async (browser) => {
  const { page, errors } = await workspaceScriptPage(browser, { width: 1300, height: 1200 });
  await signIn(page);
  await openFromQueue(page, 1, '.om-composer [data-ombody]');
  await formattingIs(page, true);
  await page.click(view + ' [data-omaihook="1"]');
  await page.waitForFunction((s) => document.querySelector(s).textContent.includes('Regards'),
    { timeout: kWait, polling: 100 }, rich);
  const drafted = ['Try these steps:', '- one', '- two', '', 'Regards'];
  assert.deepEqual(await linesOf(page, rich), drafted);
  assert.deepEqual(await gapsAboveLists(page, rich), [0]);
  await requesterReplies(browser, 'Nothing changed here.');
  await refreshedShowing(page, 'Nothing changed here.');
  assert.deepEqual(await linesOf(page, rich), drafted);
  assert.equal(await page.$eval(rich, (b) => !b.hidden), true);
  await shot(page, 'drafts-ai-kept');
  assert.deepEqual(errors, []);
}));

// The requester's lines as typed: "Hello," Enter Enter two lines, Enter Enter one more, and a picture.
const asked = ['Hello,', '', 'every copy has a grey line,', 'It started on Monday.', '', 'One more thing:'];
const answeredLines = ['It is the tray.', 'The left one.', '', 'Thanks'];

async function typeLines(page, lines) {
  for (let i = 0; i < lines.length; i++) {
    if (i) await page.keyboard.press('Enter');
    if (lines[i]) await page.keyboard.type(lines[i]);
  }
}

// Whether the lines of text (line ends trimmed) hold want as one run.
function holdsRun(text, want) {
  const lines = text.split('\n').map((l) => l.trimEnd());
  for (let i = 0; i + want.length <= lines.length; i++)
    if (want.every((w, k) => lines[i + k] === w)) return true;
  return false;
}

walk('requester', () => withBrowser(async (browser) => {
  const customer = await browser.newPage();
  await customer.setViewport({ width: 1200, height: 1400 });
  const { loaded } = await openSupportForm(customer);
  await customer.type('#req_name', 'Rita Lines');
  await customer.type('#req_email', 'rita@example.test');
  await customer.type('#req_subject', 'Grey line');
  await pickPriority(customer);
  await customer.click('#req_description-rich');
  await typeLines(customer, asked);
  await customer.keyboard.type(' ');
  await pastePicture(customer, '#req_description-rich', 'line.png', '#2e86c1');
  await tokenAged(loaded);
  await customer.click('#sv-submit');
  await customer.waitForSelector('#sv-ticketnum', { timeout: kWait });
  const tag = await customer.$eval('#sv-ticketnum', (e) => e.textContent);
  console.log('TAG=' + tag);

  // The portal's status page: the description as typed; a reply typed the same way.
  await customer.goto(process.env.HV_PORTAL_URL + '/?oid=16', { waitUntil: 'networkidle0' });
  await customer.type('#check_ticketnum', tag);
  await customer.type('#check_email', 'rita@example.test');
  await Promise.all([customer.waitForNavigation({ waitUntil: 'networkidle0' }),
    customer.click('.sv-btn--primary[type=submit]')]);
  await customer.waitForSelector('#replytext-rich', { timeout: kWait });
  await customer.click('#replytext-rich');
  await typeLines(customer, answeredLines);
  await customer.keyboard.type(' ');
  await pastePicture(customer, '#replytext-rich', 'tray.png', '#c03');
  await customer.click('.sv-reply-form button[type=submit]');
  await customer.waitForFunction(() => document.querySelector('.sv-alert'), { timeout: kWait });
  await customer.waitForFunction(() => [...document.querySelectorAll('.sv-msg-rich img')]
    .filter((i) => i.complete && i.naturalWidth > 0).length >= 2, { timeout: kWait, polling: 100 });
  const portal = await customer.$$eval('.sv-msg-rich, .sv-msg-plain', (l) => l.map((b) => b.innerText));
  assert.ok(portal.some((t) => holdsRun(t, asked)), JSON.stringify(portal));
  assert.ok(portal.some((t) => holdsRun(t, answeredLines)), JSON.stringify(portal));
  await shot(customer, 'drafts-requester-portal');

  // The workspace shows both as typed.
  const { page, errors } = await workspaceScriptPage(browser, { width: 1300, height: 1400 });
  await signIn(page);
  await page.waitForFunction(() => [...document.querySelectorAll('#om-queue tr[data-qid]')]
    .some((r) => r.textContent.includes('Grey line')), { timeout: kWait, polling: 100 });
  const qid = await page.$$eval('#om-queue tr[data-qid]',
    (rows) => rows.find((r) => r.textContent.includes('Grey line')).getAttribute('data-qid'));
  await openFromQueue(page, qid, '.om-msg');
  await page.waitForFunction((v) => [...document.querySelectorAll(v + ' .om-msg-rich img')]
    .filter((i) => i.complete && i.naturalWidth > 0).length >= 2, { timeout: kWait, polling: 100 },
  `[data-omview="${qid}"]`);
  const shown = await page.$$eval(`[data-omview="${qid}"] .om-msg-body`, (l) => l.map((b) => b.innerText));
  assert.ok(shown.some((t) => holdsRun(t, asked)), JSON.stringify(shown));
  assert.ok(shown.some((t) => holdsRun(t, answeredLines)), JSON.stringify(shown));
  await shot(page, 'drafts-requester-workspace');
  assert.deepEqual(errors, []);
}));

// A copy from a spreadsheet: the clipboard holds the text and a picture of it. Headless chromium keeps a
// clipboard of its own: the page, allowed to, writes both there (as the spreadsheet would), and Ctrl+V is
// pressed in the plain box.
walk('paste', () => withBrowser(async (browser) => {
  const { page, errors } = await workspaceScriptPage(browser, { width: 1300, height: 1200 });
  await browser.defaultBrowserContext().overridePermissions(process.env.HV_AGENT_URL,
    ['clipboard-read', 'clipboard-write', 'clipboard-sanitized-write']);
  await signIn(page);
  await openFromQueue(page, 1, '.om-composer [data-ombody]');
  await page.click(area);
  await page.keyboard.type('Figures: ');
  const copied = 'Q1\t120\nQ2\t140';
  const wrote = await page.evaluate(async (text) => {
    const canvas = document.createElement('canvas');
    canvas.width = 24;
    canvas.height = 16;
    const ctx = canvas.getContext('2d');
    ctx.fillStyle = '#c03';
    ctx.fillRect(0, 0, 24, 16);
    const picture = await new Promise((r) => canvas.toBlob(r, 'image/png'));
    try {
      await navigator.clipboard.write([new ClipboardItem({
        'text/plain': new Blob([text], { type: 'text/plain' }), 'image/png': picture })]);
      return 'clipboard';
    } catch (e) {
      return String(e);
    }
  }, copied);
  assert.equal(wrote, 'clipboard', 'the clipboard holds the text and the picture');
  await page.click(area);
  await page.keyboard.down('Control');
  await page.keyboard.press('End');
  await page.keyboard.press('v');
  await page.keyboard.up('Control');
  await page.waitForFunction((s, t) => document.querySelector(s).value.endsWith(t), { timeout: kWait, polling: 100 },
    area, copied);
  assert.equal(await page.$eval(area, (a) => !a.hidden && a.value), 'Figures: ' + copied);
  assert.equal(await page.$(rich + ':not([hidden])'), null);
  await shot(page, 'drafts-paste-text-and-picture');
  assert.deepEqual(errors, []);
}));
