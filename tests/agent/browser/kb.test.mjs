// The knowledge-base panel in a real browser: Debian's chromium, headless,
// driven by puppeteer-core against the helvnd the calling test started
// (HV_AGENT_URL). The panel is opened in the workspace, an article is written,
// published and found again. Screenshots go to HV_SCREENSHOTS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { launchBrowser, kWait, workspaceReady } from './hv_browser.mjs';

const base = process.env.HV_AGENT_URL;
const shots = process.env.HV_SCREENSHOTS;

async function panelHas(page, text) {
  await page.waitForFunction((t) => document.getElementById('kbp').textContent.includes(t), { timeout: kWait }, text);
}

test('create, publish and search an article in the workspace', async () => {
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 900 });
    await page.goto(base + '/agent/', { waitUntil: 'load' });
    await page.type('input[name=user]', 'ann@x.org');
    await page.type('input[name=pass]', 'secret123');
    await page.click('#om-signin-form button[type=submit]');
    await workspaceReady(page);
    // The workspace's knowledge section.
    await page.evaluate(() => {
      const section = document.createElement('section');
      section.id = 'kbp';
      document.getElementById('om-main').appendChild(section);
      return window.hvKnowledge.open(section);
    });
    await panelHas(page, 'Knowledge base');
    await page.click('#kbp [data-kbnav="edit=0"]');
    // The home view names "New article" too: wait for the editor itself.
    await page.waitForSelector('#kb-f-title', { timeout: kWait });
    await page.type('#kb-f-title', 'Browser made article');
    await page.type('#kb-f-content', 'Restart the quokka service, then sign in again.');
    await page.click('#kbp input[name=kbvis][value=int]');
    await page.click('#kbp .kb-editor button[type=submit]');
    await panelHas(page, 'Article saved.');
    await panelHas(page, 'Agents only');
    await page.click('#kbp form[data-kbform] input[value=publish] ~ button');
    await panelHas(page, 'Article published.');
    await page.type('#kbp [data-kbsearch]', 'QUOKKA');
    await page.keyboard.press('Enter');
    await panelHas(page, 'result for');
    const list = await page.$eval('#kbp .kb-list', (e) => e.textContent);
    assert.match(list, /1 result for .QUOKKA./);
    assert.match(list, /Browser made article/);
    await page.screenshot({ path: path.join(shots, 'agent-kb-search.png'), fullPage: true });
    await page.click('#kbp .kb-row');
    await panelHas(page, 'requestors can see this article');
    await page.screenshot({ path: path.join(shots, 'agent-kb-article.png'), fullPage: true });
  } finally {
    await browser.close();
  }
});
