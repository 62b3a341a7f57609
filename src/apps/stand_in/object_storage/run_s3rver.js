// Starts the S3-compatible server s3rver over HTTPS on 127.0.0.1 for the tests
// and the demo, and writes the port it listens on to a file once it serves.
//
//   node run_s3rver.js <data dir> <cert.pem> <key.pem> <port file> <bucket>...
//
// The module is found through NODE_PATH (the node_modules folder that
// scripts/install-s3.sh fills). s3rver checks no V4 signature; it is reached
// only through the verifying front (object_storage.py).
'use strict';

const fs = require('fs');
const S3rver = require('s3rver');

const [dataDir, certFile, keyFile, portFile, ...buckets] = process.argv.slice(2);
if (!portFile) {
  process.stderr.write('usage: run_s3rver.js <data dir> <cert> <key> <port file> <bucket>...\n');
  process.exit(2);
}

const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  silent: true,
  directory: dataDir,
  cert: fs.readFileSync(certFile),
  key: fs.readFileSync(keyFile),
  configureBuckets: buckets.map(name => ({ name })),
});

server.run().then(
  address => {
    const staging = `${portFile}.tmp`;
    fs.writeFileSync(staging, String(address.port));
    fs.renameSync(staging, portFile);
  },
  error => {
    process.stderr.write(`s3rver: ${error.stack || error}\n`);
    process.exit(1);
  },
);

const stop = () => server.close().finally(() => process.exit(0));
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
