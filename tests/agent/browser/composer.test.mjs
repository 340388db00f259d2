// The reply composer keeps what the agent typed, in a real browser: Debian's
// chromium, headless, driven by puppeteer-core against the helvnd the calling
// test seeded (HV_AGENT_URL; the portal at HV_PORTAL_URL finds ticket HV_TAG
// of HV_EMAIL). Lines typed in the plain box go through "Formatting" on and
// off, an edit and a picture pasted into the plain box, and are sent; a
// picture in the rich box keeps Formatting on; then "a", Enter, Enter, "b"
// typed in the rich box is sent. The ticket view and the portal show both
// replies with their lines and blank lines as typed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { choose, kWait, noticeOf, openFromQueue, pastePicture, shot, signIn, withBrowser, workspaceScriptPage }
  from './hv_browser.mjs';

const view = '[data-omview="1"]';
const area = view + ' [data-ombody]';
const rich = view + ' [data-omrich]';
const toggle = view + ' [data-ommd="richtoggle"]';

const typed = ['Hello,', '', 'thanks for the picture.', 'Please switch the scanner **off and on** again.', '',
  'Regards'];
const shown = ['Hello,', '', 'thanks for the picture.', 'Please switch the scanner off and on again.', '',
  'Regards', 'Ann'];

// Whether the lines of text (line ends trimmed) hold want as one run.
function holdsRun(text, want) {
  const lines = text.split('\n').map((l) => l.trimEnd());
  for (let i = 0; i + want.length <= lines.length; i++)
    if (want.every((w, k) => lines[i + k] === w)) return true;
  return false;
}

async function formattingIs(page, on) {
  await page.click(toggle);
  await page.waitForSelector(on ? rich + ':not([hidden])' : area + ':not([hidden])', { timeout: kWait });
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

test('the composer keeps lines, blank lines and edits through Formatting and a pasted picture', () =>
  withBrowser(async (browser) => {
    const { page, errors } = await workspaceScriptPage(browser, { width: 1400, height: 1300 });
    await signIn(page);
    await openFromQueue(page, 1, '.om-composer [data-ombody]');
    await choose(page, view + ' [data-omstatus]', 'Keep status');
    await page.click(area);
    await page.type(area, typed.join('\n'));

    // On: the rich box shows the lines, the bold words bold; off gives the text back as typed.
    await formattingIs(page, true);
    assert.equal(await page.$eval(rich + ' strong', (b) => b.textContent), 'off and on');
    // Each paragraph of the box is a line (its br a line break; the br alone keeps an empty line open).
    assert.equal(await page.$$eval(rich + ' > p', (l) => l.map((p) => [...p.childNodes]
      .map((n) => (n.nodeName === 'BR' ? '\n' : n.textContent)).join('').replace(/\n$/, '')).join('\n')),
    typed.join('\n').replace(/\*\*/g, ''));
    await shot(page, 'composer-formatting-on');
    await formattingIs(page, false);
    assert.equal(await page.$eval(area, (a) => a.value), typed.join('\n'));

    // An edit in the plain box is in the rich box at the next "on".
    await page.click(area);
    await page.keyboard.down('Control');
    await page.keyboard.press('End');
    await page.keyboard.up('Control');
    await page.keyboard.type('\nAnn');
    await formattingIs(page, true);
    assert.match(await page.$eval(rich, (b) => b.textContent), /RegardsAnn$/);
    await formattingIs(page, false);
    assert.equal(await page.$eval(area, (a) => a.value), typed.join('\n') + '\nAnn');

    // A picture pasted into the plain box turns Formatting on, after the text.
    await pastePicture(page, area, 'scan.png', '#c03');
    await page.waitForSelector(rich + ':not([hidden]) img[data-hvcid]', { timeout: kWait });
    assert.equal(await page.$eval(view + ' [data-omcomposermsg]', (m) => m.textContent), '');
    assert.match(await page.$eval(rich, (b) => b.textContent), /RegardsAnn$/);
    await shot(page, 'composer-plain-picture');
    await sent(page);

    // The plain box cannot keep a picture: switching off is refused, the rich box stays and says why.
    await formattingIs(page, true);
    await page.click(rich);
    await pastePicture(page, rich, 'alone.png', '#0a0');
    await page.waitForSelector(rich + ' img[data-hvcid]', { timeout: kWait });
    await page.click(toggle);
    await page.waitForFunction((m) => document.querySelector(m).textContent !== '', { timeout: kWait },
      view + ' [data-omcomposermsg]');
    assert.equal(await page.$eval(view + ' [data-omcomposermsg]', (m) => m.textContent),
      'Formatting stays on while the reply holds a picture - the plain box cannot keep pictures.');
    assert.equal(await page.$eval(rich, (b) => !b.hidden && b.querySelectorAll('img').length), 1);
    assert.equal(await page.$eval(area, (a) => a.hidden), true);
    await shot(page, 'composer-picture-stays');

    // One blank line typed in the rich box.
    await page.click(rich);
    await page.keyboard.down('Control');
    await page.keyboard.press('a');
    await page.keyboard.up('Control');
    await page.keyboard.press('Backspace');
    await page.keyboard.type('a');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Enter');
    await page.keyboard.type('b');
    await sent(page);
    await page.waitForFunction(() => [...document.querySelectorAll('.om-msg-rich img')]
      .some((i) => i.complete && i.naturalWidth > 0), { timeout: kWait });
    const agentBodies = await page.$$eval(view + ' .om-msg-body', (l) => l.map((b) => b.innerText));
    assert.ok(agentBodies.some((t) => holdsRun(t, shown)), JSON.stringify(agentBodies));
    assert.ok(agentBodies.some((t) => t.trim() === 'a\n\nb'), JSON.stringify(agentBodies));
    await shot(page, 'composer-ticket-view');
    assert.deepEqual(errors, []);

    // The requester's view on the portal.
    const portal = await browser.newPage();
    await portal.setViewport({ width: 1200, height: 1400 });
    await portal.goto(process.env.HV_PORTAL_URL + '/?oid=16', { waitUntil: 'networkidle0' });
    await portal.type('#check_ticketnum', process.env.HV_TAG);
    await portal.type('#check_email', process.env.HV_EMAIL);
    await Promise.all([portal.waitForNavigation({ waitUntil: 'networkidle0' }),
      portal.click('.sv-btn--primary[type=submit]')]);
    await portal.waitForSelector('.sv-msg', { timeout: kWait });
    const portalBodies = await portal.$$eval('.sv-msg-rich, .sv-msg-plain', (l) => l.map((b) => b.innerText));
    assert.ok(portalBodies.some((t) => holdsRun(t, shown)), JSON.stringify(portalBodies));
    assert.ok(portalBodies.some((t) => t.trim() === 'a\n\nb'), JSON.stringify(portalBodies));
    await shot(portal, 'composer-portal-view');
  }));
