// Drives the example staking page in Chromium against a freshly started node: the page is served
// from its own loopback origin, so every call is a real cross-origin fetch.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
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
const REFUSED_SCREENSHOT = path.join(artifactsDir, 'refused-input.png');
// The page's colour for refused input (--bad in style.css), as computed styles report it.
const BAD_COLOUR = 'rgb(179, 38, 30)';
// What the page says when the browser lets it read no reply; the group is the node URL it tried.
const UNREADABLE = new RegExp('^No readable reply from (\\S+)\\. Either the node could not be ' +
  'reached .*, or the path or method is wrong: .* so the browser hides them\\.$');

let site;
let browser;
let page;
let node;
const preflights = new Map(); // requestId -> { url, status, headers }
// requestId -> { url, status, corsError }: what the browser itself saw of each request, including
// replies it then kept from the page.
const exchanges = new Map();
function exchange(requestId, fields) {
  exchanges.set(requestId, { ...exchanges.get(requestId), ...fields });
}

function section(name) {
  return page.getByRole('region', { name, exact: true });
}

// Fills a form in the named section, submits it, waits until the page has shown the outcome, and
// returns what the reply area shows: the status line and the body text (null when the page shows
// only a message of its own, because it refused the input or could read no reply).
async function submit(sectionName, fields, button) {
  const form = section(sectionName);
  for (const [label, value] of Object.entries(fields)) {
    await form.getByLabel(label, { exact: true }).fill(value);
  }
  await form.getByRole('button', { name: button, exact: true }).click();
  const reply = form.getByRole('status');
  await reply.and(page.locator(':not([aria-busy])')).locator('p.status').first().waitFor();
  const body = reply.locator('pre.body');
  return {
    status: (await reply.locator('p.status').first().innerText()).trim(),
    body: (await body.count()) ? await body.textContent() : null,
  };
}

async function setNodeUrl(value) {
  await page.getByLabel('Node URL').fill(value);
}

// Whether the page marks the field as refused, both for assistive technology and to the eye.
async function refusalMark(locator) {
  return locator.evaluate((input) => ({
    ariaInvalid: input.getAttribute('aria-invalid'),
    marked: getComputedStyle(input).borderTopColor,
  }));
}

// A loopback port on which nothing listens: bound by the kernel's choice, then released.
function closedPort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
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
      exchange(requestId, { url: request.url });
      if (request.method === 'OPTIONS') preflights.set(requestId, { url: request.url });
    });
    cdp.on('Network.responseReceivedExtraInfo', ({ requestId, statusCode }) => {
      exchange(requestId, { status: statusCode });
    });
    cdp.on('Network.loadingFailed', ({ requestId, corsErrorStatus }) => {
      exchange(requestId, { corsError: corsErrorStatus?.corsError });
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

  it('says what a failed request may mean: the node out of reach, or a wrong path', async () => {
    // Nothing listens on the port: the request fails before any reply.
    const down = `http://127.0.0.1:${await closedPort()}`;
    await setNodeUrl(down);
    const unreachable = await submit('Claim rewards', { Address: 'alice' }, 'Claim');
    assert.equal(unreachable.body, null);
    assert.equal(UNREADABLE.exec(unreachable.status)?.[1], down, unreachable.status);

    // The node answers 404 for the unknown path, but without cross-origin headers the browser
    // keeps that reply from the page, which can only say the same.
    const wrongPath = `${NODE_ORIGIN}/nope`;
    await setNodeUrl(wrongPath);
    const hidden = await submit('Claim rewards', { Address: 'alice' }, 'Claim');
    assert.equal(hidden.body, null);
    assert.equal(UNREADABLE.exec(hidden.status)?.[1], wrongPath, hidden.status);
    const url = `${wrongPath}/claim-rewards?address=alice`;
    assert.deepEqual([...exchanges.values()].filter((e) => e.url === url),
      [{ url, status: 404, corsError: 'MissingAllowOriginHeader' }]);
    await setNodeUrl(NODE_ORIGIN);
  });

  it('takes host:port without a scheme as plain http', async () => {
    await setNodeUrl(new URL(NODE_ORIGIN).host);
    const stake = await submit('Stake as a validator', { Address: 'dora', Amount: '1000' }, 'Stake');
    assert.deepEqual(stake, { status: '200 OK text/plain; charset=utf-8', body: 'Stake successful' });
    assert.equal((await refusalMark(page.getByLabel('Node URL'))).ariaInvalid, null);
    await setNodeUrl(NODE_ORIGIN);
  });

  it('marks the input it refuses until it is corrected', async () => {
    const nodeUrl = page.getByLabel('Node URL');
    for (const refused of ['ftp://127.0.0.1:8080', '127.0.0.1:99999', `${NODE_ORIGIN}/?x=1`]) {
      await setNodeUrl(refused);
      assert.deepEqual(await submit('Claim rewards', { Address: 'alice' }, 'Claim'), {
        status: 'Enter the node URL as http://host:port, https://host:port or host:port.',
        body: null,
      }, refused);
      assert.deepEqual(await refusalMark(nodeUrl), { ariaInvalid: 'true', marked: BAD_COLOUR },
        refused);
    }
    await setNodeUrl(NODE_ORIGIN);
    assert.equal((await refusalMark(nodeUrl)).ariaInvalid, null, 'editing clears the mark');

    const amount = section('Unstake').getByLabel('Amount', { exact: true });
    for (const refused of ['12a', '-1', '1.5', '']) {
      assert.deepEqual(await submit('Unstake', { Address: 'dora', Amount: refused }, 'Unstake'), {
        status: 'Enter the amount as a whole number of base units (digits only).',
        body: null,
      }, JSON.stringify(refused));
      assert.deepEqual(await refusalMark(amount), { ariaInvalid: 'true', marked: BAD_COLOUR });
    }
    fs.mkdirSync(artifactsDir, { recursive: true });
    await page.screenshot({ path: REFUSED_SCREENSHOT, fullPage: true });
    assert.deepEqual(await submit('Unstake', { Address: 'dora', Amount: '1000' }, 'Unstake'),
      { status: '200 OK text/plain; charset=utf-8', body: 'Unstake successful' });
    const accepted = await refusalMark(amount);
    assert.equal(accepted.ariaInvalid, null);
    assert.notEqual(accepted.marked, BAD_COLOUR);
  });
});
