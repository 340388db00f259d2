// Mail screening in a real browser, reached by the workspace's Mail screening
// tab: select two held emails, approve them in bulk, see the result banner and
// follow its "Open Tickets" to the Tickets tab, where the approved mail is; then
// back in the tab select all, clear, and the delete confirmations naming the
// count or the sender. Acts only by clicks and keys. Runs against the helvnd the
// calling test started (HV_AGENT_URL); output goes to HV_SCREENSHOTS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { kWait, settled, shot, signedInPage, tabOn, withBrowser } from './hv_browser.mjs';


test('two held emails selected and approved as tickets', () => withBrowser(async (browser) => {
  const page = await signedInPage(browser, { width: 1400, height: 1000 });
  await page.click('[data-omtab="screening"]');
  await settled(page);
  await page.waitForSelector('[data-omview="screening"] .ms [data-msselcount]', { visible: true });
  assert.ok(await page.$('#om-tabs [data-omtab="list"]'), 'the workspace stays around the review');
  assert.equal(await page.$eval('[data-msselcount]', (e) => e.textContent), '0 selected');

  await page.click('[data-msview-btn="list"]');
  const checks = await page.$$('[data-msview="list"] [data-mscheck]');
  assert.equal(checks.length, 3);
  // With nothing selected "Approve as tickets" is disabled, and drawn so.
  const approve = '.ms-bulkform button.ms-approve';
  assert.equal(await page.$eval(approve, (b) => b.disabled), true);
  const idle = await (await page.$(approve)).screenshot();
  await checks[0].click();
  await checks[1].click();
  assert.equal(await page.$eval(approve, (b) => b.disabled), false);
  await page.mouse.move(0, 0);
  const ready = await (await page.$(approve)).screenshot();
  assert.ok(!idle.equals(ready), 'the disabled button looks different from the enabled one');
  const approved = [];
  for (const c of checks.slice(0, 2))
    approved.push(await c.evaluate((e) => e.closest('.ms-row').querySelector('.ms-subj').textContent));
  assert.equal(await page.$eval('[data-msselcount]', (e) => e.textContent), '2 selected');
  const ids = await page.$eval('.ms-bulkform [name="msheldids"]', (e) => e.value);
  assert.equal(ids.split(',').length, 2);

  await page.click('.ms-bulkform button.ms-approve');
  await page.waitForSelector('.ms-actbanner', { visible: true, timeout: kWait });
  const banner = await page.$eval('.ms-actbanner', (e) => e.textContent);
  assert.match(banner, /2 tickets created from held email\./);
  assert.ok(await page.$('.ms-actbanner [data-omgoto="queue"]'));
  await shot(page, 'mail-screening-bulk-approved');

  // "Open Tickets" shows the queue, which now holds the approved mail.
  await page.click('.ms-actbanner [data-omgoto="queue"]');
  await tabOn(page, 'list');
  const subjects = () => page.$$eval('#om-queue tr[data-qid]', (rows) =>
    rows.map((r) => r.getAttribute('data-subject')).sort().join(', '));
  await page.waitForFunction(() => document.querySelectorAll('#om-queue tr[data-qid]').length === 2,
    { timeout: kWait }).catch(() => {});
  assert.equal(await subjects(), approved.sort().join(', '));
  await shot(page, 'mail-screening-approved-in-queue');

  // Back in the review: select all shown, clear, then the confirmations.
  await page.click('[data-omtab="screening"]');
  await settled(page);
  await page.waitForSelector('[data-omview="screening"] .ms [data-msselcount]', { visible: true });
  assert.equal(await page.$('.ms-actbanner'), null);
  await page.click('[data-msselectall]');
  assert.equal(await page.$eval('[data-msselcount]', (e) => e.textContent), '1 selected');
  await page.click('[data-msclear]');
  assert.equal(await page.$eval('[data-msselcount]', (e) => e.textContent), '0 selected');
  await page.click('[data-msselectall]');
  const asked = [];
  page.on('dialog', async (d) => {
    asked.push(d.message());
    if (asked.length === 1) await d.dismiss(); else await d.accept();
  });
  await page.click('.ms-bulkform button.ms-del');
  assert.deepEqual(asked, ['Delete 1 held email?']);
  assert.equal((await page.$$('[data-msview="grouped"] [data-mscheck]')).length, 1);
  const sender = await page.$eval('[data-msview="grouped"] .ms-from', (e) => e.textContent);
  await page.click('[data-msview="grouped"] .ms-row-act button.ms-del');
  await page.waitForFunction(() => /1 held email deleted\./.test(
    (document.querySelector('.ms-actbanner') || {}).textContent || ''), { timeout: kWait });
  assert.equal(asked[1], 'Delete the email from ' + sender + '?');
  assert.ok(await page.$('.ms-empty'));
  await shot(page, 'mail-screening-emptied');
}));
