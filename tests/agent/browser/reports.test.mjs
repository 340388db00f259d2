// The reports in a real browser, reached as an agent reaches them: the Reports
// tab (range buttons, the Issues dot, the team toggle), back to an open ticket
// without a reload, "Investigate in Reports" on the dashboard, and the printable
// report opened by "Print to PDF" and printed to PDF, checked page by page with
// poppler's pdfinfo and pdftotext. Acts only by clicks. Runs against the helvnd
// the calling test started (HV_AGENT_URL); output goes to HV_SCREENSHOTS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { kWait, settled, shot, signedInPage, tabOn, withBrowser } from './hv_browser.mjs';

const shots = process.env.HV_SCREENSHOTS;
const sections = ['Overview', 'Service Performance', 'Customer Satisfaction', 'Demand & Forecasting',
  'Team Performance', 'Agent evaluation', 'Issues to Address'];
const reports = '[data-omview="reports"]';
const viewport = { width: 1400, height: 1000 };
const walks = (process.env.HV_WALKS || '').split(',');
const walk = (name, body) => test(name, { skip: !walks.includes(name) }, body);

walk('panel', () => withBrowser(async (browser) => {
  const page = await signedInPage(browser, viewport);
  const origin = await page.evaluate(() => performance.timeOrigin);
  // A ticket open in a tab: it is still there after the reports, so nothing was reloaded.
  await page.click('#om-queue tr[data-qid] .om-rowopen');
  const qid = await page.$eval('.om-tab--on', (t) => t.getAttribute('data-omtab'));
  assert.match(qid, /^\d+$/);
  await settled(page);

  await page.click('[data-omtab="reports"]');
  await tabOn(page, 'reports');
  await page.waitForSelector(`${reports} .rp [data-omreportdays="7"][aria-pressed="true"]`, { visible: true });
  const dot = await page.$(`${reports} [data-rsecnav="issues"] .rp-dot.rp-dot--action`);
  assert.ok(dot, 'the Issues navigation shows action needed');

  await page.click(`${reports} [data-omreportdays="30"]`);
  await page.waitForSelector(`${reports} .rp [data-omreportdays="30"][aria-pressed="true"]`);
  assert.equal(await page.$eval('.rp-sec.is-active', (e) => e.getAttribute('data-rsecpanel')), 'overview');

  await page.click('[data-rsecnav="team"]');
  assert.equal(await page.$eval('.rp-sec.is-active', (e) => e.getAttribute('data-rsecpanel')), 'team');
  const visibleOthers = () => page.$$eval('tr.rp-other', (rows) => rows.filter((r) => !r.hidden).length);
  assert.ok((await visibleOthers()) > 0, 'other agents are listed for the whole team');
  await page.click('[data-rteam="me"]');
  assert.equal(await visibleOthers(), 0);
  assert.equal(await page.$$eval('tr.rp-me', (rows) => rows.filter((r) => !r.hidden).length), 1);
  await shot(page, 'reports-team-just-me');
  await page.click('[data-rteam="team"]');
  assert.ok((await visibleOthers()) > 0);

  await page.click('[data-rsecnav="issues"]');
  await page.click('.rp-sec.is-active [data-rsec="team"]');
  assert.equal(await page.$eval('.rp-sec.is-active', (e) => e.getAttribute('data-rsecpanel')), 'team');
  await page.click('[data-rsecnav="overview"]');
  await shot(page, 'reports-overview');

  // Back to the ticket: the workspace as it was.
  await page.click(`[data-omtab="${qid}"]`);
  await tabOn(page, qid);
  assert.equal(await page.$eval(reports, (e) => e.hidden), true);
  assert.equal(await page.$eval(`[data-omview="${qid}"]`, (e) => e.hidden), false);

  // From the dashboard: "Investigate in Reports" opens the Reports tab in the range last chosen.
  await page.click('[data-omtab="dash"]');
  await tabOn(page, 'dash');
  await page.click('[data-omview="dash"] [data-omgoto="reports"]');
  await tabOn(page, 'reports');
  await page.waitForSelector(`${reports} .rp [data-omreportdays="30"][aria-pressed="true"]`, { visible: true });
  assert.equal(await page.$eval('[data-omview="dash"]', (e) => e.hidden), true);

  await page.click('[data-omtab="list"]');
  await tabOn(page, 'list');
  assert.equal(await page.$eval('#om-tickets', (e) => e.hidden), false);
  assert.equal(await page.$eval(reports, (e) => e.hidden), true);
  assert.ok(await page.$(`[data-omtab="${qid}"]`), 'the ticket tab is still open');
  assert.equal(new URL(page.url()).pathname, '/agent/28');
  assert.equal(await page.evaluate(() => performance.timeOrigin), origin);
  await shot(page, 'reports-back-in-workspace');
}));

walk('print', () => withBrowser(async (browser) => {
  const workspace = await signedInPage(browser, viewport);
  await workspace.click('[data-omtab="reports"]');
  await workspace.click(`${reports} [data-omreportdays="90"]`);
  await workspace.waitForSelector(`${reports} .rp [data-omreportdays="90"][aria-pressed="true"]`, { visible: true });
  const printTab = browser.waitForTarget((t) => t.url().includes('/agent/54?days=90'), { timeout: kWait });
  await workspace.click(`${reports} a[data-navnew]`);
  const page = await (await printTab).page();
  await page.waitForFunction(() => document.readyState === 'complete' && document.title === 'Support report',
    { timeout: kWait });
  const pdf = path.join(shots, 'report-90d.pdf');
  await page.pdf({ path: pdf, preferCSSPageSize: true, printBackground: true });

  const info = execFileSync('pdfinfo', [pdf]).toString();
  assert.match(info, /Page size:\s+792 x 612 pts/);
  const pages = Number(/Pages:\s+(\d+)/.exec(info)[1]);
  const texts = [];
  for (let i = 1; i <= pages; i++)
    texts.push(execFileSync('pdftotext', ['-f', String(i), '-l', String(i), pdf, '-']).toString());
  const all = texts.join('\n');
  assert.ok(!all.includes('Print-ready report'), 'the banner is not printed');
  assert.ok(!all.includes('Print to PDF'), 'the button is not printed');
  assert.ok(texts[0].includes('Quarterly report'));
  const first = texts[0];
  assert.ok(first.indexOf('Quarterly report') < first.indexOf('Overview'), 'the title block comes first');
  // Every other section opens a page of its own, in order.
  const openers = texts.map((t) => t.split('\n').map((l) => l.trim()).find((l) => l.length > 0));
  const opened = openers.filter((line) => sections.includes(line));
  assert.deepEqual(opened, sections.slice(1));
  execFileSync('pdftoppm', ['-png', '-r', '50', pdf, path.join(shots, 'report-90d-page')]);
}));

// Header session mode: both links fetch with the session header.
walk('header-links', () => withBrowser(async (browser) => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'hv-report-dl-'));
  browser.once('disconnected', () => fs.rmSync(folder, { recursive: true, force: true }));
  const cdp = await browser.target().createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: folder });
  const page = await signedInPage(browser, viewport);
  assert.equal(await page.evaluate(() => document.body.getAttribute('data-sessionmode')), 'header');
  await page.click('[data-omtab="reports"]');
  await tabOn(page, 'reports');
  await page.click(`${reports} a[data-navdl]`);
  const file = path.join(folder, 'helvn-report.csv');
  const deadline = Date.now() + kWait;
  while (!(fs.existsSync(file) && !fs.readdirSync(folder).some((n) => n.endsWith('.crdownload'))) && Date.now() < deadline)
    await new Promise((r) => setTimeout(r, 100));
  const csv = fs.readFileSync(file, 'utf8');
  assert.ok(csv.length > 0 && !/<html|om-signin-form/i.test(csv), csv.slice(0, 200));
  const opened = new Promise((resolve) => browser.once('targetcreated', resolve));
  await page.click(`${reports} a[data-navnew]`);
  const printed = await (await opened).page();
  await printed.waitForFunction(() => document.readyState === 'complete' && document.title === 'Support report',
    { timeout: kWait });
  await shot(printed, 'report-print-header-mode');
}));
