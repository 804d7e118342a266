// Drives the example staking page in Chromium against a freshly started node: the page is served
// from its own loopback origin, so every call is a real cross-origin fetch.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { chromium } from 'playwright-core';

import { NODE_ORIGIN, startNode } from './lib/node-process.js';
import { artifactsDir, webRoot } from './lib/paths.js';
import { serveStatic } from './lib/static-server.js';

const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const DISTRIBUTION_DELAY_MS = 10_000;
const CLAIM_DEADLINE_MS = 25_000;
const CLAIM_POLL_MS = 500;
const SCREENSHOT = path.join(artifactsDir, 'final.png');

let site;
let browser;
let page;
let node;
const preflights = new Map(); // requestId -> { url, status, headers }

function section(name) {
  return page.getByRole('region', { name, exact: true });
}

// Fills a form in the named section, submits it, waits until the page has shown the reply, and
// returns what the reply area shows: the status line and the body text.
async function submit(sectionName, fields, button) {
  const form = section(sectionName);
  for (const [label, value] of Object.entries(fields)) {
    await form.getByLabel(label, { exact: true }).fill(value);
  }
  await form.getByRole('button', { name: button, exact: true }).click();
  const reply = form.getByRole('status');
  await reply.and(page.locator(':not([aria-busy])')).locator('pre.body').waitFor();
  return {
    status: (await reply.locator('p.status').innerText()).trim(),
    body: await reply.locator('pre.body').textContent(),
  };
}

function sinceStart() {
  return `${((Date.now() - node.startedAt) / 1000).toFixed(1)} s after the node started`;
}

describe('example staking page against a live node', () => {
  before(async () => {
    site = await serveStatic(webRoot);
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      args: [
        '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync',
      ],
    });
    const context = await browser.newContext({ viewport: { width: 1200, height: 900 } });
    page = await context.newPage();
    page.setDefaultTimeout(10_000);

    // Preflights never reach the page's own request events; the DevTools protocol sees them.
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    cdp.on('Network.requestWillBeSent', ({ requestId, request }) => {
      if (request.method === 'OPTIONS') preflights.set(requestId, { url: request.url });
    });
    cdp.on('Network.responseReceived', ({ requestId, type, response }) => {
      if (type === 'Preflight' || preflights.has(requestId)) {
        preflights.set(requestId, { url: response.url, status: response.status, headers: response.headers });
      }
    });

    // The page is ready before the node starts, so the stakes land well inside the ten seconds
    // before the node distributes its rewards.
    await page.goto(`${site.url}/?node=${encodeURIComponent(NODE_ORIGIN)}`);
    assert.equal(await page.getByLabel('Node URL').inputValue(), NODE_ORIGIN);
    node = await startNode({ logName: 'node-browser.log' });
  });

  after(async () => {
    await browser?.close();
    await node?.stop();
    await site?.close();
  });

  it('stakes a validator and delegates to it', async () => {
    assert.deepEqual(
      await submit('Stake as a validator', { Address: 'alice', Amount: '1000000' }, 'Stake'),
      { status: '200 OK text/plain; charset=utf-8', body: 'Stake successful' });
    assert.deepEqual(
      await submit('Delegate to a validator',
        { 'Your address': 'bob', 'Validator address': 'alice', Amount: '500000' }, 'Delegate'),
      { status: '200 OK text/plain; charset=utf-8', body: 'Stake successful' });
  });

  it('shows the node\'s error messages verbatim', async () => {
    const cases = [
      ['Stake as a validator', { Address: 'carol', Amount: '999' }, 'Stake',
        'minimum validator stake is 1000 DevizI'],
      // One past the largest amount the node accepts; the page passes the digits through as-is.
      ['Stake as a validator', { Address: 'carol', Amount: '18446744073709551616' }, 'Stake',
        'Invalid request body'],
      ['Delegate to a validator', { 'Your address': 'dave', 'Validator address': 'nobody', Amount: '5' },
        'Delegate', 'validator not found'],
      ['Unstake', { Address: 'erin', Amount: '1' }, 'Unstake', 'insufficient stake'],
      ['Claim rewards', { Address: '' }, 'Claim', 'Address is required'],
    ];
    for (const [sectionName, fields, button, message] of cases) {
      const reply = await submit(sectionName, fields, button);
      assert.match(reply.status, /^400 .*text\/plain; charset=utf-8$/, `${sectionName}: ${message}`);
      assert.equal(reply.body, `${message}\n`, `${sectionName}: ${message}`);
    }
  });

  it('unstakes what was staked', async () => {
    // Staked and fully withdrawn, carol's validator holds nothing at the distribution, so it
    // changes neither alice's nor bob's reward.
    assert.equal((await submit('Stake as a validator', { Address: 'carol', Amount: '1000' }, 'Stake')).body,
      'Stake successful');
    assert.deepEqual(await submit('Unstake', { Address: 'carol', Amount: '1000' }, 'Unstake'),
      { status: '200 OK text/plain; charset=utf-8', body: 'Unstake successful' });
  });

  it('sent a preflight before each kind of JSON POST', () => {
    for (const endpoint of ['/stake', '/unstake']) {
      const seen = [...preflights.values()].filter((p) => p.url === `${NODE_ORIGIN}${endpoint}`);
      assert.ok(seen.length > 0, `no OPTIONS ${endpoint} preflight was observed`);
      for (const preflight of seen) {
        assert.equal(preflight.status, 200);
        const headers = Object.fromEntries(
          Object.entries(preflight.headers).map(([name, value]) => [name.toLowerCase(), value]));
        assert.equal(headers['access-control-allow-origin'], '*');
        assert.equal(headers['access-control-allow-methods'], 'POST, OPTIONS');
        assert.equal(headers['access-control-allow-headers'], 'Content-Type');
      }
    }
  });

  it('claims the epoch-1 rewards and lists them', async () => {
    const early = await submit('Claim rewards', { Address: 'alice' }, 'Claim');
    assert.equal(early.body, 'no rewards available\n', `first claim, ${sinceStart()}`);

    await sleep(Math.max(0, node.startedAt + DISTRIBUTION_DELAY_MS - Date.now()));
    let claim;
    for (;;) {
      claim = await submit('Claim rewards', { Address: 'alice' }, 'Claim');
      if (!claim.status.startsWith('400')) break;
      assert.equal(claim.body, 'no rewards available\n');
      assert.ok(Date.now() - node.startedAt < CLAIM_DEADLINE_MS,
        `no rewards for alice ${sinceStart()}`);
      await sleep(CLAIM_POLL_MS);
    }
    assert.deepEqual(claim, {
      status: '200 OK application/json',
      body: '[{"Address":"alice","Amount":184,"Epoch":1}]\n',
    });
    assert.deepEqual(await submit('Claim rewards', { Address: 'bob' }, 'Claim'), {
      status: '200 OK application/json',
      body: '[{"Address":"bob","Amount":6,"Epoch":1}]\n',
    });

    const table = page.getByRole('table', { name: 'Claimed rewards' });
    const rows = await table.getByRole('row').evaluateAll(
      (trs) => trs.map((tr) => [...tr.cells].map((cell) => cell.textContent.trim())));
    assert.deepEqual(rows, [
      ['Address', 'Amount', 'Epoch'],
      ['alice', '184', '1'],
      ['bob', '6', '1'],
    ]);

    fs.mkdirSync(artifactsDir, { recursive: true });
    await page.screenshot({ path: SCREENSHOT, fullPage: true });
  });
});
