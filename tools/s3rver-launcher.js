#!/usr/bin/env node
// Starts a local S3-compatible server for the tests and the demo.
//
//   node s3rver-launcher.js --port N --directory DIR [--key FILE --cert FILE]
//
// Listens on 127.0.0.1 only. Port 0 picks a free port. Once it listens, one line
// "PORT <n>" goes to stdout. It runs until it receives SIGTERM or SIGINT, or
// until its stdin is closed (so it never outlives a parent that reads it).
'use strict';

const fs = require('fs');
const S3rver = require('s3rver');
const AWSAccount = require('s3rver/lib/models/account');

// The built-in key id is upper case, which cannot prefix a valid bucket name,
// so the tests and the demo sign with this lower-case pair instead.
const DEMO_ACCESS_KEY_ID = 'demokey';
const DEMO_SECRET_ACCESS_KEY = 'demosecret';

function parseArgs(argv) {
  const options = { port: 0, directory: '', key: '', cert: '' };
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i];
    const value = argv[i + 1];
    if (value === undefined) throw new Error(`missing value for ${name}`);
    switch (name) {
      case '--port':
        options.port = Number.parseInt(value, 10);
        if (!Number.isInteger(options.port) || options.port < 0 || options.port > 65535) {
          throw new Error(`bad port: ${value}`);
        }
        break;
      case '--directory':
        options.directory = value;
        break;
      case '--key':
        options.key = value;
        break;
      case '--cert':
        options.cert = value;
        break;
      default:
        throw new Error(`unknown option: ${name}`);
    }
  }
  if (!options.directory) throw new Error('--directory is required');
  if (Boolean(options.key) !== Boolean(options.cert)) {
    throw new Error('--key and --cert go together');
  }
  return options;
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  fs.mkdirSync(options.directory, { recursive: true });

  AWSAccount.DUMMY_ACCOUNT.createKeyPair(DEMO_ACCESS_KEY_ID, DEMO_SECRET_ACCESS_KEY);

  const serverOptions = {
    address: '127.0.0.1',
    port: options.port,
    silent: true,
    directory: options.directory,
    // s3rver leaves the Date header out of the header-signature string it
    // checks, so a correct request would be refused; key ids are still checked.
    allowMismatchedSignatures: true,
    resetOnClose: false,
  };
  if (options.key) {
    serverOptions.key = fs.readFileSync(options.key);
    serverOptions.cert = fs.readFileSync(options.cert);
  }

  const server = new S3rver(serverOptions);
  const address = await server.run();
  process.stdout.write(`PORT ${address.port}\n`);

  let stopping = false;
  const stop = () => {
    if (stopping) return;
    stopping = true;
    server.close().finally(() => process.exit(0));
    // Open keep-alive connections would hold close() back.
    setTimeout(() => process.exit(0), 2000).unref();
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  process.stdin.on('end', stop);
  process.stdin.on('error', stop);
  process.stdin.resume();
}

main().catch((err) => {
  process.stderr.write(`s3rver-launcher: ${err && err.message ? err.message : err}\n`);
  process.exit(1);
});
