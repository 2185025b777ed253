// Resumable uploads through tus-js-client (a client nobody here wrote)
// against the real service binary and a private MariaDB with the real
// schema; also the digests on downloads and the storage scrub. Run by
// tests/tus/run, which starts the database and creates the administrator.

import assert from 'node:assert/strict';
import {execFileSync, spawn} from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {after, before, test} from 'node:test';

import * as tus from 'tus-js-client';

const ROOT = process.env.VARNELO_ROOT;
const BIN = process.env.VARNELO_BIN;
const DB_DIR = process.env.VARNELO_DB_DIR;
const ADMIN_PASSWORD = process.env.VARNELO_ADMIN_PASSWORD;
if (!ROOT || !BIN || !DB_DIR || !ADMIN_PASSWORD) {
    console.error('VARNELO_ROOT, VARNELO_BIN, VARNELO_DB_DIR and VARNELO_ADMIN_PASSWORD must be set (tests/tus/run sets them)');
    process.exit(2);
}
const STORAGE_DIR = 'e83b0f5c2a7d19c4f6b0a2e5d8c37f91';
const MiB = 1024 * 1024;
const WORK = fs.mkdtempSync(path.join(os.tmpdir(), 'vtus-'));
const token = crypto.randomBytes(4).toString('hex');
const services = [];

// --- the database ---------------------------------------------------------

function mariadb(database, input, args = []) {
    return execFileSync('mariadb', ['--no-defaults', `--socket=${DB_DIR}/mariadbd.sock`, '-uroot',
        '--default-character-set=utf8mb4', '-N', '-B', ...args, database], {input, encoding: 'utf8'});
}
const sql = (query, database = 'varnelo') => mariadb(database, query).trim();
const quote = (text) => `'${String(text).replace(/\\/g, '\\\\').replace(/'/g, "\\'")}'`;

// A database of its own, with the given files of db/ loaded.
function makeDatabase(name, files) {
    sql(`CREATE DATABASE ${name} CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
         GRANT ALL ON ${name}.* TO 'varnelo'@'127.0.0.1';`);
    for (const file of files) mariadb(name, fs.readFileSync(path.join(ROOT, 'db', file)));
    return name;
}

// --- the service ----------------------------------------------------------

async function freePort() {
    return new Promise((resolve) => {
        const s = net.createServer().listen(0, '127.0.0.1', () => {
            const {port} = s.address();
            s.close(() => resolve(port));
        });
    });
}

// Starts the binary in `dir` (made on first use) with the given Tus settings.
// The scrub is off unless asked for: these services share one catalogue,
// each with a storage root of its own.
async function startService(name, {tusConfig = {}, database = 'varnelo', dir, storage = {ScrubBytesPerSecond: '0'}} = {}) {
    dir ??= path.join(WORK, name);
    for (const sub of ['conf', 'logs', STORAGE_DIR]) fs.mkdirSync(path.join(dir, sub), {recursive: true});
    if (!fs.existsSync(path.join(dir, 'html'))) fs.cpSync(path.join(ROOT, 'html'), path.join(dir, 'html'), {recursive: true});
    const port = await freePort();
    fs.writeFileSync(path.join(dir, 'conf/config.json'), JSON.stringify({
        Host: '127.0.0.1', Port: String(port), SessionKey: 'tus-test-key-0123456789abcdef012',
        Db: {Host: '127.0.0.1', Port: fs.readFileSync(path.join(DB_DIR, 'port'), 'utf8').trim(),
            User: 'varnelo', Password: fs.readFileSync(path.join(DB_DIR, 'password'), 'utf8').trim(), Db: database},
        Tus: tusConfig, Storage: storage,
    }));
    const stderr = fs.openSync(path.join(dir, 'stderr'), 'a');
    const proc = spawn(BIN, [], {cwd: dir, stdio: ['ignore', 'ignore', stderr]});
    const svc = {dir, port, proc, url: `http://127.0.0.1:${port}`, exited: false, stopping: false};
    proc.on('exit', (code, signal) => {
        svc.exited = true;
        // A service that ends on its own has failed: say why.
        if (!svc.stopping) {
            console.error(`service in ${dir} exited (${code ?? signal}):\n${fs.readFileSync(path.join(dir, 'stderr'), 'utf8').slice(-3000)}`);
        }
    });
    services.push(svc);
    for (let i = 0; i < 300; i++) {
        if (svc.exited) throw new Error(`service ${name} exited: ${fs.readFileSync(path.join(dir, 'stderr'), 'utf8')}`);
        try {
            await fetch(`${svc.url}/`);
            return svc;
        } catch {
            await sleep(50);
        }
    }
    throw new Error(`service ${name} does not answer`);
}

async function stopService(svc, signal = 'SIGTERM') {
    if (svc.exited) return;
    svc.stopping = true;
    const gone = new Promise((resolve) => svc.proc.once('exit', resolve));
    svc.proc.kill(signal);
    await gone;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const sha256 = (buf) => crypto.createHash('sha256').update(buf).digest('base64');

async function signIn(svc, account, password) {
    const res = await fetch(`${svc.url}/api/login`, {method: 'POST',
        body: new URLSearchParams({username: account, password})});
    const body = await res.json();
    assert.equal(body.state, '成功', `sign-in of ${account}: ${JSON.stringify(body)}`);
    return res.headers.get('set-cookie').split(';')[0];
}

async function addUser(svc, adminCookie, account) {
    const res = await fetch(`${svc.url}/api/add-user`, {method: 'POST', headers: {Cookie: adminCookie},
        body: new URLSearchParams({account, name: account, password: `pw-${account}`, depart: 'QA', role: 'user'})});
    assert.equal((await res.json()).state, '成功');
    return signIn(svc, account, `pw-${account}`);
}

// What is in the storage root's top level that belongs to tus uploads.
function stagingFiles(svc) {
    return fs.readdirSync(path.join(svc.dir, STORAGE_DIR)).filter((n) => n.startsWith('.tus-'));
}
const dataFiles = (svc) => stagingFiles(svc).filter((n) => /^\.tus-[0-9a-f]{32}$/.test(n));

// --- a TCP proxy that can break or hold the client's connections -----------

function makeProxy(target) {
    const proxy = {target, forwarded: 0, cuts: [], cutsDone: 0, holdAt: Infinity, held: false, sockets: new Set()};
    proxy.server = net.createServer((client) => {
        const upstream = net.connect(proxy.target, '127.0.0.1');
        proxy.sockets.add(client);
        proxy.sockets.add(upstream);
        let cut = false;
        const drop = () => { client.destroy(); upstream.destroy(); };
        client.on('error', drop);
        upstream.on('error', drop);
        client.on('close', drop);
        upstream.on('close', drop);
        upstream.on('data', (d) => client.write(d));
        client.on('data', (d) => {
            // Nothing after a cut may reach the service, or it would see a
            // body with a gap instead of a broken one.
            if (proxy.held || cut) return;
            let piece = d;
            const next = proxy.cuts[proxy.cutsDone];
            if (next !== undefined && proxy.forwarded + piece.length >= next) {
                // Forward up to the cut, then break both sides mid-body.
                upstream.write(piece.subarray(0, next - proxy.forwarded));
                proxy.forwarded = next;
                proxy.cutsDone++;
                cut = true;
                setImmediate(drop);
                return;
            }
            if (proxy.forwarded + piece.length >= proxy.holdAt) {
                piece = piece.subarray(0, proxy.holdAt - proxy.forwarded);
                proxy.held = true;
            }
            proxy.forwarded += piece.length;
            upstream.write(piece);
        });
    });
    proxy.listen = () => new Promise((r) => proxy.server.listen(0, '127.0.0.1', () => {
        proxy.url = `http://127.0.0.1:${proxy.server.address().port}`;
        r(proxy);
    }));
    proxy.dropAll = () => { for (const s of proxy.sockets) s.destroy(); proxy.sockets.clear(); };
    proxy.close = () => { proxy.dropAll(); proxy.server.close(); };
    return proxy;
}

// --- tus-js-client --------------------------------------------------------

const FIELDS = {title: '标题', type: '文档', product: '产品', 'product-type': '服务端', version: '1.0',
    svnpath: 'svn://x/trunk', tester: '张三', text: '说明'};

function tusUpload(base, cookie, data, filename, options = {}) {
    let upload;
    const done = new Promise((resolve, reject) => {
        upload = new tus.Upload(data, {
            endpoint: `${base}/api/tus/`,
            headers: {Cookie: cookie},
            metadata: {filename, ...FIELDS},
            retryDelays: [0, 200, 500, 1000, 2000],
            removeFingerprintOnSuccess: true,
            ...options,
            onSuccess: (payload) => resolve({upload, payload}),
            onError: reject,
        });
        upload.start();
    });
    return {done, get upload() { return upload; }};
}

const resultOf = (res) => JSON.parse(decodeURIComponent(res.getHeader('Varnelo-Result')));

function entries(name, database = 'varnelo') {
    const rows = sql(`SELECT id, link, uploader, title, product, ptype, svnpath FROM files WHERE name = ${quote(name)}`, database);
    return rows ? rows.split('\n').map((r) => r.split('\t')) : [];
}

async function download(svc, cookie, link, headers = {}) {
    const res = await fetch(`${svc.url}${link}`, {headers: {Cookie: cookie, ...headers}});
    return {status: res.status, digest: res.headers.get('repr-digest'), body: Buffer.from(await res.arrayBuffer())};
}

// --- the tests ------------------------------------------------------------

let main;
let admin;

before(async () => {
    main = await startService('main', {tusConfig: {MaxSize: String(300 * MiB), PerUser: '3'}});
    admin = await signIn(main, 'admin', ADMIN_PASSWORD);
});

after(async () => {
    for (const svc of services) await stopService(svc, 'SIGKILL');
    if (process.env.VARNELO_KEEP !== '1') fs.rmSync(WORK, {recursive: true, force: true});
});

test('a 256 MiB upload cut three times mid-body resumes and is stored byte-identical, once', async () => {
    const data = crypto.randomBytes(256 * MiB);
    const proxy = await makeProxy(main.port).listen();
    // Three cuts at random points of what the client sends, well apart.
    const cuts = new Set();
    while (cuts.size < 3) cuts.add(Math.floor((0.05 + Math.random() * 0.9) * 256) * MiB + crypto.randomInt(MiB));
    proxy.cuts = [...cuts].sort((a, b) => a - b);
    const name = `big-${token}.bin`;
    try {
        const {payload} = await tusUpload(proxy.url, admin, data, name).done;
        assert.equal(proxy.cutsDone, 3, 'every cut happened');
        assert.deepEqual(resultOf(payload.lastResponse), {state: '成功', code: '成功', message: '上传成功'});
    } finally {
        proxy.close();
    }
    const rows = entries(name);
    assert.equal(rows.length, 1, 'registered once');
    const [, link, uploader, title, product, ptype, svnpath] = rows[0];
    assert.deepEqual([uploader, title, product, ptype, svnpath], ['admin', '标题', '产品', '服务端', 'svn://x/trunk']);
    const whole = await download(main, admin, link);
    assert.equal(whole.status, 200);
    if (!whole.body.equals(data)) {
        let i = 0;
        while (i < data.length && whole.body[i] === data[i]) i++;
        assert.fail(`stored ${whole.body.length} bytes differ from the sent ${data.length} from byte ${i} on (cuts ${proxy.cuts}, digest ${whole.digest === `sha-256=:${sha256(whole.body)}:` ? 'of the stored bytes' : 'of neither'})`);
    }
    assert.equal(whole.digest, `sha-256=:${sha256(data)}:`);
    const part = await download(main, admin, link, {Range: 'bytes=1000-1999'});
    assert.equal(part.status, 206);
    assert.equal(part.body.length, 1000);
    assert.equal(part.digest, whole.digest, 'a range carries the whole file\'s digest');
    assert.deepEqual(dataFiles(main), [], 'no staging file left');
});

test('an upload of somebody else\'s name is refused at creation and leaves no entry and no staging file', async () => {
    const name = `owned-${token}.txt`;
    await tusUpload(main.url, admin, Buffer.from('the owner\'s bytes'), name).done;
    const bob = await addUser(main, admin, `bob${token}`);
    const before = stagingFiles(main);
    const err = await tusUpload(main.url, bob, crypto.randomBytes(3 * MiB), name, {chunkSize: MiB}).done
        .then(() => null, (e) => e);
    assert.ok(err, 'the upload failed');
    assert.equal(err.originalResponse.getStatus(), 403);
    // Refused before any byte: the answer is the creation's, naming the owner.
    assert.equal(err.originalRequest.getMethod(), 'POST');
    assert.equal(err.originalResponse.getBody(), `“${name}” 属于 admin，不能覆盖：请改名后再上传`);
    assert.deepEqual(stagingFiles(main), before, 'no staging file or state left');
    const rows = entries(name);
    assert.equal(rows.length, 1);
    assert.equal(rows[0][2], 'admin', 'the entry is still the owner\'s');
});

test('protocol errors answer with the protocol\'s status codes', async () => {
    const carol = await addUser(main, admin, `carol${token}`);
    const tusHeaders = {'Tus-Resumable': '1.0.0', Cookie: admin};
    const meta = `filename ${Buffer.from(`p-${token}.bin`).toString('base64')}`;
    const create = async (length, headers = tusHeaders) => fetch(`${main.url}/api/tus/`, {method: 'POST',
        headers: {...headers, 'Upload-Length': String(length), 'Upload-Metadata': meta}});
    const created = await create(10);
    assert.equal(created.status, 201);
    const at = `${main.url}${created.headers.get('location')}`;
    const patch = (offset, body, extra = {}) => fetch(at, {method: 'PATCH', body,
        headers: {...tusHeaders, 'Content-Type': 'application/offset+octet-stream', 'Upload-Offset': String(offset), ...extra}});
    const sum = (b) => `sha256 ${crypto.createHash('sha256').update(b).digest('base64')}`;
    const cases = [
        ['no Tus-Resumable', () => fetch(at, {method: 'PATCH', body: 'abc', headers: {Cookie: admin,
            'Content-Type': 'application/offset+octet-stream', 'Upload-Offset': '0'}}), 412],
        ['an offset other than the upload\'s', () => patch(3, 'abc'), 409],
        ['an offset past the length', () => patch(20, 'abc'), 409],
        ['the wrong content type', () => patch(0, 'abc', {'Content-Type': 'application/octet-stream'}), 415],
        ['a body past the length', () => patch(0, 'x'.repeat(11)), 413],
        ['a checksum that does not match', () => patch(0, 'abc', {'Upload-Checksum': sum('abd')}), 460],
        ['an unknown checksum algorithm', () => patch(0, 'abc', {'Upload-Checksum': 'md5 kAFQmDzST7DWlj99KOF/cg=='}), 400],
        ['a checksum that matches', () => patch(0, 'abc', {'Upload-Checksum': sum('abc')}), 204],
        ['another user\'s upload', () => fetch(at, {method: 'HEAD', headers: {...tusHeaders, Cookie: carol}}), 404],
        ['not signed in', () => fetch(at, {method: 'HEAD', headers: {'Tus-Resumable': '1.0.0'}}), 403],
        ['an unknown upload', () => fetch(`${main.url}/api/tus/${'0'.repeat(32)}`, {method: 'HEAD', headers: tusHeaders}), 404],
        ['no Upload-Length', () => fetch(`${main.url}/api/tus/`, {method: 'POST', headers: {...tusHeaders, 'Upload-Metadata': meta}}), 400],
        ['no file name', () => fetch(`${main.url}/api/tus/`, {method: 'POST', headers: {...tusHeaders, 'Upload-Length': '5'}}), 400],
        ['more than Tus-Max-Size', () => create(300 * MiB + 1), 413],
    ];
    for (const [what, send, status] of cases) {
        const res = await send();
        assert.equal(res.status, status, what);
        if (status === 412) assert.equal(res.headers.get('tus-version'), '1.0.0');
    }
    const head = await fetch(at, {method: 'HEAD', headers: tusHeaders});
    assert.equal(head.headers.get('upload-offset'), '3', 'only the checked body counted');
    assert.ok(head.headers.get('upload-expires'));
    const options = await fetch(`${main.url}/api/tus/`, {method: 'OPTIONS'});
    assert.equal(options.headers.get('tus-max-size'), String(300 * MiB));
    assert.match(options.headers.get('tus-extension'), /creation.*termination.*expiration/);

    // The per-user cap: carol may have three unfinished uploads, not four.
    for (let i = 0; i < 3; i++) assert.equal((await create(10, {...tusHeaders, Cookie: carol})).status, 201);
    assert.equal((await create(10, {...tusHeaders, Cookie: carol})).status, 429);
});

test('termination removes an unfinished upload', async () => {
    const job = tusUpload(main.url, admin, crypto.randomBytes(4 * MiB), `term-${token}.bin`, {
        chunkSize: MiB,
        onChunkComplete: () => job.upload.abort(),
    });
    await Promise.race([job.done, sleep(3000)]);
    const url = job.upload.url;
    assert.ok(url, 'the upload was created');
    const id = url.split('/').pop();
    assert.ok(dataFiles(main).includes(`.tus-${id}`));
    await tus.Upload.terminate(url, {headers: {Cookie: admin}});
    assert.ok(!stagingFiles(main).some((n) => n.includes(id)), 'bytes and state removed');
    const head = await fetch(url, {method: 'HEAD', headers: {'Tus-Resumable': '1.0.0', Cookie: admin}});
    assert.equal(head.status, 404);
});

test('an abandoned upload expires and its staging file is removed', async () => {
    const svc = await startService('expiry', {tusConfig: {ExpireSeconds: '2'}});
    const cookie = await signIn(svc, 'admin', ADMIN_PASSWORD);
    const created = await fetch(`${svc.url}/api/tus/`, {method: 'POST', headers: {'Tus-Resumable': '1.0.0', Cookie: cookie,
        'Upload-Length': '100', 'Upload-Metadata': `filename ${Buffer.from('abandoned').toString('base64')}`}});
    const at = `${svc.url}${created.headers.get('location')}`;
    const res = await fetch(at, {method: 'PATCH', body: 'x'.repeat(40), headers: {'Tus-Resumable': '1.0.0', Cookie: cookie,
        'Content-Type': 'application/offset+octet-stream', 'Upload-Offset': '0'}});
    assert.equal(res.status, 204);
    assert.equal(stagingFiles(svc).length, 2, 'bytes and state');
    const deadline = Date.now() + 10000;
    while (stagingFiles(svc).length > 0 && Date.now() < deadline) await sleep(200);
    assert.deepEqual(stagingFiles(svc), [], 'removed by the sweep');
    const head = await fetch(at, {method: 'HEAD', headers: {'Tus-Resumable': '1.0.0', Cookie: cookie}});
    assert.equal(head.status, 404);
    await stopService(svc);
});

test('a restart of the service in the middle of a request resumes from the recorded offset', async () => {
    let svc = await startService('restart');
    const cookie = await signIn(svc, 'admin', ADMIN_PASSWORD);
    const data = crypto.randomBytes(160 * MiB);
    const proxy = await makeProxy(svc.port).listen();
    // The body stops arriving past 100 MiB; the service has saved its
    // offset at 64 MiB by then and holds more bytes than that on disk.
    proxy.holdAt = 100 * MiB;
    const name = `restart-${token}.bin`;
    const job = tusUpload(proxy.url, cookie, data, name, {retryDelays: null});
    job.done.catch(() => {});
    const id = await (async () => {
        for (let i = 0; i < 600; i++) {
            const files = dataFiles(svc);
            if (files.length === 1 && fs.statSync(path.join(svc.dir, STORAGE_DIR, files[0])).size >= 90 * MiB) {
                return files[0].slice(5);
            }
            await sleep(100);
        }
        throw new Error('the body never arrived');
    })();
    await stopService(svc, 'SIGKILL');
    await job.upload.abort();
    proxy.close();
    const staged = path.join(svc.dir, STORAGE_DIR, `.tus-${id}`);
    assert.ok(fs.statSync(staged).size > 64 * MiB, 'more bytes on disk than recorded');

    svc = await startService('restart', {dir: svc.dir});
    const url = `${svc.url}/api/tus/${id}`;
    const head = await fetch(url, {method: 'HEAD', headers: {'Tus-Resumable': '1.0.0', Cookie: cookie}});
    assert.equal(head.status, 200);
    const recorded = Number(head.headers.get('upload-offset'));
    assert.ok(recorded >= 64 * MiB && recorded < 90 * MiB, `the offset recorded at the first checkpoint: ${recorded}`);
    let resumedFrom;
    const {payload} = await tusUpload(svc.url, cookie, data, name, {uploadUrl: url,
        onProgress: (sent) => { resumedFrom ??= sent; }}).done;
    assert.ok(resumedFrom >= 64 * MiB, `resumed from ${resumedFrom}`);
    assert.equal(resultOf(payload.lastResponse).message, '上传成功');
    const rows = entries(name);
    assert.equal(rows.length, 1);
    const got = await download(svc, cookie, rows[0][1]);
    assert.equal(sha256(got.body), sha256(data));
    assert.equal(got.digest, `sha-256=:${sha256(data)}:`);
    await stopService(svc);
});

test('against a database with only the contract\'s procedures: uploads work, downloads carry no digest', async () => {
    // Everything of db/ but the optional digests: p_web_page needs the search
    // index of 03, the digest procedures of 04 are what is left out.
    const database = makeDatabase(`vtus_contract_${token}`, ['01_schema.sql', '02_procedures.sql', '03_search_index.sql']);
    sql(`CALL p_sys_bootstrap_admin('admin', ${quote(ADMIN_PASSWORD)})`, database);
    const svc = await startService('contract', {database});
    const cookie = await signIn(svc, 'admin', ADMIN_PASSWORD);
    const plain = Buffer.from(`plain bytes ${token}`);
    const form = new FormData();
    form.append('title', 't');
    form.append('file', new Blob([plain]), `plain-${token}.txt`);
    const up = await (await fetch(`${svc.url}/api/upload`, {method: 'POST', body: form, headers: {Cookie: cookie}})).json();
    assert.equal(up.message, '上传成功');
    const data = crypto.randomBytes(2 * MiB);
    await tusUpload(svc.url, cookie, data, `tus-${token}.bin`).done;
    for (const [name, bytes] of [[`plain-${token}.txt`, plain], [`tus-${token}.bin`, data]]) {
        const [[, link]] = entries(name, database);
        for (const headers of [{}, {Range: 'bytes=0-0'}]) {
            const got = await download(svc, cookie, link, headers);
            assert.ok(got.status === 200 || got.status === 206);
            assert.equal(got.digest, null, `no Repr-Digest for ${name}`);
        }
        assert.equal(sha256((await download(svc, cookie, link)).body), sha256(bytes));
    }
    // The other contract answers go on too: both uploads are found.
    const found = await (await fetch(`${svc.url}/search`, {method: 'POST', headers: {Cookie: cookie},
        body: JSON.stringify({query: token})})).json();
    assert.equal(found.state, '成功');
    assert.equal(found.totalRows, 2);
    const lines = fs.readFileSync(path.join(svc.dir, 'stderr'), 'utf8').split('\n').filter((l) => l.includes('file digests off'));
    assert.equal(lines.length, 1, 'said once');
    await stopService(svc);
});

test('the scrub finds each planted fault and nothing on a clean tree', async () => {
    const database = makeDatabase(`vtus_scrub_${token}`, fs.readdirSync(path.join(ROOT, 'db')).filter((f) => f.endsWith('.sql')).sort());
    sql(`CALL p_sys_bootstrap_admin('admin', ${quote(ADMIN_PASSWORD)})`, database);
    let svc = await startService('scrub', {database});
    let cookie = await signIn(svc, 'admin', ADMIN_PASSWORD);
    const files = {};
    for (const n of ['flip', 'gone', 'keep', 'legacy']) {
        files[n] = {name: `${n}-${token}.bin`, data: crypto.randomBytes(MiB + 17)};
        const form = new FormData();
        form.append('file', new Blob([files[n].data]), files[n].name);
        assert.equal((await (await fetch(`${svc.url}/api/upload`, {method: 'POST', body: form, headers: {Cookie: cookie}})).json()).message, '上传成功');
        const [[id, link]] = entries(files[n].name, database);
        Object.assign(files[n], {id, link, path: path.join(svc.dir, `${STORAGE_DIR}/${link.split('/').slice(2).join('/')}`)});
    }
    const verify = () => {
        try {
            return {status: 0, out: execFileSync(BIN, ['verify', '--rate', '0'], {cwd: svc.dir, encoding: 'utf8'})};
        } catch (e) {
            return {status: e.status, out: e.stdout};
        }
    };
    let run = verify();
    assert.equal(run.status, 0, run.out);
    assert.match(run.out, /4 entries, .* 0 problems/);

    // A file stored before digests were kept: not a fault. A download never
    // learns its digest from the disk; verify records it only when asked to,
    // marked as recorded later.
    // A service that never saw it is one that started after its row went.
    sql(`DELETE FROM file_digests WHERE file_id = ${files.legacy.id}`, database);
    await stopService(svc);
    svc = await startService('scrub', {database, dir: svc.dir});
    cookie = await signIn(svc, 'admin', ADMIN_PASSWORD);
    run = verify();
    assert.equal(run.status, 0, run.out);
    assert.match(run.out, /unrecorded .* no digest recorded/);
    const got = await download(svc, cookie, files.legacy.link);
    assert.equal(got.digest, null, 'no digest recorded, none sent');
    assert.equal(sql(`SELECT COUNT(*) FROM file_digests WHERE file_id = ${files.legacy.id}`, database), '0');
    const recorded = execFileSync(BIN, ['verify', '--rate', '0', '--record-missing'], {cwd: svc.dir, encoding: 'utf8'});
    assert.match(recorded, /unrecorded .* recorded sha256/);
    assert.equal(sql(`SELECT source FROM file_digests WHERE file_id = ${files.legacy.id}`, database), 'scrub');
    assert.equal((await download(svc, cookie, files.legacy.link)).digest, `sha-256=:${sha256(files.legacy.data)}:`);

    const flipped = fs.readFileSync(files.flip.path);
    flipped[12345] ^= 0x01;
    fs.writeFileSync(files.flip.path, flipped);
    fs.rmSync(files.gone.path);
    const stray = path.join(path.dirname(files.keep.path), 'stray-file');
    fs.writeFileSync(stray, 'nobody knows me');
    sql(`INSERT INTO files (name, path, link, uploader) VALUES ('ghost', './${STORAGE_DIR}/ghost/ghost', '/ghost-${token}', 'admin')`, database);
    run = verify();
    assert.equal(run.status, 1, run.out);
    assert.match(run.out, new RegExp(`mismatch .*${path.basename(files.flip.path)}`));
    assert.match(run.out, new RegExp(`missing .*${path.basename(files.gone.path)}`));
    assert.match(run.out, /missing .*ghost\/ghost/);
    assert.match(run.out, /stray .*stray-file/);
    assert.match(run.out, /4 problems/);
    assert.doesNotMatch(run.out, new RegExp(`${path.basename(files.keep.path)}`));
    assert.equal(fs.readFileSync(files.flip.path).equals(flipped), true, 'no stored file changed');
    assert.equal(sql(`SELECT found_sha256 FROM file_digests WHERE file_id = ${files.flip.id}`, database),
        crypto.createHash('sha256').update(flipped).digest('hex'), 'the mismatch is recorded as damage');
    await stopService(svc);
});
