// A post forged from another site of the same host: the agent signs in to the
// workspace (HV_AGENT_URL), then opens a page served from another port of the
// same host that submits a reply form to page 39 by itself. The browser sends
// the session cookie (the two are one site), and the workspace must refuse the
// post. The calling test checks that nothing was stored.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { launchBrowser, signIn } from './hv_browser.mjs';

const base = process.env.HV_AGENT_URL;

test('a reply form auto-submitted from another port is refused', async () => {
  const host = new URL(base).hostname;
  const forged = '<!doctype html><html><body><form id="f" method="post" action="' + base + '/agent/39">' +
    '<input name="qid" value="1"><input name="body" value="Forged from another port.">' +
    '</form><script>document.getElementById("f").submit();</script></body></html>';
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(forged);
  });
  await new Promise((ready) => server.listen(0, host, ready));
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage();
    await signIn(page);

    const attacker = await browser.newPage();
    const answered = attacker.waitForResponse((r) => r.url() === base + '/agent/39' &&
                                                     r.request().method() === 'POST');
    await attacker.goto('http://' + host + ':' + server.address().port + '/', { waitUntil: 'load' });
    const answer = await answered;
    assert.equal(answer.status(), 403);
    assert.match(await answer.text(), /came from another site and was refused/);
  } finally {
    await browser.close();
    server.close();
  }
});
