// Runs s3rver over HTTPS on a free loopback port and writes the port to a file once it
// listens. Arguments: data folder, key file, certificate file, port file, bucket.
'use strict';
const fs = require('fs');
const S3rver = require('s3rver');

const [directory, keyFile, certFile, portFile, bucket] = process.argv.slice(2);
new S3rver({
  address: '127.0.0.1',
  port: 0,
  directory,
  key: fs.readFileSync(keyFile),
  cert: fs.readFileSync(certFile),
  silent: true,
  configureBuckets: [{ name: bucket }],
})
  .run()
  .then(({ port }) => fs.writeFileSync(portFile, String(port)))
  .catch((err) => {
    console.error(err);
    process.exit(1);
  });
