// The mail screening panel in a real browser: open it in the workspace, select
// two held emails, approve them in bulk and see the result banner; then select
// all, clear, and the delete confirmations naming the count or the sender. Runs against
// the helvnd the calling test started (HV_AGENT_URL); output goes to HV_SCREENSHOTS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { launchBrowser, kWait, workspaceReady } from './hv_browser.mjs';

const base = process.env.HV_AGENT_URL;
const shots = process.env.HV_SCREENSHOTS;

test('two held emails selected and approved as tickets', async () => {
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1400, height: 1000 });
    await page.goto(base + '/agent/', { waitUntil: 'load' });
    await page.type('input[name=user]', 'ann@x.org');
    await page.type('input[name=pass]', 'secret123');
    await page.click('#om-signin-form button[type=submit]');
    await workspaceReady(page);
    await page.evaluate(() => window.hvAgent.openMailScreening());
    await page.waitForSelector('.ms [data-msselcount]');
    assert.equal(await page.$eval('[data-msselcount]', (e) => e.textContent), '0 selected');

    await page.click('[data-msview-btn="list"]');
    const checks = await page.$$('[data-msview="list"] [data-mscheck]');
    assert.equal(checks.length, 3);
    await checks[0].click();
    await checks[1].click();
    assert.equal(await page.$eval('[data-msselcount]', (e) => e.textContent), '2 selected');
    const ids = await page.$eval('.ms-bulkform [name="msheldids"]', (e) => e.value);
    assert.equal(ids.split(',').length, 2);

    await page.click('.ms-bulkform button.ms-approve');
    await page.waitForSelector('.ms-actbanner', { visible: true, timeout: kWait });
    const banner = await page.$eval('.ms-actbanner', (e) => e.textContent);
    assert.match(banner, /2 tickets created from held email\./);
    assert.ok(await page.$('.ms-actbanner [data-omgoto="queue"]'));
    await page.screenshot({ path: path.join(shots, 'mail-screening-bulk-approved.png'), fullPage: true });

    // The answer came in place: select all shown, clear, then the confirmations.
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
  } finally {
    await browser.close();
  }
});
