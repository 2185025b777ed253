// The catalogue's filter bar in headless Chromium against the real service:
// the types and products of the catalogue are suggested, a type narrows the
// words' hits (and stays in the page address), dates narrow them further,
// and clearing the filters gives the plain search back.

import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {chromium} from 'playwright-core';

const BASE = process.env.VARNELO_URL;
const ADMIN_PASSWORD = process.env.VARNELO_ADMIN_PASSWORD;
if (!BASE || !ADMIN_PASSWORD) {
    console.error('VARNELO_URL and VARNELO_ADMIN_PASSWORD must be set (tests/browser/run sets them)');
    process.exit(2);
}

const token = `flt${crypto.randomBytes(4).toString('hex')}`;
const typeA = `${token}类型甲`;
const typeB = `${token}-type-b`;

let passed = 0;
let failed = 0;
let skipped = 0;
let blocked = false;
const pageErrors = [];

async function step(name, fn) {
    if (blocked) {
        skipped++;
        console.log(`SKIP ${name}`);
        return;
    }
    try {
        await fn();
        passed++;
        console.log(`ok   ${name}`);
    } catch (err) {
        failed++;
        blocked = true;
        console.log(`FAIL ${name}\n     ${String(err && err.stack ? err.stack : err).split('\n').slice(0, 6).join('\n     ')}`);
    }
}

function assert(condition, message) {
    if (!condition) throw new Error(message);
}

async function until(probe, what, timeout = 30000) {
    const end = Date.now() + timeout;
    let last;
    for (;;) {
        last = await probe();
        if (last) return last;
        if (Date.now() > end) throw new Error(`gave up waiting for ${what} (last: ${JSON.stringify(last)})`);
        await new Promise((r) => setTimeout(r, 100));
    }
}

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'varnelo-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: {width: 1280, height: 860},
    locale: 'zh-CN',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const page = context.pages()[0] || (await context.newPage());
page.setDefaultTimeout(15000);
page.on('pageerror', (err) => pageErrors.push(String(err)));
page.on('console', (msg) => {
    if (msg.type() === 'error') pageErrors.push(msg.text());
});

const summary = () => page.locator('.summary').innerText();
const rowCount = () => page.locator('.results tbody tr').count();

try {
    await step('the administrator signs in', async () => {
        await page.goto(`${BASE}/#/login`);
        await page.fill('#login-account', 'admin');
        await page.fill('#login-password', ADMIN_PASSWORD);
        await page.press('#login-password', 'Enter');
        await until(async () => (await page.evaluate(() => location.hash)).startsWith('#/files'), 'the catalogue');
    });

    await step('three entries of two types arrive', async () => {
        const codes = await page.evaluate(async ({token, typeA, typeB}) => {
            const out = [];
            for (const [i, type] of [[1, typeA], [2, typeA], [3, typeB]]) {
                const form = new FormData();
                form.append('type', type);
                form.append('product', `${token}-prod`);
                form.append('file', new Blob([`content ${i}`]), `${token}-${i}.txt`);
                const res = await fetch('/api/upload', {method: 'POST', body: form});
                out.push((await res.json()).state);
            }
            return out;
        }, {token, typeA, typeB});
        assert(codes.every((c) => c === '成功'), `uploads: ${codes}`);
    });

    await step('the filter bar suggests the catalogue\'s types and products', async () => {
        await page.goto(`${BASE}/#/files`);
        await page.reload();
        await until(async () => (await page.locator('#filter-types option').count()) > 0, 'suggested types');
        assert(await page.locator('.filter-bar').isVisible(), 'the filter bar is shown');
        const types = await page.locator('#filter-types option').evaluateAll((o) => o.map((x) => x.value));
        const products = await page.locator('#filter-products option').evaluateAll((o) => o.map((x) => x.value));
        // A shared catalogue may hold 50 busier values; ours are new, so only when there is room.
        if (types.length < 50) assert(types.includes(typeA) && types.includes(typeB), `types: ${types.slice(0, 5)}`);
        if (products.length < 50) assert(products.includes(`${token}-prod`), `products: ${products.slice(0, 5)}`);
    });

    await step('a type narrows the words, and stays in the address', async () => {
        await page.fill('input[type=search]', token);
        await page.press('input[type=search]', 'Enter');
        await until(async () => (await summary()).includes('共 3 个文件'), 'three hits for the words');
        await page.fill('input[name=type]', typeA);
        await page.press('input[name=type]', 'Enter');
        await until(async () => (await summary()).includes('共 2 个文件（已筛选）'), 'two hits of the type');
        assert((await rowCount()) === 2, 'two rows');
        const hash = decodeURIComponent(await page.evaluate(() => location.hash));
        assert(hash.includes(`ft=${typeA}`), `address: ${hash}`);
        await page.reload();
        await until(async () => (await summary()).includes('共 2 个文件（已筛选）'), 'the same after a reload');
        assert((await page.inputValue('input[name=type]')) === typeA, 'the type field keeps its value');
    });

    await step('dates narrow further: nothing was uploaded before 2000', async () => {
        await page.fill('input[name=to]', '2000-01-01');
        await page.press('input[name=type]', 'Enter');
        await until(async () => (await summary()).includes('共 0 个文件（已筛选）'), 'no hits before 2000');
        await page.fill('input[name=to]', '');
        await page.fill('input[name=from]', '2000-01-01');
        await page.press('input[name=type]', 'Enter');
        await until(async () => (await summary()).includes('共 2 个文件（已筛选）'), 'both since 2000');
    });

    await step('clearing the filters gives the plain search back', async () => {
        await page.click('.filter-bar button');
        await until(async () => /共 3 个文件，/.test(await summary()), 'three hits again');
        assert((await page.inputValue('input[name=type]')) === '', 'the type field is empty');
    });

    await step('no errors in the page', async () => {
        assert(pageErrors.length === 0, `page errors: ${pageErrors.join(' | ')}`);
    });
} finally {
    await context.close();
    fs.rmSync(profile, {recursive: true, force: true});
}

console.log(`${passed} passed, ${failed} failed${skipped ? `, ${skipped} skipped` : ''}`);
process.exit(failed ? 1 : 0);
