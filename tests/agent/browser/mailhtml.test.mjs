// A mail's HTML part as a mail program shows it: each file named in
// HV_HTML_FILES (":" between them) is opened in Debian's chromium, headless,
// with its scripts off, and the innerText of its body is written beside it as
// the file's name + ".txt", for the calling test to compare line by line.
import { test } from 'node:test';
import { writeFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';
import { withBrowser } from './hv_browser.mjs';

test('the HTML parts as shown', () => withBrowser(async (browser) => {
  const page = await browser.newPage();
  await page.setJavaScriptEnabled(false);
  await page.setViewport({ width: 1000, height: 1200 });
  for (const file of process.env.HV_HTML_FILES.split(':')) {
    await page.goto(pathToFileURL(file).href, { waitUntil: 'load' });
    writeFileSync(file + '.txt', await page.$eval('body', (b) => b.innerText));
  }
}));
