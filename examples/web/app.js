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

  // The node's base URL from the Node URL field, or null when it is not one the page can call.
  // "host:port" is taken as plain http, the only protocol the node speaks; without this, the
  // URL parser would read "localhost:8080" as a URL whose scheme is "localhost".
  function nodeBase() {
    let text = nodeInput.value.trim();
    if (!/^[a-z][a-z0-9+.-]*:\/\//i.test(text)) text = `http://${text}`;
    let url;
    try {
      url = new URL(text);
    } catch {
      return null;
    }
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
    // fetch refuses URLs that carry credentials; a query or fragment has no place in a base.
    if (url.hostname === '' || url.username || url.password || url.search || url.hash) return null;
    return (url.origin + url.pathname).replace(/\/+$/, '');
  }

  function clear(element) {
    while (element.firstChild) element.removeChild(element.firstChild);
  }

  function paragraph(className, text) {
    const p = document.createElement('p');
    p.className = className;
    p.textContent = text;
    return p;
  }

  function showReply(replyEl, response, body) {
    clear(replyEl);
    const status = paragraph(`status ${response.ok ? 'ok' : 'bad'}`,
      `${response.status} ${response.statusText}`.trim());
    const contentType = response.headers.get('Content-Type');
    if (contentType) {
      const span = document.createElement('span');
      span.className = 'content-type';
      span.textContent = contentType;
      status.append(' ', span);
    }
    const pre = document.createElement('pre');
    pre.className = 'body';
    if (body === '') {
      pre.classList.add('empty-body');
      pre.textContent = '(empty body)';
    } else {
      pre.textContent = body;
    }
    replyEl.append(status, pre);
  }

  function showProblem(replyEl, text) {
    clear(replyEl);
    replyEl.append(paragraph('status bad', text));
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

  // Sends one request and shows what came back. Returns the response and its body text, or null
  // when there is no reply the page may read.
  async function send(form, replyEl, path, init) {
    const base = nodeBase();
    markInvalid(nodeInput, base === null);
    if (base === null) {
      showProblem(replyEl,
        'Enter the node URL as http://host:port, https://host:port or host:port.');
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
      showReply(replyEl, response, body);
      return { response, body };
    } catch {
      // The browser says no more than "failed": the node may be down or out of reach, or it
      // answered with a routing reply (unknown path, wrong method, redirect), which carries no
      // cross-origin headers and so is hidden from this page.
      showProblem(replyEl, `No readable reply from ${base}. Either the node could not be reached ` +
        '(is it running, and is the Node URL right?), or the path or method is wrong: the ' +
        "node's replies to those carry no cross-origin headers, so the browser hides them.");
      return null;
    } finally {
      button.disabled = false;
      replyEl.removeAttribute('aria-busy');
    }
  }

  function postJson(form, replyEl, path, fields) {
    return send(form, replyEl, path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: jsonBody(fields),
    });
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
      showProblem(replyEl, 'Enter the amount as a whole number of base units (digits only).');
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
        ['number', reward.Amount],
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
    const result = await send(form, replyEl,
      `/claim-rewards?address=${encodeURIComponent(address)}`, { method: 'GET' });
    if (!result || !result.response.ok) return;
    try {
      addRewardRows(parseRewards(result.body));
    } catch (error) {
      replyEl.append(paragraph('status bad', `Could not read the rewards: ${error.message}`));
    }
  });
})();
