// One upload through tus-js-client, for bench/tus_upload: prints the seconds
// it took. chunk 0 sends the whole file in one request.
import fs from 'node:fs';
import {createRequire} from 'node:module';

const [base, cookie, file, name, chunkMiB] = process.argv.slice(2);
const require = createRequire(new URL('../tests/tus/package.json', import.meta.url));
const tus = require('tus-js-client');
const chunk = Number(chunkMiB) * 1024 * 1024;
const size = fs.statSync(file).size;
// A stream when sent in chunks (the client holds one chunk), the whole file
// as one buffer otherwise (tus-js-client needs a known end for one request).
const input = chunk > 0 ? fs.createReadStream(file, {highWaterMark: 4 << 20}) : fs.readFileSync(file);
const start = process.hrtime.bigint();
await new Promise((resolve, reject) => {
    new tus.Upload(input, {
        endpoint: `${base}/api/tus/`,
        headers: {Cookie: cookie},
        metadata: {filename: name, title: 'bench'},
        uploadSize: size,
        chunkSize: chunk > 0 ? chunk : Infinity,
        retryDelays: null,
        onSuccess: resolve,
        onError: reject,
    }).start();
});
console.log((Number(process.hrtime.bigint() - start) / 1e9).toFixed(3));
