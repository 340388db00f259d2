// The reports in a real browser: the reports panel in the workspace (range
// buttons, the Issues dot, the team toggle) and the printable report printed to
// PDF, checked page by page with poppler's pdfinfo and pdftotext. Runs against
// the helvnd the calling test started (HV_AGENT_URL); output goes to HV_SCREENSHOTS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { launchBrowser, workspaceReady } from './hv_browser.mjs';

const base = process.env.HV_AGENT_URL;
const shots = process.env.HV_SCREENSHOTS;
const sections = ['Overview', 'Service Performance', 'Customer Satisfaction', 'Demand & Forecasting',
  'Team Performance', 'Agent evaluation', 'Issues to Address'];

async function signedInPage(browser) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1400, height: 1000 });
  await page.goto(base + '/agent/', { waitUntil: 'load' });
  await page.type('input[name=user]', 'ann@x.org');
  await page.type('input[name=pass]', 'secret123');
  await page.click('#om-signin-form button[type=submit]');
  await workspaceReady(page);
  return page;
}

function launch() {
  return launchBrowser();
}

test('the reports panel: range buttons, the Issues dot and the team toggle', async () => {
  const browser = await launch();
  try {
    const page = await signedInPage(browser);
    await page.evaluate(() => window.hvAgent.openReports(7));
    await page.waitForSelector('.rp [data-omreportdays="7"][aria-pressed="true"]');
    const dot = await page.$('[data-rsecnav="issues"] .rp-dot.rp-dot--action');
    assert.ok(dot, 'the Issues navigation shows action needed');

    await page.click('[data-omreportdays="30"]');
    await page.waitForSelector('.rp [data-omreportdays="30"][aria-pressed="true"]');
    assert.equal(await page.$eval('.rp-sec.is-active', (e) => e.getAttribute('data-rsecpanel')), 'overview');

    await page.click('[data-rsecnav="team"]');
    assert.equal(await page.$eval('.rp-sec.is-active', (e) => e.getAttribute('data-rsecpanel')), 'team');
    const visibleOthers = () => page.$$eval('tr.rp-other', (rows) => rows.filter((r) => !r.hidden).length);
    assert.ok((await visibleOthers()) > 0, 'other agents are listed for the whole team');
    await page.click('[data-rteam="me"]');
    assert.equal(await visibleOthers(), 0);
    assert.equal(await page.$$eval('tr.rp-me', (rows) => rows.filter((r) => !r.hidden).length), 1);
    await page.screenshot({ path: path.join(shots, 'reports-team-just-me.png'), fullPage: true });
    await page.click('[data-rteam="team"]');
    assert.ok((await visibleOthers()) > 0);

    await page.click('[data-rsecnav="issues"]');
    await page.click('.rp-sec.is-active [data-rsec="team"]');
    assert.equal(await page.$eval('.rp-sec.is-active', (e) => e.getAttribute('data-rsecpanel')), 'team');
    await page.click('[data-rsecnav="overview"]');
    await page.screenshot({ path: path.join(shots, 'reports-overview.png'), fullPage: true });
  } finally {
    await browser.close();
  }
});

test('the printable report prints one section per letter-landscape page', async () => {
  const browser = await launch();
  try {
    const page = await signedInPage(browser);
    await page.goto(base + '/agent/54?days=90', { waitUntil: 'load' });
    assert.ok((await page.title()) === 'Support report');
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
  } finally {
    await browser.close();
  }
});
