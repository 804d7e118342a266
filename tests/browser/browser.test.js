// Drives the example staking page in Chromium against a freshly started node: the page is served
// from its own loopback origin, so every call is a real cross-origin fetch.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, beforeEach, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { chromium } from 'playwright-core';

import { NODE_ORIGIN, startNode } from './lib/node-process.js';
import { artifactsDir, webRoot } from './lib/paths.js';
import {
  midWordBreaks, nodeFieldMessage, nodeSays, nodeStatus, refusalMark, renderedLines, replyDetails,
  rewardRows, section, setNodeUrl, submit, usePage,
} from './lib/staking-page.js';
import { serveStatic } from './lib/static-server.js';

const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const DISTRIBUTION_DELAY_MS = 10_000;
const CLAIM_DEADLINE_MS = 25_000;
const CLAIM_POLL_MS = 500;
const SCREENSHOT = path.join(artifactsDir, 'final.png');
const NARROW_SCREENSHOT = path.join(artifactsDir, 'narrow.png');
const REFUSED_SCREENSHOT = path.join(artifactsDir, 'refused-input.png');
// The page's colour for refused input and failures (--bad in style.css), as computed styles
// report it.
const BAD_COLOUR = 'rgb(179, 38, 30)';
// What a card says when the browser lets it read no reply; the Node card says what that means,
// once for every card.
const NOT_ANSWERED = 'Not answered: see Node, above.';
const nothingAnswers = (base) =>
  `Nothing answers at ${base} \u2014 is the node running? Where its package is installed, ` +
  "systemctl start vedur-idovo starts it; in a source tree, make run. Behind a proxy, the Node " +
  "URL is the proxy's address.";
const NOTHING_ANSWERS_WHY = /^The browser lets the page read no reply at all\. Besides a stopped node, .*a wrong host or port.*a path the node does not serve/;
const NOT_SENT = 'Not sent: the Node URL needs fixing.';
const OTHER_SERVER = /^Another server answered, not the staking node .*\. Check the port in the Node URL\.$/;

let site;
let browser;
let page;
let node;
let sentBeforeTheNode;
const preflights = new Map(); // requestId -> { url, status, headers }
// requestId -> { method, url, status, corsError }: what the browser itself saw of each request,
// including replies it then kept from the page.
const exchanges = new Map();
function exchange(requestId, fields) {
  exchanges.set(requestId, { ...exchanges.get(requestId), ...fields });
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
    usePage(page);
    page.setDefaultTimeout(10_000);

    // Preflights never reach the page's own request events; the DevTools protocol sees them.
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    cdp.on('Network.requestWillBeSent', ({ requestId, request }) => {
      exchange(requestId, { method: request.method, url: request.url });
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
    // No node runs yet: the page's own check on load finds nothing there.
    await nodeSays(nothingAnswers(NODE_ORIGIN));
    sentBeforeTheNode = [...exchanges.values()].map(({ method, url }) => ({ method, url }));
    node = await startNode({ logName: 'node-browser.log' });
  });

  // Each case starts from the live node, whatever Node URL the one before left behind.
  beforeEach(() => setNodeUrl(NODE_ORIGIN));

  after(async () => {
    await browser?.close();
    await node?.stop();
    await site?.close();
  });

  it('checks on load whether the node answers, with a request that changes nothing', () => {
    const toNode = sentBeforeTheNode.filter(({ url }) => url.startsWith(NODE_ORIGIN));
    assert.ok(toNode.length > 0, 'the page sent nothing to the node on load');
    assert.deepEqual(new Set(toNode.map(({ method, url }) => `${method} ${url}`)),
      new Set([`OPTIONS ${NODE_ORIGIN}/claim-rewards`]));
  });

  it('stakes a validator and delegates to it', async () => {
    assert.deepEqual(
      await submit('Stake as a validator', { Address: 'alice', Amount: '1000000' }, 'Stake'),
      { status: '200 OK text/plain; charset=utf-8', body: 'Stake successful' });
    // A reply from the node replaces what the check on load found.
    assert.deepEqual(await nodeStatus(),
      { text: `The node answers at ${NODE_ORIGIN}.`, kind: 'ok', why: null });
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
      const shown = await replyDetails(sectionName);
      assert.deepEqual([shown.kind, shown.colour], ['bad', BAD_COLOUR], `${sectionName}: ${message}`);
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

  it('says when rewards come, and shows an early claim\'s refusal as information', async () => {
    const hint = await section('Claim rewards').locator('p.hint').innerText();
    assert.match(hint, /pays rewards once, about ten seconds after it starts/);
    const early = await submit('Claim rewards', { Address: 'alice' }, 'Claim');
    assert.deepEqual(early, {
      status: '400 Bad Request text/plain; charset=utf-8',
      body: 'no rewards available\n',
    }, `first claim, ${sinceStart()}`);
    const shown = await replyDetails('Claim rewards');
    assert.equal(shown.kind, 'info');
    assert.notEqual(shown.colour, BAD_COLOUR);
    // The page saw the node begin to answer moments ago, so it knows the distribution is due.
    assert.match(shown.note, /^The node began answering \d+ s ago, and it pays rewards once, about ten seconds after it starts: try again in about \d+ s\.$/);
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

    assert.deepEqual(await rewardRows(), [
      ['Address', 'Amount', 'Epoch'],
      ['alice', '184 DevizI (TX)', '1'],
      ['bob', '6 DevizI (TX)', '1'],
    ]);

    fs.mkdirSync(artifactsDir, { recursive: true });
    await page.screenshot({ path: SCREENSHOT, fullPage: true });
  });

  it('keeps words whole on a 390 px wide screen', async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    try {
      // bob's claim is still shown: a JSON body wider than the box, with no spaces to wrap at.
      const body = section('Claim rewards').locator('pre.body');
      assert.equal(await body.textContent(), '[{"Address":"bob","Amount":6,"Epoch":1}]\n');
      const bodyLines = await renderedLines(body);
      assert.ok(bodyLines.length > 1, `the body should need more than one line: ${bodyLines}`);
      assert.deepEqual(midWordBreaks(bodyLines), [], 'JSON body');

      const contentTypes = page.locator('.reply .content-type');
      assert.ok(await contentTypes.count() >= 2);
      for (const contentType of await contentTypes.all()) {
        const lines = await renderedLines(contentType);
        assert.equal(lines.length, 1, `content type split: ${JSON.stringify(lines)}`);
      }

      const hint = page.locator('#node-hint');
      assert.deepEqual(midWordBreaks(await renderedLines(hint)), [], 'Node URL hint');
      for (const code of await hint.locator('code').all()) {
        assert.equal((await renderedLines(code)).length, 1, await code.textContent());
      }
      await page.screenshot({ path: NARROW_SCREENSHOT, fullPage: true });
    } finally {
      await page.setViewportSize({ width: 1200, height: 900 });
    }
  });

  it('keeps every card a tap away on a 390 px wide screen', async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    try {
      const bar = page.getByRole('navigation', { name: 'Cards' });
      const links = bar.getByRole('link');
      const cards = ['Node', 'Stake as a validator', 'Delegate to a validator', 'Unstake',
        'Claim rewards', 'Claimed rewards'];
      assert.equal(await links.count(), cards.length);
      // From the foot of the page, each link brings its card's heading into view, below the bar.
      await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
      for (const [i, name] of cards.entries()) {
        await links.nth(i).click();
        const heading = await section(name).getByRole('heading').boundingBox();
        const barBox = await bar.boundingBox();
        assert.ok(heading.y >= barBox.y + barBox.height && heading.y + heading.height <= 844,
          `${name}: heading at ${heading.y} px, bar ends at ${barBox.y + barBox.height} px`);
      }
    } finally {
      await page.setViewportSize({ width: 1200, height: 900 });
    }
    // Where the cards stand side by side there is nothing to jump over.
    assert.equal(await page.getByRole('navigation', { name: 'Cards' }).isVisible(), false);
  });

  // The cases of "no rewards available" the page can tell apart from what it saw: an address it
  // claimed, one it staked after the distribution, and one it knows nothing of.
  it('says which case of no rewards is likely', async () => {
    const again = await submit('Claim rewards', { Address: 'alice' }, 'Claim');
    assert.equal(again.body, 'no rewards available\n');
    assert.match((await replyDetails('Claim rewards')).note,
      /^This page claimed the rewards of "alice" at .+; each address is paid once, and the node distributes only once\.$/);
    // Well past the ten seconds after the page first saw the node answer.
    await sleep(Math.max(0, node.startedAt + DISTRIBUTION_DELAY_MS + 4000 - Date.now()));
    assert.equal((await submit('Stake as a validator', { Address: 'late', Amount: '5000' }, 'Stake')).body,
      'Stake successful');
    assert.equal((await submit('Claim rewards', { Address: 'late' }, 'Claim')).body,
      'no rewards available\n');
    assert.match((await replyDetails('Claim rewards')).note,
      /^"late" was staked at .+, after the node's only distribution \(about ten seconds after it began answering at .+\): it is paid nothing/);
    await submit('Claim rewards', { Address: 'stranger' }, 'Claim');
    assert.match((await replyDetails('Claim rewards')).note,
      /^Nothing to claim now: .* So the distribution has not run yet .*, or the address was claimed already, never staked, or staked after the distribution\.$/);
  });

  it('says once, in the Node card, that nothing answers, whether the node is down or the path wrong', async () => {
    // Nothing listens on the port: the page's own check says so before any card is used.
    const down = `http://127.0.0.1:${await closedPort()}`;
    await setNodeUrl(down);
    const closed = await nodeSays(nothingAnswers(down));
    assert.deepEqual([closed.kind, closed.why.open, closed.why.visible], ['bad', false, false]);
    assert.match(closed.why.text, NOTHING_ANSWERS_WHY);
    await section('Node').getByText('What else?', { exact: true }).click();
    assert.deepEqual((await nodeStatus()).why, { ...closed.why, open: true, visible: true });

    // Each card that tries says only where to look; the Node card says it once for all of them.
    for (const [sectionName, fields, button] of [
      ['Claim rewards', { Address: 'alice' }, 'Claim'],
      ['Unstake', { Address: 'erin', Amount: '1' }, 'Unstake'],
    ]) {
      assert.deepEqual(await submit(sectionName, fields, button),
        { status: NOT_ANSWERED, body: null }, sectionName);
      assert.equal((await replyDetails(sectionName)).why, null, sectionName);
    }
    assert.equal(await page.getByText('Nothing answers at').count(), 1);
    assert.equal((await nodeStatus()).text, nothingAnswers(down));

    // The node answers 404 for the unknown path, but without cross-origin headers the browser
    // keeps that reply from the page, which can only say the same.
    const wrongPath = `${NODE_ORIGIN}/nope`;
    await setNodeUrl(wrongPath);
    const hidden = await submit('Claim rewards', { Address: 'alice' }, 'Claim');
    assert.deepEqual(hidden, { status: NOT_ANSWERED, body: null });
    assert.equal((await nodeSays(nothingAnswers(wrongPath))).kind, 'bad');
    const url = `${wrongPath}/claim-rewards?address=alice`;
    assert.deepEqual([...exchanges.values()].filter((e) => e.url === url),
      [{ method: 'GET', url, status: 404, corsError: 'MissingAllowOriginHeader' }]);

    // Back at the node, the check finds it again without any card being used.
    await setNodeUrl(NODE_ORIGIN);
    assert.equal((await nodeSays(`The node answers at ${NODE_ORIGIN}.`)).kind, 'ok');
  });

  it('shows only the status of a reply from another web server, with a note', async () => {
    // The page's own server stands for the web server a wrong port reaches; its refusals are
    // whole HTML pages.
    await setNodeUrl(site.url);
    const rows = await rewardRows();
    const cases = [
      ['Claim rewards', { Address: 'alice' }, 'Claim', '404 Not Found text/html; charset=utf-8'],
      ['Stake as a validator', { Address: 'alice', Amount: '1000' }, 'Stake',
        '501 Not Implemented text/html; charset=utf-8'],
    ];
    for (const [sectionName, fields, button, status] of cases) {
      assert.deepEqual(await submit(sectionName, fields, button), { status, body: null }, sectionName);
      const shown = await replyDetails(sectionName);
      assert.equal(shown.kind, 'bad', sectionName);
      assert.match(shown.note, OTHER_SERVER, sectionName);
      assert.doesNotMatch(await section(sectionName).getByRole('status').innerText(), /</, sectionName);
    }
    assert.deepEqual(await nodeStatus(), {
      text: `Another server answers at ${site.url}, not the staking node. Check the port in the ` +
        'Node URL.',
      kind: 'bad',
      why: null,
    });
    assert.deepEqual(await rewardRows(), rows, 'nothing is read from it as rewards');
  });

  it('takes host:port without a scheme as plain http', async () => {
    await setNodeUrl(new URL(NODE_ORIGIN).host);
    const stake = await submit('Stake as a validator', { Address: 'dora', Amount: '1000' }, 'Stake');
    assert.deepEqual(stake, { status: '200 OK text/plain; charset=utf-8', body: 'Stake successful' });
    assert.equal((await refusalMark(page.getByLabel('Node URL'))).ariaInvalid, null);
  });

  it('marks the input it refuses, and says beside the Node URL what is wrong with it', async () => {
    const nodeUrl = page.getByLabel('Node URL');
    const cases = [
      ['127.0.0.1:80800', 'Port 80800 is out of range: a port is a number from 1 to 65535.'],
      ['http://127.0.0.1:0/', 'Port 0 is out of range: a port is a number from 1 to 65535.'],
      ['ftp://127.0.0.1:8080', 'The node speaks http, not ftp: start the URL with http:// ' +
        '(or https:// behind a proxy), or leave the scheme out.'],
      [`${NODE_ORIGIN}/?x=1`, 'Leave out "?x=1": the page adds each request\'s own path and ' +
        'query to the Node URL.'],
      ['http://user:secret@127.0.0.1:8080', 'Leave out the user name and password: the node ' +
        'asks for none.'],
      ['127.0.0.1:8080 x', 'This is not a URL the page can read. Enter it as http://host:port, ' +
        'https://host:port or host:port.'],
      ['', 'Enter the node\'s URL, for example http://localhost:8080.'],
    ];
    for (const [refused, message] of cases) {
      await setNodeUrl(refused);
      assert.deepEqual(await submit('Claim rewards', { Address: 'alice' }, 'Claim'),
        { status: NOT_SENT, body: null }, refused);
      const beside = await nodeFieldMessage();
      assert.equal(beside?.text, message, refused);
      assert.ok(beside.gap >= 0 && beside.gap < 16, `${refused}: ${beside.gap} px below the field`);
      assert.deepEqual(await refusalMark(nodeUrl), { ariaInvalid: 'true', marked: BAD_COLOUR },
        refused);
    }
    await setNodeUrl(NODE_ORIGIN);
    assert.equal((await refusalMark(nodeUrl)).ariaInvalid, null, 'editing clears the mark');
    assert.equal(await nodeFieldMessage(), null, 'editing clears the message');

    const amount = section('Unstake').getByLabel('Amount', { exact: true });
    for (const refused of ['12a', '-1', '1.5', '']) {
      assert.deepEqual(await submit('Unstake', { Address: 'dora', Amount: refused }, 'Unstake'), {
        status: 'Enter the amount as a whole number of DevizI (TX) (digits only).',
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

  it('clears what earlier Node URLs left in every card once the URL is edited', async () => {
    // A node reply stays: it is still what the node said.
    const kept = await submit('Stake as a validator', { Address: 'erin', Amount: '1000' }, 'Stake');
    assert.equal(kept.body, 'Stake successful');

    await setNodeUrl(site.url);
    assert.match((await submit('Claim rewards', { Address: 'alice' }, 'Claim')).status, /^404 /);

    await setNodeUrl(`http://127.0.0.1:${await closedPort()}`);
    assert.equal(await replyDetails('Claim rewards'), null, 'the other server\'s reply is gone');
    for (const [sectionName, fields, button] of [
      ['Unstake', { Address: 'erin', Amount: '1' }, 'Unstake'],
      ['Delegate to a validator', { 'Your address': 'fred', 'Validator address': 'erin', Amount: '5' },
        'Delegate'],
    ]) {
      assert.equal((await submit(sectionName, fields, button)).status, NOT_ANSWERED, sectionName);
    }

    await setNodeUrl('127.0.0.1:80800');
    for (const sectionName of ['Unstake', 'Delegate to a validator']) {
      assert.equal(await replyDetails(sectionName), null, `${sectionName} still shows a failure`);
    }
    assert.equal((await submit('Claim rewards', { Address: 'alice' }, 'Claim')).status, NOT_SENT);

    await setNodeUrl(NODE_ORIGIN);
    assert.equal(await replyDetails('Claim rewards'), null);
    assert.equal(await nodeFieldMessage(), null);
    assert.equal(await nodeStatus(), null, 'what was found at earlier URLs is gone');
    assert.equal(await section('Stake as a validator').locator('pre.body').textContent(),
      'Stake successful', 'the node\'s reply is kept');
    assert.deepEqual(await submit('Unstake', { Address: 'erin', Amount: '1000' }, 'Unstake'),
      { status: '200 OK text/plain; charset=utf-8', body: 'Unstake successful' });
  });
});
