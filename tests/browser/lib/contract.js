// Checks real HTTP exchanges against docs/openapi.yaml: the operation and status must be
// documented, every documented header must be present with a matching value, the content type
// must be one the document lists (or absent with an empty body when it lists none), and the body
// must satisfy the documented schema. It also records which documented replies were seen, so a
// test can prove it exercised all of them.
import fs from 'node:fs';

import { Validator } from '@seriousme/openapi-schema-validator';
import Ajv2020 from 'ajv/dist/2020.js';
import YAML from 'yaml';

import { openapiPath } from './paths.js';

const METHODS = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];

// Replaces every local "$ref" by the object it names. The document has no cycles.
function dereference(node, root) {
  if (Array.isArray(node)) return node.map((item) => dereference(item, root));
  if (node === null || typeof node !== 'object') return node;
  if (typeof node.$ref === 'string') {
    if (!node.$ref.startsWith('#/')) throw new Error(`unsupported reference ${node.$ref}`);
    const target = node.$ref.slice(2).split('/')
      .reduce((at, key) => at?.[key.replaceAll('~1', '/').replaceAll('~0', '~')], root);
    if (target === undefined) throw new Error(`dangling reference ${node.$ref}`);
    return dereference(target, root);
  }
  return Object.fromEntries(Object.entries(node).map(([key, value]) => [key, dereference(value, root)]));
}

// The enumerated values a body schema lists, on its own or in each of its alternatives.
function enumsOf(schema) {
  return [schema, ...(schema.anyOf ?? [])].map((s) => s.enum).filter(Boolean);
}

function lowerCaseKeys(object) {
  return Object.fromEntries(Object.entries(object).map(([key, value]) => [key.toLowerCase(), value]));
}

export class Contract {
  static async load() {
    const raw = YAML.parse(fs.readFileSync(openapiPath, 'utf8'));
    const shape = await new Validator().validate(raw);
    if (!shape.valid) {
      throw new Error(`${openapiPath} is not a valid OpenAPI document: ${JSON.stringify(shape.errors)}`);
    }
    return new Contract(dereference(raw, raw));
  }

  constructor(doc) {
    this.doc = doc;
    this.ajv = new Ajv2020({ strict: true, allErrors: true });
    this.compiled = new Map();
    this.seen = new Set();
  }

  validate(schema, value) {
    let check = this.compiled.get(schema);
    if (!check) {
      check = this.ajv.compile(schema);
      this.compiled.set(schema, check);
    }
    return check(value) ? [] : check.errors.map((e) => `${e.instancePath || 'value'} ${e.message}`);
  }

  operation(method, path) {
    const op = this.doc.paths[path]?.[method.toLowerCase()];
    if (!op) throw new Error(`${method} ${path} is not documented`);
    return op;
  }

  // Problems with a request body the caller claims is a well-formed request (empty when none).
  requestProblems(method, path, body) {
    const media = this.operation(method, path).requestBody?.content?.['application/json'];
    if (!media) return [`${method} ${path} documents no JSON request body`];
    return this.validate(media.schema, body);
  }

  // Problems with one reply (empty when it matches the document); records it as seen.
  replyProblems(method, path, { status, headers, body }) {
    const where = `${method} ${path} ${status}`;
    const reply = this.operation(method, path).responses[String(status)];
    if (!reply) return [`${where}: status not documented`];
    const problems = [];
    const got = lowerCaseKeys(headers);

    for (const [name, header] of Object.entries(reply.headers ?? {})) {
      const value = got[name.toLowerCase()];
      if (value === undefined) {
        if (header.required) problems.push(`${where}: header ${name} missing`);
        continue;
      }
      for (const p of this.validate(header.schema, value)) problems.push(`${where}: header ${name}: ${p} (got ${JSON.stringify(value)})`);
    }

    const contentType = got['content-type'];
    if (!reply.content) {
      if (contentType !== undefined) problems.push(`${where}: undocumented Content-Type ${contentType}`);
      if (body !== '') problems.push(`${where}: body should be empty, got ${JSON.stringify(body)}`);
      this.seen.add(where);
      return problems;
    }
    const media = reply.content[contentType];
    if (!media) {
      problems.push(`${where}: Content-Type ${JSON.stringify(contentType)} is not one of ${Object.keys(reply.content).join(' | ')}`);
      return problems;
    }
    let value = body;
    if (/^application\/json\b/.test(contentType)) {
      try {
        value = JSON.parse(body);
      } catch (error) {
        problems.push(`${where}: body is not JSON: ${error.message}`);
        return problems;
      }
    }
    for (const p of this.validate(media.schema, value)) problems.push(`${where}: body ${p} (got ${JSON.stringify(body)})`);
    if (problems.length === 0) {
      this.seen.add(where);
      if (enumsOf(media.schema).some((values) => values.includes(value))) {
        this.seen.add(`${where} ${JSON.stringify(value)}`);
      }
    }
    return problems;
  }

  // Every documented reply, and every enumerated message of each, that no check has seen.
  unseen() {
    const missing = [];
    for (const [path, item] of Object.entries(this.doc.paths)) {
      for (const method of METHODS.filter((m) => item[m])) {
        for (const [status, reply] of Object.entries(item[method].responses)) {
          const where = `${method.toUpperCase()} ${path} ${status}`;
          if (!this.seen.has(where)) missing.push(where);
          for (const media of Object.values(reply.content ?? {})) {
            for (const value of enumsOf(media.schema).flat()) {
              const key = `${where} ${JSON.stringify(value)}`;
              if (!this.seen.has(key)) missing.push(key);
            }
          }
        }
      }
    }
    return missing;
  }
}
