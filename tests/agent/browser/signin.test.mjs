// The agent sign-in in a real browser: Debian's chromium, headless, driven by
// puppeteer-core against the helvnd the calling test started (HV_AGENT_URL).
// Screenshots go to HV_SCREENSHOTS, their names after HV_SHOT_PREFIX.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { shot, withBrowser, workspaceReady } from './hv_browser.mjs';

const base = process.env.HV_AGENT_URL;
const prefix = process.env.HV_SHOT_PREFIX || '';

async function signIn(page, user, pass) {
  await page.goto(base + '/agent/', { waitUntil: 'load' });
  // Whatever the boxes still hold goes first, as a person selects it and types over it.
  for (const [box, text] of [['input[name=user]', user], ['input[name=pass]', pass]]) {
    await page.click(box, { clickCount: 3 });
    await page.keyboard.press('Backspace');
    await page.type(box, text);
  }
  await page.click('#om-signin-form button[type=submit]');
}

test('a wrong password shows the error, the right one opens the workspace', () => withBrowser(async (browser) => {
  const page = await browser.newPage();
  await signIn(page, 'ann@x.org', 'wrong-password');
  await page.waitForFunction(() => document.getElementById('om-signin-msg').textContent.trim().length > 0);
  const message = await page.$eval('#om-signin-msg', (e) => e.textContent);
  assert.match(message, /not right/);
  await shot(page, prefix + 'agent-signin-wrong-password', { fullPage: false });

  await signIn(page, 'ann@x.org', 'secret123');
  await workspaceReady(page);
  const body = await page.content();
  assert.ok(body.includes('Ann Lee'), 'the agent name is on the page');
  const cookies = await page.cookies();
  const session = cookies.find((c) => c.name === 'helvn_ses');
  assert.ok(session && session.httpOnly && /^[0-9a-f]{40}$/.test(session.value));
  await shot(page, prefix + 'agent-workspace', { fullPage: false });
}));
