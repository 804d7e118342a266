// A plain client for the staking node: every action is one cross-origin fetch, and every reply
// is shown with its status, content type and body exactly as received.
'use strict';

(() => {
  const DEFAULT_NODE = 'http://localhost:8080';

  const nodeInput = document.getElementById('node-url');
  const fromQuery = new URLSearchParams(window.location.search).get('node');
  nodeInput.value = fromQuery && fromQuery.trim() ? fromQuery.trim() : DEFAULT_NODE;

  // The node's amounts are unsigned 64-bit integers, beyond what a JavaScript number holds
  // exactly, so amounts travel as their decimal digits and are written into the JSON unchanged.
  function amountField(input) {
    const text = input.value.trim();
    if (!/^[0-9]+$/.test(text)) return null;
    return BigInt(text);
  }

  function jsonBody(fields) {
    const members = Object.entries(fields).map(([key, value]) => {
      const encoded = typeof value === 'bigint' ? value.toString() : JSON.stringify(value);
      return `${JSON.stringify(key)}:${encoded}`;
    });
    return `{${members.join(',')}}`;
  }

  // Reads the Node URL field: { base } when it names a node the page can call, else { problem }
  // saying what is wrong with it. "host:port" is taken as plain http, the only protocol the node
  // speaks; without this, the URL parser would read "localhost:8080" as a URL whose scheme is
  // "localhost".
  function readNodeUrl() {
    let text = nodeInput.value.trim();
    if (text === '') return { problem: 'Enter the node\'s URL, for example http://localhost:8080.' };
    if (!/^[a-z][a-z0-9+.-]*:\/\//i.test(text)) text = `http://${text}`;
    // The URL parser refuses a port above 65535 with no word on why, so the port is read first.
    const authority = text.replace(/^[^:]*:\/\//, '').split(/[/?#]/, 1)[0];
    const port = /:(\d+)$/.exec(authority);
    if (port && !(Number(port[1]) >= 1 && Number(port[1]) <= 65535)) {
      return { problem: `Port ${port[1]} is out of range: a port is a number from 1 to 65535.` };
    }
    let url;
    try {
      url = new URL(text);
    } catch {
      return { problem: 'This is not a URL the page can read. Enter it as http://host:port, ' +
        'https://host:port or host:port.' };
    }
    if (url.protocol !== 'http:' && url.protocol !== 'https:') {
      return { problem: `The node speaks http, not ${url.protocol.slice(0, -1)}: start the URL ` +
        'with http:// (or https:// behind a proxy), or leave the scheme out.' };
    }
    // fetch refuses URLs that carry credentials; a query or fragment has no place in a base.
    if (url.username || url.password) {
      return { problem: 'Leave out the user name and password: the node asks for none.' };
    }
    if (url.search || url.hash) {
      return { problem: `Leave out "${url.search}${url.hash}": the page adds each request's own ` +
        'path and query to the Node URL.' };
    }
    return { base: (url.origin + url.pathname).replace(/\/+$/, '') };
  }

  function clear(element) {
    while (element.firstChild) element.removeChild(element.firstChild);
    delete element.dataset.about;
  }

  function paragraph(className, text) {
    const p = document.createElement('p');
    p.className = className;
    p.textContent = text;
    return p;
  }

  // The content types of the node's replies. Anything else came from some other server: most
  // often a Node URL with the wrong port, or a proxy in front of the node refusing a request.
  const NODE_TYPES = new Set(['text/plain;charset=utf-8', 'application/json']);
  function fromNode(contentType, body) {
    if (contentType === null) return body === '';
    return NODE_TYPES.has(contentType.toLowerCase().replace(/\s+/g, ''));
  }

  function statusLine(response, tone) {
    const status = paragraph(`status ${tone}`, `${response.status} ${response.statusText}`.trim());
    const contentType = response.headers.get('Content-Type');
    if (contentType) {
      const span = document.createElement('span');
      span.className = 'content-type';
      span.textContent = contentType;
      status.append(' ', span);
    }
    return status;
  }

  // A JSON body has no spaces to wrap at; a line may end after any comma instead, so a narrow
  // screen does not split a name or a number. The text itself stays as it came.
  function bodyBlock(body, contentType) {
    const pre = document.createElement('pre');
    pre.className = 'body';
    if (body === '') {
      pre.classList.add('empty-body');
      pre.textContent = '(empty body)';
    } else if (/^application\/json\b/i.test(contentType ?? '')) {
      body.split(',').forEach((part, i) => {
        if (i > 0) pre.append(',', document.createElement('wbr'));
        pre.append(part);
      });
    } else {
      pre.textContent = body;
    }
    return pre;
  }

  // Refusals that are news rather than failures, with what they mean.
  const NO_REWARDS = 'no rewards available\n';
  const INFORMATION = new Map([
    [NO_REWARDS, 'Nothing to claim now: the node pays rewards once, about ten seconds after it ' +
      'starts, and each address claims them once.'],
  ]);
  const DISTRIBUTION_DELAY_MS = 10_000;

  // What the page has seen of the node, to tell the cases of "no rewards available" apart: when
  // it began to answer after the page had found nothing there (the node started about then),
  // and the addresses this page staked and claimed, with when.
  const seen = { downAt: null, answeringSince: null, staked: new Map(), claimed: new Map() };
  const clock = (ms) => new Date(ms).toLocaleTimeString();

  function noRewardsNote(address, now = Date.now()) {
    const claimedAt = seen.claimed.get(address);
    if (claimedAt !== undefined) {
      return `This page claimed the rewards of ${JSON.stringify(address)} at ${clock(claimedAt)}; ` +
        'each address is paid once, and the node distributes only once.';
    }
    const since = seen.answeringSince;
    if (since !== null && now - since < DISTRIBUTION_DELAY_MS + 2000) {
      const wait = Math.max(1, Math.ceil((since + DISTRIBUTION_DELAY_MS + 1000 - now) / 1000));
      return `The node began answering ${Math.round((now - since) / 1000)} s ago, and it pays ` +
        `rewards once, about ten seconds after it starts: try again in about ${wait} s.`;
    }
    const stakedAt = seen.staked.get(address);
    if (since !== null && stakedAt !== undefined && stakedAt > since + DISTRIBUTION_DELAY_MS) {
      return `${JSON.stringify(address)} was staked at ${clock(stakedAt)}, after the node's only ` +
        `distribution (about ten seconds after it began answering at ${clock(since)}): it is ` +
        'paid nothing until the node is started again, which forgets every stake.';
    }
    return INFORMATION.get(NO_REWARDS) + ' So the distribution has not run yet (if the node ' +
      'started less than ten seconds ago), or the address was claimed already, never staked, or ' +
      'staked after the distribution.';
  }

  function showReply(replyEl, response, body, base) {
    clear(replyEl);
    const contentType = response.headers.get('Content-Type');
    if (!fromNode(contentType, body)) {
      checks += 1;
      showNodeState('other', base);
      replyEl.dataset.about = 'node';
      replyEl.append(statusLine(response, 'bad'), paragraph('note',
        'Another server answered, not the staking node (its replies are plain text or JSON). ' +
        'Check the port in the Node URL.'));
      return false;
    }
    checks += 1;
    showNodeState('up', base);
    const information = response.status !== 400 ? undefined
      : body === NO_REWARDS ? noRewardsNote(replyEl.dataset.address ?? '') : INFORMATION.get(body);
    const tone = response.ok ? 'ok' : information ? 'info' : 'bad';
    replyEl.append(statusLine(response, tone), bodyBlock(body, contentType));
    if (information) replyEl.append(paragraph('note', information));
    return true;
  }

  // A message of the page's own, with the longer story one click away when there is one.
  // `about` marks the messages that concern the Node URL, which go when it is edited.
  function showProblem(replyEl, text, { why, about } = {}) {
    clear(replyEl);
    replyEl.append(paragraph('status bad', text));
    if (why) {
      const details = document.createElement('details');
      details.className = 'why';
      const summary = document.createElement('summary');
      summary.textContent = 'Why?';
      details.append(summary, paragraph('note', why));
      replyEl.append(details);
    }
    if (about) replyEl.dataset.about = about;
  }

  // Marks a field that the page itself refused (styled, and announced by assistive technology);
  // the mark goes as soon as the field is edited or accepted.
  function markInvalid(input, invalid) {
    if (invalid) input.setAttribute('aria-invalid', 'true');
    else input.removeAttribute('aria-invalid');
  }
  for (const input of document.querySelectorAll('input')) {
    input.addEventListener('input', () => markInvalid(input, false));
  }

  // What is wrong with the Node URL is said beside it, wherever the request was made from.
  const nodeError = document.getElementById('node-error');
  function showNodeProblem(problem) {
    markInvalid(nodeInput, Boolean(problem));
    nodeError.textContent = problem ?? '';
    nodeError.hidden = !problem;
  }
  function checkNodeUrl() {
    const { base, problem } = readNodeUrl();
    showNodeProblem(problem);
    return base ?? null;
  }
  // Whether anything answers at the Node URL is said once, in the Node card: a node that is not
  // running would otherwise fill every card with the same failure. Each check or request that
  // learns something says it here; `checks` lets a late answer about an earlier URL go unheard.
  const nodeStatus = document.getElementById('node-status');
  let checks = 0;
  function showNodeState(state, base) {
    if (state === 'down') seen.downAt = Date.now();
    if (state === 'up' && seen.downAt !== null && seen.answeringSince === null) {
      seen.answeringSince = Date.now();
    }
    clear(nodeStatus);
    if (state === 'up') {
      nodeStatus.append(paragraph('status ok', `The node answers at ${base}.`));
    } else if (state === 'other') {
      nodeStatus.append(paragraph('status bad', `Another server answers at ${base}, not the ` +
        'staking node. Check the port in the Node URL.'));
    } else if (state === 'down') {
      const status = paragraph('status bad', `Nothing answers at ${base} \u2014 is the node ` +
        'running? Where its package is installed, ');
      const command = (text) => {
        const code = document.createElement('code');
        code.textContent = text;
        return code;
      };
      status.append(command('systemctl start vedur-idovo'), ' starts it; in a source tree, ',
        command('make run'), '. Behind a proxy, the Node URL is the proxy\'s address.');
      const details = document.createElement('details');
      details.className = 'why';
      const summary = document.createElement('summary');
      summary.textContent = 'What else?';
      details.append(summary, paragraph('note', 'The browser lets the page read no reply at all. ' +
        'Besides a stopped node, that is what a wrong host or port looks like, and also a path ' +
        "the node does not serve: its replies to those carry no cross-origin headers, so the " +
        'browser hides them.'));
      nodeStatus.append(status, details);
    }
  }
  // OPTIONS is the preflight's method: it changes nothing on the node, and the node answers it
  // on every path it serves.
  async function checkNode() {
    const check = ++checks;
    const { base } = readNodeUrl();
    if (!base) {
      showNodeState(null);
      return;
    }
    let state;
    try {
      const response = await fetch(`${base}/claim-rewards`, { method: 'OPTIONS', cache: 'no-store' });
      // Read at all across origins, a reply carries the node's cross-origin headers; one that is
      // not 200 came from some other server (the page's own, say, on a wrong port).
      state = response.ok ? 'up' : 'other';
    } catch {
      state = 'down';
    }
    if (check === checks) showNodeState(state, base);
  }

  // Messages from attempts with an earlier Node URL say nothing about the one now in the field.
  let pendingCheck;
  nodeInput.addEventListener('input', () => {
    showNodeProblem(null);
    checks += 1;
    showNodeState(null);
    for (const replyEl of document.querySelectorAll('.reply[data-about="node"]')) clear(replyEl);
    clearTimeout(pendingCheck);
    pendingCheck = setTimeout(checkNode, 600);
  });
  // The field's own problems are said when a request is made, not when the field loses focus: a
  // message appearing then would move the button being clicked from under the pointer.
  if (fromQuery) checkNodeUrl();
  checkNode();

  // Sends one request and shows what came back. Returns the response and its body text, or null
  // when there is no reply from the node the page may read.
  async function send(form, replyEl, path, init) {
    const base = checkNodeUrl();
    if (base === null) {
      showProblem(replyEl, 'Not sent: the Node URL needs fixing.', { about: 'node' });
      nodeInput.focus();
      return null;
    }
    const url = base + path;
    const button = form.querySelector('button[type="submit"]');
    button.disabled = true;
    replyEl.setAttribute('aria-busy', 'true');
    try {
      const response = await fetch(url, { cache: 'no-store', ...init });
      const body = await response.text();
      return showReply(replyEl, response, body, base) ? { response, body } : null;
    } catch {
      // The browser says no more than "failed": the node may be down or out of reach, or it
      // answered with a routing reply (unknown path, wrong method, redirect), which carries no
      // cross-origin headers and so is hidden from this page. The Node card says which.
      checks += 1;
      showNodeState('down', base);
      showProblem(replyEl, 'Not answered: see Node, above.', { about: 'node' });
      return null;
    } finally {
      button.disabled = false;
      replyEl.removeAttribute('aria-busy');
    }
  }

  async function postJson(form, replyEl, path, fields) {
    const result = await send(form, replyEl, path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: jsonBody(fields),
    });
    if (path === '/stake' && result?.response.ok) seen.staked.set(fields.address, Date.now());
    return result;
  }

  function onSubmit(formId, handler) {
    const form = document.getElementById(formId);
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      handler(form);
    });
  }

  function withAmount(form, replyEl, inputId, action) {
    const input = document.getElementById(inputId);
    const amount = amountField(input);
    markInvalid(input, amount === null);
    if (amount === null) {
      showProblem(replyEl, 'Enter the amount as a whole number of DevizI (TX) (digits only).');
      input.focus();
      return;
    }
    action(amount);
  }

  onSubmit('validator-form', (form) => {
    const replyEl = document.getElementById('validator-reply');
    withAmount(form, replyEl, 'validator-amount', (amount) => postJson(form, replyEl, '/stake', {
      address: document.getElementById('validator-address').value,
      amount,
      stakeType: 'validator',
    }));
  });

  onSubmit('delegate-form', (form) => {
    const replyEl = document.getElementById('delegate-reply');
    withAmount(form, replyEl, 'delegate-amount', (amount) => postJson(form, replyEl, '/stake', {
      address: document.getElementById('delegate-address').value,
      target: document.getElementById('delegate-target').value,
      amount,
      stakeType: 'delegator',
    }));
  });

  onSubmit('unstake-form', (form) => {
    const replyEl = document.getElementById('unstake-reply');
    withAmount(form, replyEl, 'unstake-amount', (amount) => postJson(form, replyEl, '/unstake', {
      address: document.getElementById('unstake-address').value,
      amount,
    }));
  });

  // Numbers are kept as the digits the node wrote, so large amounts show exactly. Browsers
  // without JSON.parse source access fall back to ordinary numbers.
  function parseRewards(body) {
    const keepDigits = (key, value, context) =>
      typeof value === 'number' && context && typeof context.source === 'string'
        ? context.source : value;
    const list = JSON.parse(body, keepDigits);
    if (!Array.isArray(list)) throw new Error('the reply is not a JSON array');
    return list;
  }

  function addRewardRows(rewards) {
    const tbody = document.querySelector('#rewards-table tbody');
    const placeholder = tbody.querySelector('tr.empty');
    if (placeholder) placeholder.remove();
    for (const reward of rewards) {
      const row = document.createElement('tr');
      const cells = [
        ['', reward.Address],
        ['number', `${reward.Amount} DevizI (TX)`],
        ['number', reward.Epoch],
      ];
      for (const [className, value] of cells) {
        const td = document.createElement('td');
        if (className) td.className = className;
        td.textContent = String(value);
        row.append(td);
      }
      tbody.append(row);
    }
  }

  onSubmit('claim-form', async (form) => {
    const replyEl = document.getElementById('claim-reply');
    const address = document.getElementById('claim-address').value;
    replyEl.dataset.address = address;
    const result = await send(form, replyEl,
      `/claim-rewards?address=${encodeURIComponent(address)}`, { method: 'GET' });
    if (!result || !result.response.ok) return;
    seen.claimed.set(address, Date.now());
    try {
      addRewardRows(parseRewards(result.body));
    } catch (error) {
      replyEl.append(paragraph('status bad', `Could not read the rewards: ${error.message}`));
    }
  });
})();
