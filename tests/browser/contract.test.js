// Sends real requests to a freshly started node and checks every reply against
// docs/openapi.yaml, then proves that every reply the document describes was seen at least once.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';

import { Contract } from './lib/contract.js';
import { NODE_ORIGIN, NODE_PORT, startNode } from './lib/node-process.js';
import { openapiPath, repoRoot } from './lib/paths.js';

const DISTRIBUTION_DELAY_MS = 10_000;
const CLAIM_DEADLINE_MS = 25_000;
const CLAIM_POLL_MS = 500;
const U64_MAX = '18446744073709551615';

// What a browser sends with a preflight; the node answers the same either way.
const PREFLIGHT_HEADERS = {
  Origin: 'http://127.0.0.1:9',
  'Access-Control-Request-Method': 'POST',
  'Access-Control-Request-Headers': 'content-type',
};

// Replies the document describes that a fresh node cannot give: the 503 comes only from a node
// whose state has reached its memory budget, or from requests that would take what connections
// hold past their share of it. tests/endpoints_wire_test.cpp and tests/memory_wire_test.cpp
// check that reply's frame, and bench/soak.py (scripts/soak-memory, scripts/soak-connections)
// checks it from a node under a cgroup limit.
const ONLY_AT_THE_BUDGET = ['POST /stake 503', 'POST /unstake 503', 'GET /claim-rewards 503'];

let contract;
let node;

async function exchange(method, target, { json, raw, headers } = {}) {
  const init = { method, redirect: 'manual', headers: { ...headers } };
  if (json !== undefined || raw !== undefined) {
    init.body = raw ?? JSON.stringify(json);
    init.headers['Content-Type'] = 'application/json';
  }
  const response = await fetch(`${NODE_ORIGIN}${target}`, init);
  return {
    status: response.status,
    headers: Object.fromEntries(response.headers),
    body: await response.text(),
  };
}

// Writes `bytes` to a new connection and reads the reply until the node closes it.
function rawExchange(bytes) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(NODE_PORT, '127.0.0.1');
    const pieces = [];
    socket.on('data', (piece) => pieces.push(piece));
    // A node that refuses a long head may close before taking all of it; its reply came first.
    socket.on('error', (error) => (pieces.length > 0 ? socket.destroy() : reject(error)));
    socket.on('close', () => {
      const text = Buffer.concat(pieces).toString('latin1');
      const end = text.indexOf('\r\n\r\n');
      if (end < 0) return reject(new Error(`no reply head: ${JSON.stringify(text)}`));
      const [statusLine, ...fields] = text.slice(0, end).split('\r\n');
      const headers = Object.fromEntries(fields.map((field) => {
        const colon = field.indexOf(':');
        return [field.slice(0, colon).toLowerCase(), field.slice(colon + 1).trim()];
      }));
      resolve({ status: Number(statusLine.split(' ')[1]), headers, body: text.slice(end + 4) });
    });
    socket.end(bytes);
  });
}

// Sends one request, checks the reply against the document, and returns it. A `json` body is a
// well-formed request, so it must satisfy the documented request schema too; a `raw` body is
// sent as-is (malformed on purpose, or holding numbers JavaScript cannot write exactly).
async function documented(method, target, request = {}) {
  const path = target.split('?')[0];
  if (request.json !== undefined) {
    assert.deepEqual(contract.requestProblems(method, path, request.json), [],
      `request body of ${method} ${target}`);
  }
  const reply = await exchange(method, target, request);
  assert.deepEqual(contract.replyProblems(method, path, reply), [], `${method} ${target}`);
  return reply;
}

async function expectReply(method, target, request, status, body) {
  const reply = await documented(method, target, request);
  const where = `${method} ${target} ${JSON.stringify(request)}`;
  assert.equal(reply.status, status, where);
  assert.equal(reply.body, body, where);
  // The document lets a 400 go without these, for the server's own refusals; a handler's never.
  assert.equal(reply.headers['access-control-allow-origin'], '*', where);
  if (status >= 400) assert.equal(reply.headers['x-content-type-options'], 'nosniff', where);
}

// The linter's recommended rules hold the document to what readers and generators expect of
// one; its errors fail the test, its warnings are listed in the test's output.
describe('docs/openapi.yaml as a document', () => {
  it('passes the OpenAPI linter with its recommended rules', async (t) => {
    const redocly = path.join(repoRoot, 'tests/browser/node_modules/.bin/redocly');
    const args = ['lint', '--extends=recommended', '--format=json', openapiPath];
    // The linter exits 1 when it finds errors; its findings are on standard output either way.
    const { stdout } = await promisify(execFile)(redocly, args, {
      // No network: no usage reports and no check for a newer linter.
      env: { ...process.env, REDOCLY_TELEMETRY: 'off', REDOCLY_SUPPRESS_UPDATE_NOTICE: 'true' },
    }).catch((error) => (error.stdout ? error : Promise.reject(error)));
    const problems = JSON.parse(stdout).problems.map((problem) =>
      `${problem.severity} ${problem.ruleId} at ${problem.location[0]?.pointer}: ${problem.message}`);
    for (const warning of problems.filter((problem) => problem.startsWith('warn'))) {
      t.diagnostic(warning);
    }
    assert.deepEqual(problems.filter((problem) => problem.startsWith('error')), []);
  });
});

describe('node replies match docs/openapi.yaml', () => {
  before(async () => {
    contract = await Contract.load();
    node = await startNode({ logName: 'node-contract.log' });
  });

  after(async () => {
    await node?.stop();
  });

  it('answers preflights, stakes, unstakes and early claims as documented', async () => {
    const cases = [
      ['OPTIONS', '/stake', { headers: PREFLIGHT_HEADERS }, 200, ''],
      ['OPTIONS', '/unstake', { headers: PREFLIGHT_HEADERS }, 200, ''],
      ['OPTIONS', '/claim-rewards', { headers: { ...PREFLIGHT_HEADERS, 'Access-Control-Request-Method': 'GET' } }, 200, ''],

      ['POST', '/stake', { json: { address: 'val', amount: 1000000, stakeType: 'validator' } }, 200, 'Stake successful'],
      ['POST', '/stake', { json: { address: 'del', target: 'val', amount: 500000, stakeType: 'delegator' } }, 200, 'Stake successful'],
      ['POST', '/stake', { raw: '' }, 400, 'Invalid request body\n'],
      ['POST', '/stake', { raw: '{"address":"x","amount":"1000","stakeType":"validator"}' }, 400, 'Invalid request body\n'],
      ['POST', '/stake', { json: { address: 'x', amount: 0, stakeType: 'validator' } }, 400, 'stake amount must be positive\n'],
      ['POST', '/stake', { json: { address: 'x', amount: 999, stakeType: 'validator' } }, 400, 'minimum validator stake is 1000 DevizI\n'],
      ['POST', '/stake', { json: { address: 'x', target: 'nobody', amount: 5, stakeType: 'delegator' } }, 400, 'validator not found\n'],
      // A validator holding the largest amount cannot take one more unit; withdrawing its whole
      // stake afterwards leaves it with nothing at the distribution, so val's rewards are as planned.
      ['POST', '/stake', { raw: `{"address":"whale","amount":${U64_MAX},"stakeType":"validator"}` }, 200, 'Stake successful'],
      ['POST', '/stake', { json: { address: 'y', target: 'whale', amount: 1, stakeType: 'delegator' } }, 400,
        "stake amount would overflow the validator's total stake\n"],
      ['POST', '/unstake', { raw: `{"address":"whale","amount":${U64_MAX}}` }, 200, 'Unstake successful'],

      // A null member leaves the field as an earlier member set it: were either reset, the stake
      // would be refused as 0, or the unstake would find no stake for "nul".
      ['POST', '/stake', { raw: '{"address":"nul","amount":1000,"stakeType":"validator","AMOUNT":null,"Address":null}' },
        200, 'Stake successful'],
      ['POST', '/unstake', { json: { address: 'nul', amount: 1000 } }, 200, 'Unstake successful'],

      ['POST', '/unstake', { raw: '{"address":"del","amount":-1}' }, 400, 'Invalid request body\n'],
      ['POST', '/unstake', { json: { address: 'nobody', amount: 1 } }, 400, 'insufficient stake\n'],

      ['GET', '/claim-rewards', {}, 400, 'Address is required\n'],
      ['GET', '/claim-rewards?address=', {}, 400, 'Address is required\n'],
      ['GET', '/claim-rewards?address=val', {}, 400, 'no rewards available\n'],
    ];
    for (const [method, target, request, status, body] of cases) {
      await expectReply(method, target, request, status, body);
    }
  });

  it('pays and clears the epoch-1 rewards as documented', async () => {
    await sleep(Math.max(0, node.startedAt + DISTRIBUTION_DELAY_MS - Date.now()));
    let claim;
    for (;;) {
      claim = await documented('GET', '/claim-rewards?address=val');
      if (claim.status !== 400) break;
      assert.equal(claim.body, 'no rewards available\n');
      assert.ok(Date.now() - node.startedAt < CLAIM_DEADLINE_MS, 'no rewards for val 25 s after start');
      await sleep(CLAIM_POLL_MS);
    }
    assert.equal(claim.status, 200);
    assert.equal(claim.body, '[{"Address":"val","Amount":184,"Epoch":1}]\n');

    await expectReply('GET', '/claim-rewards?address=del', {}, 200, '[{"Address":"del","Amount":6,"Epoch":1}]\n');
    await expectReply('GET', '/claim-rewards?address=val', {}, 400, 'no rewards available\n');
  });

  it('refuses malformed requests to every operation as documented', async () => {
    const operations = [['OPTIONS', '/stake'], ['POST', '/stake'], ['OPTIONS', '/unstake'],
      ['POST', '/unstake'], ['OPTIONS', '/claim-rewards'], ['GET', '/claim-rewards']];
    // What fetch cannot send: each request is written to the socket as it is.
    const malformed = [
      ['missing Host', (m, p) => `${m} ${p} HTTP/1.1\r\n\r\n`, 400, '400 Bad Request: missing Host'],
      ['bad request line', (m, p) => `${m} ${p}\tHTTP/1.1\r\nHost: n\r\n\r\n`, 400, '400 Bad Request'],
      ['Expect', (m, p) => `${m} ${p} HTTP/1.1\r\nHost: n\r\nExpect: later\r\n\r\n`, 417, '417 Expectation Failed'],
      ['head too large', (m, p) => `${m} ${p} HTTP/1.1\r\nHost: n\r\nX-Pad: ${'a'.repeat(1100 * 1024)}\r\n\r\n`,
        431, '431 Request Header Fields Too Large'],
      ['transfer coding', (m, p) => `${m} ${p} HTTP/1.1\r\nHost: n\r\nTransfer-Encoding: gzip\r\n\r\n`,
        501, '501 Not Implemented: unsupported transfer encoding'],
      ['HTTP version', (m, p) => `${m} ${p} HTTP/2.0\r\nHost: n\r\n\r\n`, 505, '505 HTTP Version Not Supported'],
    ];
    for (const [method, target] of operations) {
      for (const [name, request, status, body] of malformed) {
        const where = `${method} ${target}, ${name}`;
        const reply = await rawExchange(request(method, target));
        assert.equal(reply.status, status, where);
        assert.equal(reply.body, body, where);
        assert.deepEqual(contract.replyProblems(method, target, reply), [], where);
        assert.equal(reply.headers.connection, 'close', where);
        for (const absent of ['access-control-allow-origin', 'x-content-type-options', 'date']) {
          assert.equal(reply.headers[absent], undefined, `${where}: ${absent}`);
        }
      }
    }
  });

  it('redirects every operation written with an unclean path as documented', async () => {
    for (const [method, target, unclean] of [['OPTIONS', '/stake', '//stake'], ['POST', '/stake', '/a/../stake'],
      ['OPTIONS', '/unstake', '/./unstake'], ['POST', '/unstake', '//unstake'],
      ['OPTIONS', '/claim-rewards', '//claim-rewards'], ['GET', '/claim-rewards', '//claim-rewards?address=x']]) {
      const reply = await rawExchange(`${method} ${unclean} HTTP/1.1\r\nHost: n\r\nConnection: close\r\n\r\n`);
      assert.equal(reply.status, 301, `${method} ${unclean}`);
      assert.equal(reply.headers.location, target + (unclean.split('?')[1] ? `?${unclean.split('?')[1]}` : ''),
        `${method} ${unclean}`);
      assert.deepEqual(contract.replyProblems(method, target, reply), [], `${method} ${unclean}`);
      assert.equal(reply.headers['access-control-allow-origin'], undefined, `${method} ${unclean}`);
    }
  });

  it('saw every reply the document describes', () => {
    assert.deepEqual(contract.unseen().filter((reply) => !ONLY_AT_THE_BUDGET.includes(reply)), []);
  });

  it('answers requests outside the documented operations with the routing replies it describes', async () => {
    const notFound = {
      status: 404,
      body: '404 page not found\n',
      'content-type': 'text/plain; charset=utf-8',
      'x-content-type-options': 'nosniff',
      'access-control-allow-origin': undefined,
    };
    const wrongMethod = { status: 405, body: '', 'content-type': undefined, 'access-control-allow-origin': undefined };
    const cases = [
      ['GET', '/stake', wrongMethod],
      ['POST', '/claim-rewards', wrongMethod],
      ['POST', '/Stake', notFound],
      ['POST', '/stake/', notFound],
      ['GET', '/rewards', notFound],
    ];
    for (const [method, target, expected] of cases) {
      const reply = await exchange(method, target);
      const { status, body, ...headers } = expected;
      assert.equal(reply.status, status, `${method} ${target}`);
      assert.equal(reply.body, body, `${method} ${target}`);
      for (const [name, value] of Object.entries(headers)) {
        assert.equal(reply.headers[name], value, `${method} ${target} header ${name}`);
      }
    }
    const redirect = await exchange('POST', '//stake');
    assert.equal(redirect.status, 301);
    assert.equal(redirect.headers.location, '/stake');
  });
});
