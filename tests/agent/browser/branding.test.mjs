// The branded workspace header in a real browser: the organisation's name in
// the title, its logo tile in the header and its style in the head. The calling
// test seeds the branding row and starts helvnd (HV_AGENT_URL).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { kWait, shot, signedInPage, withBrowser } from './hv_browser.mjs';


test('the workspace header carries the organisation branding', () => withBrowser(async (browser) => {
  const page = await signedInPage(browser, { width: 1000, height: 400 });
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
  await shot(header, 'agent-workspace-branded-header', { fullPage: false });
}));
