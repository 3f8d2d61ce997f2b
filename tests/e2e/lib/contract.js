'use strict';
// Checks requests to the control API and the answers to them against
// docs/control-api.yaml: the operation, the query (names, order, encoding, values),
// the headers, the body, and the answer's status and body. Each check returns the
// list of violations, empty when the exchange is inside the document.

const fs = require('node:fs');
const path = require('node:path');
const Ajv2020 = require('ajv/dist/2020');
const YAML = require('yaml');

const DOC_PATH = path.resolve(__dirname, '../../../docs/control-api.yaml');
const DOC_ID = 'control-api';

function load(docPath = DOC_PATH) {
  const doc = YAML.parse(fs.readFileSync(docPath, 'utf8'));
  // Schema references point into components; Ajv sees them as $defs of one schema.
  const rewrite = (node) => {
    if (Array.isArray(node)) return node.map(rewrite);
    if (node === null || typeof node !== 'object') return node;
    const out = {};
    for (const [key, value] of Object.entries(node)) {
      out[key] = key === '$ref' && typeof value === 'string' && value.startsWith('#/components/schemas/')
        ? `${DOC_ID}#/$defs/${value.slice('#/components/schemas/'.length)}`
        : rewrite(value);
    }
    return out;
  };
  const ajv = new Ajv2020({ strict: true, allErrors: true, allowUnionTypes: true });
  ajv.addFormat('int32', { type: 'number', validate: (n) => Number.isInteger(n) && n >= -(2 ** 31) && n < 2 ** 31 });
  ajv.addFormat('int64', { type: 'number', validate: (n) => Number.isInteger(n) });
  ajv.addSchema({ $id: DOC_ID, $defs: rewrite(doc.components.schemas) });
  const compiled = new Map();
  const validator = (schema) => {
    if (!compiled.has(schema)) compiled.set(schema, ajv.compile(rewrite(schema)));
    return compiled.get(schema);
  };
  const resolve = (node) => {
    while (node && typeof node.$ref === 'string') {
      node = node.$ref.slice(2).split('/').reduce((at, part) => at[part], doc);
    }
    return node;
  };
  return { doc, validator, resolve };
}

let shared;
const contract = () => (shared ??= load());

function schemaErrors(validate, value, what) {
  if (validate(value)) return [];
  return validate.errors.map((e) => `${what}${e.instancePath} ${e.message}`);
}

// The type a query value is read as: integers arrive as decimal text.
function readQueryValue(schema, text) {
  if (schema.type === 'integer') return /^-?(0|[1-9][0-9]*)$/.test(text) ? Number(text) : text;
  return text;
}

function mediaType(header) {
  return (header || '').split(';')[0].trim().toLowerCase();
}

// Whether the media range of an accept header admits `type`.
function accepts(acceptHeader, type) {
  const [main] = type.split('/');
  return acceptHeader.split(',').map((range) => mediaType(range))
    .some((range) => range === '*/*' || range === `${main}/*` || range === type);
}

// The operation for a request; `basePath` is the path of the relay's api.base_url
// without its trailing slash.
function findOperation(method, pathname, basePath) {
  const { doc } = contract();
  if (!pathname.startsWith(basePath)) return null;
  const item = doc.paths[pathname.slice(basePath.length)];
  const operation = item && item[method.toLowerCase()];
  return operation ? { item, operation } : null;
}

// `request`: { method, rawUrl, headers (lower-case names), body }.
function checkRequest(request, basePath) {
  const { resolve, validator } = contract();
  const url = new URL(request.rawUrl, 'http://control');
  const found = findOperation(request.method, url.pathname, basePath);
  if (!found) return { operation: null, violations: [`no operation for ${request.method} ${url.pathname}`] };
  const { operation } = found;
  const violations = [];
  const name = operation.operationId;

  // Query: the documented names only, each once, in the documented order, written
  // by the WHATWG form serializer.
  const documented = (operation.parameters || []).map(resolve).filter((p) => p.in === 'query');
  const raw = url.search.slice(1);
  const sent = new URLSearchParams(raw);
  if (sent.toString() !== raw) violations.push(`${name}: query is not form-urlencoded as documented: ${raw}`);
  const sentNames = [...sent.keys()];
  const order = documented.map((p) => p.name).filter((n) => sentNames.includes(n));
  if (new Set(sentNames).size !== sentNames.length || sentNames.join('&') !== order.join('&')) {
    violations.push(`${name}: query parameters ${sentNames.join(',')} are not the documented ones in order (${documented.map((p) => p.name).join(',')})`);
  }
  for (const parameter of documented) {
    if (!sent.has(parameter.name)) {
      if (parameter.required) violations.push(`${name}: missing query parameter ${parameter.name}`);
      continue;
    }
    const value = readQueryValue(resolve(parameter.schema), sent.get(parameter.name));
    violations.push(...schemaErrors(validator(parameter.schema), value, `${name}: query ${parameter.name}`));
  }

  // Headers: accept admits every documented answer; authorization, when sent, is a
  // bearer token; a body only where one is documented, with its content type.
  const accept = request.headers.accept;
  if (accept === undefined) {
    violations.push(`${name}: no accept header`);
  } else {
    for (const response of Object.values(operation.responses).map(resolve)) {
      for (const type of Object.keys(response.content || {})) {
        if (!accepts(accept, type)) violations.push(`${name}: accept "${accept}" refuses ${type}`);
      }
    }
  }
  const authorization = request.headers.authorization;
  if (authorization !== undefined && !/^Bearer /.test(authorization)) {
    violations.push(`${name}: authorization is not a bearer token: ${authorization}`);
  }
  const requestBody = resolve(operation.requestBody);
  if (!requestBody) {
    if (request.body.length > 0) violations.push(`${name}: undocumented request body`);
  } else {
    const type = mediaType(request.headers['content-type']);
    const content = requestBody.content[type];
    if (!content) {
      violations.push(`${name}: content-type "${request.headers['content-type']}" is not documented`);
    } else {
      let body;
      try {
        body = JSON.parse(request.body);
      } catch (e) {
        violations.push(`${name}: request body is not JSON: ${e.message}`);
      }
      if (body !== undefined) violations.push(...schemaErrors(validator(content.schema), body, `${name}: request body`));
    }
  }
  return { operation, violations };
}

// `answer`: { status, contentType, body (text) }.
function checkAnswer(operation, answer) {
  const { resolve, validator } = contract();
  const name = operation.operationId;
  const responses = operation.responses;
  const code = String(answer.status);
  const key = [code, `${code[0]}XX`, 'default'].find((k) => k in responses);
  if (!key) return [`${name}: undocumented status ${code}`];
  const response = resolve(responses[key]);
  if (!response.content) return [];
  const content = response.content[mediaType(answer.contentType)];
  if (!content) return [`${name}: answer ${code} with undocumented content-type "${answer.contentType}"`];
  let body;
  try {
    body = JSON.parse(answer.body);
  } catch (e) {
    return [`${name}: answer ${code} is not JSON: ${e.message}`];
  }
  return schemaErrors(validator(content.schema), body, `${name}: answer ${code} body`);
}

module.exports = { checkRequest, checkAnswer, load, DOC_PATH };
