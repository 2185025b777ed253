// What every browser test needs around its steps: a catalogue database of its
// own (the shipped db/ loaded, an administrator whose password only this test
// knows), the real service binary in a working directory of its own, headless
// Chromium, and the few helpers all of them use. tests/browser/run starts the
// MariaDB server and names it; each test file gets its own database in it, so
// the users and entries a test sees are the ones it made.

import {execFileSync, spawn} from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {chromium} from 'playwright-core';

const ROOT = process.env.VARNELO_ROOT;
const BIN = process.env.VARNELO_BIN;
const DB_DIR = process.env.VARNELO_DB_DIR;
export const STORAGE_DIR = process.env.VARNELO_STORAGE_DIR;
if (!ROOT || !BIN || !DB_DIR || !STORAGE_DIR) {
    console.error('VARNELO_ROOT, VARNELO_BIN, VARNELO_DB_DIR and VARNELO_STORAGE_DIR must be set (tests/browser/run sets them)');
    process.exit(2);
}
const KEEP = process.env.VARNELO_KEEP === '1';

export const DESKTOP = {width: 1280, height: 860};
const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'];

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const randomHex = (bytes) => crypto.randomBytes(bytes).toString('hex');

// Polls until `probe()` returns a truthy value; the last value goes into the
// error when it never does.
export async function until(probe, what, timeout = 15000) {
    const end = Date.now() + timeout;
    let last;
    for (;;) {
        last = await probe();
        if (last) return last;
        if (Date.now() > end) throw new Error(`gave up waiting for ${what} (last: ${JSON.stringify(last)})`);
        await sleep(100);
    }
}

// Fills the sign-in form and sends it; what the caller waits for next differs.
async function submitSignIn(page, base, account, password) {
    await page.goto(`${base}/#/login`);
    await page.fill('#login-account', account);
    await page.fill('#login-password', password);
    await page.press('#login-password', 'Enter');
}

// --- the database -----------------------------------------------------------

function mariadb(database, input) {
    return execFileSync('mariadb', ['--no-defaults', `--socket=${DB_DIR}/mariadbd.sock`, '-uroot',
        '--default-character-set=utf8mb4', '-N', '-B', database], {input, encoding: 'utf8'}).trim();
}
const quote = (text) => `'${String(text).replace(/\\/g, '\\\\').replace(/'/g, "\\'")}'`;

function createCatalogue(name, adminPassword) {
    mariadb('', `CREATE DATABASE ${name} CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
                 GRANT ALL ON ${name}.* TO 'varnelo'@'127.0.0.1';`);
    const dir = path.join(ROOT, 'db');
    for (const file of fs.readdirSync(dir).filter((f) => f.endsWith('.sql')).sort()) {
        mariadb(name, fs.readFileSync(path.join(dir, file)));
    }
    const code = mariadb(name, `CALL p_sys_bootstrap_admin('admin', ${quote(adminPassword)})`);
    if (code !== '0') throw new Error(`creating the administrator in ${name} answered ${code}`);
}

// --- the service ------------------------------------------------------------

function freePort() {
    return new Promise((resolve) => {
        const s = net.createServer().listen(0, '127.0.0.1', () => {
            const {port} = s.address();
            s.close(() => resolve(port));
        });
    });
}

async function startService(dir, database) {
    for (const sub of ['conf', 'logs', STORAGE_DIR]) fs.mkdirSync(path.join(dir, sub), {recursive: true});
    fs.cpSync(path.join(ROOT, 'html'), path.join(dir, 'html'), {recursive: true});
    const port = await freePort();
    fs.writeFileSync(path.join(dir, 'conf/config.json'), JSON.stringify({
        Host: '127.0.0.1', Port: String(port), SessionKey: randomHex(16),
        Db: {Host: '127.0.0.1', Port: fs.readFileSync(path.join(DB_DIR, 'port'), 'utf8').trim(),
            User: 'varnelo', Password: fs.readFileSync(path.join(DB_DIR, 'password'), 'utf8').trim(), Db: database},
    }));
    const stderr = path.join(dir, 'stderr');
    const proc = spawn(BIN, [], {cwd: dir, stdio: ['ignore', fs.openSync(path.join(dir, 'stdout'), 'a'),
        fs.openSync(stderr, 'a')]});
    const svc = {proc, stderr, url: `http://127.0.0.1:${port}`, exited: false};
    proc.on('exit', () => (svc.exited = true));
    for (let i = 0; i < 200; i++) {
        if (svc.exited) throw new Error(`the service exited during start-up:\n${fs.readFileSync(stderr, 'utf8')}`);
        try {
            await fetch(`${svc.url}/`);
            return svc;
        } catch {
            await sleep(100);
        }
    }
    throw new Error(`the service does not answer on ${svc.url}`);
}

async function stopService(svc) {
    if (svc.exited) return;
    const gone = new Promise((resolve) => svc.proc.once('exit', resolve));
    svc.proc.kill('SIGTERM');
    await gone;
}

// --- one test file ----------------------------------------------------------

// Sets up the database, the service and the clean-up for the test file that
// calls it, and gives it `step`: the file's steps build on each other, so
// after the first failure the rest are skipped, not run against a page in an
// unknown state. The returned object's `url` and `adminPassword` are filled in
// before the first step.
export function browserSuite(label) {
    const suite = {url: '', adminPassword: `Adm-${randomHex(6)}`, pageErrors: [], work: ''};
    const closers = [];
    let database = '';
    let service = null;
    let failedStep = '';

    before(async () => {
        suite.work = fs.mkdtempSync(path.join(os.tmpdir(), 'vbr-'));
        database = `vbr_${label}_${randomHex(4)}`;
        createCatalogue(database, suite.adminPassword);
        service = await startService(path.join(suite.work, 'svc'), database);
        suite.url = service.url;
    });

    after(async () => {
        for (const close of closers.reverse()) await close().catch(() => {});
        if (service) await stopService(service);
        if (failedStep && service) {
            const lines = fs.readFileSync(service.stderr, 'utf8').trimEnd().split('\n').slice(-20).join('\n');
            if (lines) console.error(`service standard error (last lines):\n${lines}`);
        }
        if (KEEP) {
            console.error(`kept ${suite.work} and the database ${database}`);
            return;
        }
        if (database) mariadb('', `DROP DATABASE IF EXISTS ${database}`);
        if (suite.work) fs.rmSync(suite.work, {recursive: true, force: true});
    });

    // `onFailure` runs after a failed step, before the error is reported.
    suite.step = (name, fn, {onFailure} = {}) => test(name, async (t) => {
        if (failedStep) {
            t.skip(`an earlier step failed: ${failedStep}`);
            return;
        }
        try {
            await fn(t);
        } catch (err) {
            failedStep = name;
            if (onFailure) await onFailure(name).catch(() => {});
            throw err;
        }
    });

    // Chromium without a profile on disk, for tests that open several contexts.
    suite.launchBrowser = async () => {
        const browser = await chromium.launch({executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS});
        closers.push(() => browser.close());
        return browser;
    };

    // Chromium with a profile of its own (removed afterwards) and its first page.
    suite.openProfile = async (options) => {
        const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'varnelo-chromium-'));
        closers.push(async () => fs.rmSync(profile, {recursive: true, force: true}));
        const context = await chromium.launchPersistentContext(profile, {
            executablePath: '/usr/bin/chromium',
            headless: true,
            locale: 'zh-CN',
            args: [...CHROMIUM_ARGS, '--disable-quic'],
            ...options,
        });
        closers.push(() => context.close());
        const page = context.pages()[0] || (await context.newPage());
        return {context, page};
    };

    // Collects the page's script errors, and its console errors when
    // `console` is true or a filter that keeps the ones that count, into
    // `pageErrors`; sets the page's time limit for every action.
    suite.watch = (page, {console: consoleErrors = false} = {}) => {
        page.setDefaultTimeout(15000);
        page.on('pageerror', (err) => suite.pageErrors.push(String(err)));
        if (!consoleErrors) return;
        page.on('console', (msg) => {
            if (msg.type() === 'error' && (consoleErrors === true || consoleErrors(msg))) {
                suite.pageErrors.push(msg.text());
            }
        });
    };

    suite.signInAsAdmin = (page) => submitSignIn(page, suite.url, 'admin', suite.adminPassword);
    return suite;
}
