// Predefined replies in a real browser: save the text of a ticket's reply box as
// a shared reply, insert another from the picker, then in the Replies tab share
// it wider, move a reply and delete one. Runs against the helvnd the calling test
// seeded (HV_AGENT_URL): ticket 42 in department 1, Ann's replies "Greeting" (100)
// and "Sign-off" (101). Screenshots go to HV_SCREENSHOTS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { choose, kWait, openFromQueue, retype, shot, signedInPage, withBrowser } from './hv_browser.mjs';


// The titles of one panel section, in the order shown.
function titlesUnder(page, heading) {
  return page.evaluate((h) => {
    const head = [...document.querySelectorAll('.om-predef h3')].find((e) => e.textContent === h);
    const list = head && head.nextElementSibling;
    if (!list || !list.matches('.om-predef-list')) return [];
    return [...list.querySelectorAll('.om-predef-title')].map((e) => e.textContent);
  }, heading);
}

// The row of the panel whose title is the given one.
async function rowOf(page, title) {
  const rows = await page.$$('.om-predef .om-predef-row');
  for (const row of rows) {
    if ((await row.$eval('.om-predef-title', (e) => e.textContent)) === title) return row;
  }
  throw new Error('no row ' + title);
}

// Moves the focus back with Shift+Tab until it reaches the control.
async function focusByTab(page, selector) {
  for (let i = 0; i < 60; i++) {
    if (await page.$eval(selector, (e) => e === document.activeElement)) return;
    await page.keyboard.down('Shift');
    await page.keyboard.press('Tab');
    await page.keyboard.up('Shift');
  }
  throw new Error('Shift+Tab never reached ' + selector);
}

// Steps a focused closed select with the arrow keys until the option of that text is chosen.
async function browseTo(page, selector, text) {
  await page.keyboard.press('Home');
  for (let i = 0; i < 40; i++) {
    if ((await page.$eval(selector, (s) => s.selectedOptions[0].text)) === text) return;
    await page.keyboard.press('ArrowDown');
  }
  throw new Error(`no option "${text}" in ${selector}`);
}

async function waitNotice(page, text) {
  await page.waitForFunction((t) => {
    const n = document.querySelector('.om-predef [data-omnotice]');
    return n && n.textContent === t;
  }, { timeout: kWait }, text);
}

test('a reply saved from the reply box, used, shared, moved and deleted', () => withBrowser(async (browser) => {
  const page = await signedInPage(browser, { width: 1400, height: 1000 });

  // The ticket's reply box: type a reply and save it for everyone in the ticket's department.
  await openFromQueue(page, 42, '[data-ombody]');
  const view = '[data-omview="42"]';
  await page.type(view + ' [data-ombody]', 'Your refund is on its way.');
  await page.click(view + ' [data-ompredefbox] summary');
  await page.type(view + ' [data-ompredeftitle]', 'Refund sent');
  await choose(page, view + ' [data-ompredefvis]', 'Everyone in Default Dept');
  await page.click(view + ' [data-ompredefsave]');
  await page.waitForFunction((v) => {
    const m = document.querySelector(v + ' [data-ompredefmsg]');
    return m && m.textContent !== '';
  }, { timeout: kWait }, view);
  assert.equal(await page.$eval(view + ' [data-ompredefmsg]', (e) => e.textContent), 'Saved as a predefined reply.');
  const options = await page.$$eval(view + ' [data-omcanned] option', (o) => o.map((x) => x.textContent));
  assert.ok(options.includes('Refund sent'), options.join('|'));
  assert.equal(await page.$eval(view + ' [data-ompredeftitle]', (e) => e.value), '');
  await shot(page, 'predefined-saved-from-ticket');

  // The picker, from the keyboard: arrow keys only browse the closed list (each one changes it), Enter puts
  // the chosen reply into the draft at the cursor, and the picker is ready again.
  const body = view + ' [data-ombody]', picker = view + ' [data-omcanned]';
  const draft = () => page.$eval(body, (e) => e.value);
  await retype(page, body, 'Hi,');
  await page.keyboard.press('Enter');
  await focusByTab(page, picker);
  await browseTo(page, picker, 'Greeting');
  assert.equal(await draft(), 'Hi,\n');
  await page.keyboard.press('Enter');
  assert.equal(await draft(), 'Hi,\nHello and thanks for writing.');
  assert.equal(await page.$eval(picker, (e) => e.value), '');
  await retype(page, body);
  await focusByTab(page, picker);
  await browseTo(page, picker, 'Sign-off');
  assert.equal(await draft(), '');
  await page.keyboard.press('Enter');
  assert.deepEqual([await draft(), await page.$eval(picker, (e) => e.value)], ['Kind regards', '']);
  // A pick from the opened list inserts at once.
  await retype(page, body, 'Thanks. ');
  await choose(page, picker, 'Greeting', { shown: 'Add a predefined reply...' });
  assert.equal(await draft(), 'Thanks. Hello and thanks for writing.');
  await shot(page, 'predefined-used-in-reply');

  // The Replies tab: Ann's own replies and the one just shared.
  await page.click('[data-omtab="replies"]');
  await page.waitForSelector('[data-omview="replies"] .om-predef .om-predef-list', { visible: true, timeout: kWait });
  assert.deepEqual(await titlesUnder(page, 'Your replies'), ['Greeting', 'Sign-off']);
  assert.ok((await titlesUnder(page, 'Shared replies you can change')).includes('Refund sent'));
  let row = await rowOf(page, 'Refund sent');
  assert.equal(await row.$eval('.om-predef-scope', (e) => e.textContent), 'Everyone in Default Dept');
  await shot(page, 'predefined-panel');

  // Share it with every department from the editor.
  await (await row.$('[data-ompredefnav^="edit="]')).click();
  await page.waitForSelector('.om-predef [data-ompredefeditor]', { timeout: kWait });
  assert.equal(await page.$eval('#om-predef-title', (e) => e.value), 'Refund sent');
  await choose(page, '#om-predef-scope', 'Everyone, in every department');
  await page.click('[data-ompredefact="save"]');
  await waitNotice(page, 'Reply saved.');
  row = await rowOf(page, 'Refund sent');
  assert.equal(await row.$eval('.om-predef-scope', (e) => e.textContent), 'Everyone, in every department');
  await shot(page, 'predefined-shared');

  // Move Greeting below Sign-off.
  await page.click('[data-ompredefact="down-100"]');
  await waitNotice(page, 'Reply moved down.');
  assert.deepEqual(await titlesUnder(page, 'Your replies'), ['Sign-off', 'Greeting']);
  await shot(page, 'predefined-moved');

  // Delete the shared reply: the question names it and warns that it is shared.
  let asked = '';
  page.once('dialog', async (d) => { asked = d.message(); await d.accept(); });
  row = await rowOf(page, 'Refund sent');
  await (await row.$('[data-ompredefact^="del-"]')).click();
  await waitNotice(page, 'Reply deleted.');
  assert.equal(asked, 'Delete the predefined reply "Refund sent"? It is shared: other agents lose it too.');
  assert.ok(!(await titlesUnder(page, 'Shared replies you can change')).includes('Refund sent'));
  await shot(page, 'predefined-deleted');
}));
