// The branded workspace header in a real browser: the organisation's name in
// the title, its logo tile in the header and its style in the head. The calling
// test seeds the branding row and starts helvnd (HV_AGENT_URL).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { kWait, launchBrowser, workspaceReady } from './hv_browser.mjs';

const base = process.env.HV_AGENT_URL;
const shots = process.env.HV_SCREENSHOTS;

test('the workspace header carries the organisation branding', async () => {
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1000, height: 400 });
    await page.goto(base + '/agent/', { waitUntil: 'load' });
    await page.type('input[name=user]', 'ann@x.org');
    await page.type('input[name=pass]', 'secret123');
    await page.click('#om-signin-form button[type=submit]');
    await workspaceReady(page);
    await page.waitForFunction(() => {
      const img = document.querySelector('.om-top .om-brand-logo img');
      return img && img.complete && img.naturalWidth > 0;
    }, { timeout: kWait });
    assert.equal(await page.title(), 'Acme & Co - Agent workspace');
    const logoWidth = await page.$eval('.om-top .om-brand-logo img', (e) => e.naturalWidth);
    assert.equal(logoWidth, 32);
    const style = await page.$$eval('head style', (list) => list.map((e) => e.textContent).join('\n'));
    assert.match(style, /\.sv-root\.theme-custom\{--hv-primary:#1d4570;/);
    const header = await page.$('.om-top');
    await header.screenshot({ path: path.join(shots, 'agent-workspace-branded-header.png') });
  } finally {
    await browser.close();
  }
});
