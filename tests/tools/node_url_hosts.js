#!/usr/bin/env node
// Runs every row of tests/unit/data/url_hosts.json through Node's own WHATWG
// URL parser and checks that the table's expectations are what a standard
// parser gives: the table that our C++ parser is held to is then right too.
// Usage: node node_url_hosts.js [path/to/url_hosts.json]
'use strict';
const fs = require('fs');
const path = require('path');

const file = process.argv[2] || path.join(__dirname, '..', 'unit', 'data', 'url_hosts.json');
const rows = JSON.parse(fs.readFileSync(file, 'utf8')).cases;
let failures = 0;

function check(row, what, got, want) {
  if (got !== want) {
    failures++;
    console.log(`FAIL ${JSON.stringify(row.input)}: ${what} is ${JSON.stringify(got)}, table says ${JSON.stringify(want)}`);
  }
}

for (const row of rows) {
  let u = null;
  try {
    u = new URL(row.input);
  } catch (e) {
    u = null;
  }
  if (row.fails) {
    check(row, 'parse', u === null ? 'failure' : `host ${u.hostname}`, 'failure');
    continue;
  }
  if (u === null) {
    check(row, 'parse', 'failure', 'success');
    continue;
  }
  if ('scheme' in row) check(row, 'scheme', u.protocol, row.scheme + ':');
  check(row, 'host', u.hostname, row.host === null ? '' : row.host);
  if ('port' in row) check(row, 'port', u.port, row.port === null ? '' : String(row.port));
  if ('username' in row) check(row, 'username', u.username, row.username);
  if ('password' in row) check(row, 'password', u.password, row.password);
  if ('path' in row) check(row, 'path', u.pathname, row.path);
  if ('query' in row) check(row, 'query', u.search, row.query === null || row.query === '' ? '' : '?' + row.query);
}

console.log(`${rows.length} rows, ${failures} mismatches`);
process.exit(failures === 0 ? 0 : 1);
