// The portal's page frame in a real browser: Debian's chromium, headless, driven
// by puppeteer-core against the portal the calling test runs (HV_PORTAL_URL),
// with the branding the calling test set for this phase (HV_PORTAL_PHASE):
// "default", "blocks" (the organisation's header and footer HTML), "template"
// (an accepted full-page template) or "refused" (a refused one). Screenshots go
// to HV_SCREENSHOTS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { shot, withBrowser } from './hv_browser.mjs';

const base = process.env.HV_PORTAL_URL;
const phase = process.env.HV_PORTAL_PHASE;

test(`portal home page: ${phase}`, () => withBrowser(async (browser) => {
  const page = await browser.newPage();
  await page.setViewport({ width: 1200, height: 900 });
  const answer = await page.goto(base + '/', { waitUntil: 'networkidle0' });
  assert.equal(answer.status(), 200);
  const seen = await page.evaluate(() => {
    const visible = (sel) => {
      const e = document.querySelector(sel);
      if (!e) return false;
      const r = e.getBoundingClientRect();
      return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== 'hidden';
    };
    return {
      title: document.title,
      titles: document.querySelectorAll('title').length,
      heading: document.querySelector('.sv-hero-title')?.textContent,
      header: visible('.sv-header'),
      footer: visible('.sv-footer'),
      ownTop: visible('#own-top'),
      ownFoot: visible('#own-foot'),
      acmeTop: document.querySelector('.acme-top')?.textContent ?? null,
      launcher: visible('#hcw-launcher'),
      styled: getComputedStyle(document.querySelector('.sv-hero')).backgroundColor,
      skipFirst: document.querySelector('a.sv-skip') === document.querySelector('body a'),
      comment: document.body.innerHTML.includes('<!-- #INCLUDEFILE x.txt -->'),
      fileShown: document.body.textContent.includes('FILE-CONTENT'),
    };
  });
  assert.equal(seen.heading, 'How can we help?');
  assert.equal(seen.titles, 1);
  assert.notEqual(seen.styled, 'rgba(0, 0, 0, 0)', 'the portal style sheet applies');
  assert.ok(seen.launcher, 'the chat launcher shows');
  assert.ok(seen.skipFirst, 'the skip link comes first');
  if (phase === 'default') {
    assert.equal(seen.title, 'Help Center - Support Center');
    assert.ok(seen.header && seen.footer);
  } else if (phase === 'blocks' || phase === 'refused') {
    assert.ok(seen.ownTop && seen.ownFoot, 'the organisation blocks show');
    assert.ok(!seen.header, 'the standard header gives way');
    assert.ok(seen.comment && !seen.fileShown, 'an include comment in branding HTML stays a comment');
    assert.equal(seen.acmeTop, null, 'no full-page template');
  } else if (phase === 'template') {
    assert.equal(seen.title, 'Acme: Help Center - Acme');
    assert.equal(seen.acmeTop, 'ACME TOP Help Center - Acme');
    assert.ok(!seen.ownTop, 'the blocks are not used with a template');
  }
  await page.focus('a.sv-skip');
  await shot(page, `portal-home-${phase}`);
}));
