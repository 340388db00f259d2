// hv_browser.mjs - what every browser script shares: Chromium's launch, and
// pages that act only on a settled document.
//
// A loaded machine runs the page's own scripts late and redraws parts of it
// while a step is under way, so each page of a launched browser waits long
// (kWait) for what a step needs, clicks only a visible element of a settled
// document (loaded, no part marked aria-busy), and takes a click again when
// its element was redrawn under it.
import puppeteer from 'puppeteer-core';

export const kWait = 180000;

const kRedrawn = /detached|not clickable|not an HTMLElement|Execution context was destroyed|Cannot find context|no longer attached|Node is either not visible/i;

// Runs step again (within a bound) while it fails on an element that went away.
export async function again(step) {
  for (let attempt = 0; ; attempt++) {
    try {
      return await step();
    } catch (e) {
      if (attempt >= 30 || !kRedrawn.test(String(e && e.message))) throw e;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
}

// Waits until the document has loaded and no part of it is being redrawn.
export async function settled(page) {
  await again(() => page.waitForFunction(
    () => document.readyState === 'complete' && !document.querySelector('[aria-busy="true"]'),
    { timeout: kWait, polling: 50 }));
}

function steady(page) {
  if (page.hvSteady) return page;
  page.hvSteady = true;
  page.setDefaultTimeout(kWait);
  page.setDefaultNavigationTimeout(kWait);
  const click = page.click.bind(page);
  page.click = (selector, options) => again(async () => {
    await page.waitForSelector(selector, { visible: true });
    await settled(page);
    return click(selector, options);
  });
  const type = page.type.bind(page);
  page.type = async (selector, text, options) => {
    await again(() => page.waitForSelector(selector, { visible: true }));
    return type(selector, text, options);
  };
  return page;
}

function steadyPages(owner) {
  if (owner.hvSteady) return owner;
  owner.hvSteady = true;
  const newPage = owner.newPage.bind(owner);
  owner.newPage = async () => steady(await newPage());
  return owner;
}

// Debian's chromium, headless; every page it opens is a steady one.
export async function launchBrowser(extra = {}) {
  const browser = await puppeteer.launch({
    executablePath: process.env.HV_CHROMIUM || '/usr/bin/chromium',
    headless: 'new',
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run'],
    protocolTimeout: kWait,
    // A server on its own self-signed certificate (the default of a new data folder).
    ignoreHTTPSErrors: process.env.HV_SELF_SIGNED === '1',
    ...extra,
  });
  steadyPages(browser.defaultBrowserContext());
  const createContext = browser.createIncognitoBrowserContext.bind(browser);
  browser.createIncognitoBrowserContext = async (...args) => steadyPages(await createContext(...args));
  browser.on('targetcreated', async (target) => {
    const page = await target.page().catch(() => null);
    if (page) steady(page);
  });
  return browser;
}

// The workspace after a sign-in: page 28 with its scripts run.
export async function workspaceReady(page) {
  await page.waitForFunction(
    () => location.pathname === '/agent/28' && document.readyState === 'complete' && !!window.hvAgent,
    { timeout: kWait, polling: 100 });
  await settled(page);
}
