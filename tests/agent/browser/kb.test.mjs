// The knowledge base in a real browser: Debian's chromium, headless, driven by
// puppeteer-core against the helvnd the calling test started (HV_AGENT_URL),
// acting only by clicks, typing and keys. The Knowledge base tab: a category is
// made, an article written, published, moved into the category and found by
// search and in the category; the portal's knowledge base then shows it. A
// resolved ticket's side panel drafts an article through an AI hook (the fake
// provider answers "plain"); a refusal shows the page's message, a draft opens in
// the editor and is published. Screenshots go to HV_SCREENSHOTS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { kWait, shot, signedInPage, withBrowser } from './hv_browser.mjs';

const base = process.env.HV_AGENT_URL;
const panel = '[data-omview="knowledge"] [data-kbpanel]';

async function panelHas(page, text) {
  await page.waitForFunction((sel, t) => {
    const p = document.querySelector(sel);
    return p && !p.hasAttribute('aria-busy') && p.textContent.includes(t);
  }, { timeout: kWait }, panel, text);
}

async function activeTab(page) {
  return page.$eval('.om-tab--on', (t) => t.getAttribute('data-omtab'));
}

// A select is chosen as a person does with the keyboard: open it, close the
// list, type the option's text.
async function choose(page, selector, text) {
  await page.click(selector);
  await page.keyboard.press('Escape');
  await page.keyboard.type(text);
  const shown = await page.$eval(selector, (s) => s.options[s.selectedIndex].textContent);
  assert.equal(shown, text);
}

test('write, publish and find an article; the portal shows it', () => withBrowser(async (browser) => {
  const page = await signedInPage(browser, { width: 1400, height: 900 });
  await page.click('[data-omtab="knowledge"]');
  await panelHas(page, 'Published articles appear in the member help center');
  assert.equal(await activeTab(page), 'knowledge');
  assert.equal(await page.$eval('#om-tickets', (e) => e.hidden), true);

  await page.click(`${panel} .kb-newcat summary`);
  await page.type(`${panel} .kb-newcat input[name=catname]`, 'Quokka care');
  await page.click(`${panel} .kb-newcat button[type=submit]`);
  await panelHas(page, 'Category created.');
  // A category shows its chevron only when it has children, on the line of its name.
  const groups = await page.$$eval(`${panel} .kb-catgroup`, (l) => l.map((g) => {
    const chev = g.querySelector(':scope > .kb-chev'), name = g.querySelector(':scope > .kb-cat');
    const mark = getComputedStyle(chev, '::before').content;
    const a = chev.getBoundingClientRect(), b = name.getBoundingClientRect();
    return { name: name.textContent, children: !!g.querySelector('.kb-children'), mark: mark !== 'none' && mark !== '',
      oneLine: a.top < b.bottom && b.top < a.bottom };
  }));
  assert.ok(groups.some((g) => g.name.startsWith('Quokka care')));
  for (const g of groups) assert.ok(g.mark === g.children && g.oneLine, JSON.stringify(g));
  // "Browse by category" entries stand apart, and links are not the browser's own blue.
  const looks = await page.$eval(panel, (root) => {
    const cards = [...root.querySelectorAll('.kb-cards .kb-card')].map((c) => c.getBoundingClientRect());
    const touching = cards.some((a, i) => cards.some((b, j) => i !== j && a.left < b.right + 1 && b.left < a.right + 1 &&
      a.top < b.bottom + 1 && b.top < a.bottom + 1));
    const blue = [...root.querySelectorAll('a')].filter((a) => getComputedStyle(a).color === 'rgb(0, 0, 238)').length;
    return { cards: cards.length, touching, blue };
  });
  assert.deepEqual({ ...looks, cards: looks.cards > 0 }, { cards: true, touching: false, blue: 0 });
  await shot(page, 'agent-kb-categories');

  await page.click(`${panel} [data-kbnav="edit=0"]`);
  // The home view names "New article" too: wait for the editor itself.
  await page.waitForSelector('#kb-f-title', { visible: true, timeout: kWait });
  await page.type('#kb-f-title', 'Browser made article');
  await page.type('#kb-f-content', 'Restart the quokka service, then sign in again.');
  await page.click(`${panel} input[name=kbvis][value=int]`);
  await page.click(`${panel} .kb-editor button[type=submit]`);
  await panelHas(page, 'Article saved.');
  await panelHas(page, 'Agents only');
  await page.click(`${panel} form[data-kbform] input[value=publish] ~ button`);
  await panelHas(page, 'Article published.');

  // Edit: a summary and the new category.
  await page.click(`${panel} [data-kbnav^="edit="]:not([data-kbnav="edit=0"])`);
  await page.waitForSelector('#kb-f-summary', { visible: true, timeout: kWait });
  await page.type('#kb-f-summary', 'When the quokka stops');
  await choose(page, '#kb-f-cat', 'Quokka care');
  await page.click(`${panel} .kb-editor button[type=submit]`);
  await panelHas(page, 'Article published.');

  await page.type(`${panel} [data-kbsearch]`, 'QUOKKA');
  await page.keyboard.press('Enter');
  await panelHas(page, 'result for');
  const list = await page.$eval(`${panel} .kb-list`, (e) => e.textContent);
  assert.match(list, /1 result for .QUOKKA./);
  assert.match(list, /Browser made article/);
  await shot(page, 'agent-kb-search');

  // The category in the tree lists it too.
  const catNav = await page.$$eval(`${panel} .kb-cat`, (cats) =>
    cats.filter((c) => c.textContent.includes('Quokka care')).map((c) => c.getAttribute('data-kbnav'))[0]);
  assert.match(catNav, /^cat=\d+$/);
  await page.click(`${panel} .kb-cat[data-kbnav="${catNav}"]`);
  await panelHas(page, 'Quokka care · 1 article');
  await page.click(`${panel} .kb-row`);
  await panelHas(page, 'requestors can see this article');
  await shot(page, 'agent-kb-article');

  // Leaving for the Tickets tab and coming back keeps the view the agent left.
  await page.click('[data-omtab="list"]');
  await page.waitForSelector('#om-tickets', { visible: true, timeout: kWait });
  await page.click('[data-omtab="knowledge"]');
  await panelHas(page, 'requestors can see this article');

  // A requester finds it in the portal's knowledge base.
  const portal = await (await browser.createIncognitoBrowserContext()).newPage();
  await portal.setViewport({ width: 1280, height: 900 });
  await portal.goto(base + '/', { waitUntil: 'load' });
  await Promise.all([portal.waitForNavigation({ waitUntil: 'load' }), portal.click('header a[href="/?oid=17"]')]);
  await portal.waitForSelector('#sv-kbsearch', { visible: true, timeout: kWait });
  await portal.type('#sv-kbsearch', 'quokka');
  await Promise.all([portal.waitForNavigation({ waitUntil: 'load' }), portal.keyboard.press('Enter')]);
  const cards = await portal.$$eval('a.sv-card', (as) => as.map((a) => a.textContent));
  assert.ok(cards.some((c) => c.includes('Browser made article')), cards.join(' | '));
  await Promise.all([portal.waitForNavigation({ waitUntil: 'load' }), portal.click('a.sv-card')]);
  const article = await portal.$eval('article.sv-article', (e) => e.textContent);
  assert.ok(article.includes('Browser made article'));
  assert.ok(article.includes('Restart the quokka service'));
  await shot(portal, 'portal-kb-article');
}));

test('draft an article from a resolved ticket and publish it', () => withBrowser(async (browser) => {
  const page = await signedInPage(browser, { width: 1280, height: 900 });
  await page.waitForSelector('#om-queue tr[data-qid="42"] .om-rowopen', { visible: true, timeout: kWait });
  await page.click('#om-queue tr[data-qid="42"] .om-rowopen');
  const box = '[data-omview="42"] [data-omkbqid="42"]';
  await page.waitForSelector(`${box} summary`, { visible: true, timeout: kWait });
  await page.click(`${box} summary`);
  await choose(page, `${box} [data-omkbcat]`, 'Payroll / Refunds');

  // A hook without an endpoint: the page's refusal, and the ticket stays open.
  await page.click(`${box} [data-omkbhook="7"]`);
  await page.waitForFunction((sel) => {
    const m = document.querySelector(sel + ' [data-omkbmsg]');
    return m && m.textContent === 'The hook has no endpoint configured.';
  }, { timeout: kWait }, box);
  assert.equal(await activeTab(page), '42');
  await shot(page, 'agent-kb-draft-refused');

  // The draft opens in the Knowledge base tab; a refusal would stay on the ticket, named in its line.
  await page.click(`${box} [data-omkbhook="1"]`);
  await page.waitForFunction((sel) => {
    const t = document.querySelector('.om-tab--on');
    const m = document.querySelector(sel + ' [data-omkbmsg]');
    return (t && t.getAttribute('data-omtab') === 'knowledge') || (m && m.textContent !== '' &&
      m.textContent !== 'The hook has no endpoint configured.');
  }, { timeout: kWait }, box);
  assert.equal(await activeTab(page), 'knowledge', await page.$eval(`${box} [data-omkbmsg]`, (m) => m.textContent));
  await page.waitForSelector('#kb-f-title', { visible: true, timeout: kWait });
  await panelHas(page, 'Edit article');
  assert.equal(await page.$eval('#kb-f-title', (e) => e.value), 'Quokka feeding schedule');
  assert.equal(await page.$eval('#kb-f-content', (e) => e.value), 'Feed twice a day.\n- Fresh leaves');
  assert.equal(await page.$eval('#kb-f-cat', (s) => s.options[s.selectedIndex].textContent), 'Payroll / Refunds');
  assert.equal(await page.$eval(`${panel} input[name=kbvis]:checked`, (e) => e.value), 'draft');

  await page.click(`${panel} input[name=kbvis][value=pub]`);
  await page.click(`${panel} .kb-editor button[type=submit]`);
  await panelHas(page, 'Article published.');
  await panelHas(page, 'requestors can see this article');
  await shot(page, 'agent-kb-drafted-published');
}));
