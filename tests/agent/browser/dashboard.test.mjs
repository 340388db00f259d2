// My dashboard in a real browser: signed in, the "My dashboard" tab loads the
// page into the workspace; a row of the seeded queue opens its ticket tab and the
// ticket-list link switches to the list. Ann sees the seeded queue, Eve an empty
// one. Runs against the helvnd the calling test started (HV_AGENT_URL);
// screenshots go to HV_SCREENSHOTS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { kWait, shot, signedInPage, tabOn, withBrowser } from './hv_browser.mjs';


async function openDashboard(context, user, pass) {
  const page = await signedInPage(context, { width: 1400, height: 1000 }, user, pass);
  await page.click('[data-omtab="dash"]');
  await page.waitForSelector('[data-omview="dash"] .om-dash-title', { visible: true, timeout: kWait });
  return page;
}

test('My dashboard: seeded and empty, its rows open tickets and its link the list', () => withBrowser(async (browser) => {
  const page = await openDashboard(browser.defaultBrowserContext(), 'ann@x.org', 'secret123');
  const text = await page.$eval('[data-omview="dash"]', (e) => e.textContent);
  assert.match(text, /Good (morning|afternoon|evening), Ann — /);
  assert.ok(text.includes('3 tickets in your queue; 2 need immediate attention.'));
  assert.ok(text.includes('My progress') && text.includes('Badges 11 of 11'));
  assert.equal(await page.$$eval('.om-dlist .om-drow', (rows) => rows.length), 3);
  // Every badge and the flame are drawn; the skip link waits off screen for the keyboard.
  assert.equal(await page.$$eval('.om-progbadge svg', (svgs) => svgs.length), 11);
  assert.equal(await page.$$eval('.om-progflame svg', (svgs) => svgs.length), 1);
  assert.ok((await page.$eval('.om-skiplink', (e) => e.getBoundingClientRect().right)) < 0);
  await shot(page, 'dashboard-seeded');

  const qid = await page.$eval('.om-dlist .om-drow', (b) => b.getAttribute('data-qid'));
  await page.click('.om-dlist .om-drow');
  await tabOn(page, qid);
  assert.equal(await page.$eval('[data-omview="dash"]', (e) => e.hidden), true);
  await page.click('[data-omtab="dash"]');
  await page.waitForSelector('[data-omview="dash"] [data-omgoto="queue"]', { visible: true, timeout: kWait });
  await page.click('[data-omview="dash"] [data-omgoto="queue"]');
  await tabOn(page, 'list');

  const context = await browser.createIncognitoBrowserContext();
  const empty = await openDashboard(context, 'eve@x.org', 'secret456');
  const none = await empty.$eval('[data-omview="dash"]', (e) => e.textContent);
  assert.match(none, /Good (morning|afternoon|evening), Eve — /);
  for (const t of ['Nothing needs your attention right now.', 'No escalations or reopened tickets right now.',
    'No activity in the last 7 days.', 'no tickets in the last six hours',
    'No satisfaction surveys in the last 7 days.', 'Badges 0 of 11'])
    assert.ok(none.includes(t), t);
  await shot(empty, 'dashboard-empty');
}));
