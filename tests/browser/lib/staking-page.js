// What the example staking page shows, read as a user and assistive technology see it: its
// sections by role and name, the outcome of a submitted form, the Node card's verdict on the Node
// URL, and where the text of an element breaks into lines. Every reader works on the page that
// usePage() was last given.

let page;

export function usePage(p) {
  page = p;
}

export function section(name) {
  return page.getByRole('region', { name, exact: true });
}

// Fills a form in the named section, submits it, waits until the page has shown the outcome, and
// returns what the reply area shows: the status line and the body text (null when the page shows
// only a message of its own, because it refused the input or could read no reply).
export async function submit(sectionName, fields, button) {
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

export async function setNodeUrl(value) {
  await page.getByLabel('Node URL').fill(value);
}

// What a section's reply area shows besides its status line and body: the status's kind ('ok',
// 'bad' or 'info') and colour, the note under it, and the explanation behind "Why?" (whether it
// is open, and whether it is visible at all). Null when the area is empty.
export function replyDetails(sectionName) {
  // Located by class, not role: an empty reply area is hidden, and so has no role.
  return section(sectionName).locator('.reply').evaluate((reply) => {
    const status = reply.querySelector('p.status');
    if (!status) return null;
    const note = reply.querySelector(':scope > p.note');
    const why = reply.querySelector('details.why');
    const explanation = why?.querySelector('.note');
    return {
      kind: [...status.classList].find((name) => name !== 'status'),
      colour: getComputedStyle(status).color,
      note: note ? note.textContent : null,
      why: why ? {
        open: why.open,
        visible: explanation.checkVisibility({ visibilityProperty: true }),
        text: explanation.textContent,
      } : null,
    };
  });
}

// The text of each line an element is laid out in, read from where each character lands.
// Characters that take no room (collapsed white space) join the line before them.
export function renderedLines(locator) {
  return locator.evaluate((element) => {
    const lines = [];
    let top = null;
    const range = document.createRange();
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (let i = 0; i < node.data.length; i += 1) {
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const box = range.getBoundingClientRect();
        if (box.width > 0 && (top === null || box.top > top + box.height / 2)) {
          lines.push('');
          top = box.top;
        }
        if (lines.length) lines[lines.length - 1] += node.data[i];
      }
    }
    return lines;
  });
}

// Where a line ends inside a word: no white space on either side of the break, and no comma
// before it. Each is shown as "end of one line|start of the next".
export function midWordBreaks(lines) {
  const breaks = [];
  for (let i = 1; i < lines.length; i += 1) {
    if (!/[\s,]$/.test(lines[i - 1]) && !/^\s/.test(lines[i])) {
      breaks.push(`${lines[i - 1].slice(-12)}|${lines[i].slice(0, 12)}`);
    }
  }
  return breaks;
}

// The message shown beside the Node URL field, and how far below the field it sits (px).
export async function nodeFieldMessage() {
  const message = section('Node').getByRole('alert');
  if (!(await message.isVisible())) return null;
  const field = await page.getByLabel('Node URL').boundingBox();
  const box = await message.boundingBox();
  return { text: await message.textContent(), gap: box.y - (field.y + field.height) };
}

// What the Node card says about the Node URL: its status line, and the explanation behind
// "What else?" when there is one. Null while it says nothing.
export function nodeStatus() {
  return section('Node').locator('.node-status').evaluate((area) => {
    const status = area.querySelector('p.status');
    if (!status) return null;
    const why = area.querySelector('details.why');
    return {
      text: status.textContent,
      kind: [...status.classList].find((name) => name !== 'status'),
      why: why ? {
        open: why.open,
        visible: why.querySelector('.note').checkVisibility({ visibilityProperty: true }),
        text: why.querySelector('.note').textContent,
      } : null,
    };
  });
}

// Waits until the Node card says `text` (it checks the Node URL on its own after an edit).
export async function nodeSays(text) {
  await page.waitForFunction(
    (expected) => document.querySelector('#node-status p.status')?.textContent === expected, text);
  return nodeStatus();
}

export async function rewardRows() {
  return page.getByRole('table', { name: 'Claimed rewards' }).getByRole('row').evaluateAll(
    (trs) => trs.map((tr) => [...tr.cells].map((cell) => cell.textContent.trim())));
}

// Whether the page marks the field as refused, both for assistive technology and to the eye.
export async function refusalMark(locator) {
  return locator.evaluate((input) => ({
    ariaInvalid: input.getAttribute('aria-invalid'),
    marked: getComputedStyle(input).borderTopColor,
  }));
}
