// Downloads as the activity log sees them, in headless Chromium: opening a
// file's details shows its recorded SHA-256 without fetching any byte of the
// file, one click on "下载文件" downloads it once, and the administrator's
// activity log then holds exactly one download record for it, also after
// the details are opened again. Steps depend on each other: after the first
// failure the rest are skipped.

import crypto from 'node:crypto';
import fs from 'node:fs';

import {chromium} from 'playwright-core';

const BASE = process.env.VARNELO_URL;
const ADMIN_PASSWORD = process.env.VARNELO_ADMIN_PASSWORD;
if (!BASE || !ADMIN_PASSWORD) {
    console.error('VARNELO_URL and VARNELO_ADMIN_PASSWORD must be set (tests/browser/run sets them)');
    process.exit(2);
}

const DOWNLOAD_PREFIX = '9c1f7a3e0b6d4825e7f0c3a9b1d56e42';
const tag = crypto.randomBytes(4).toString('hex');
const file = {name: `下载计数-${tag}.bin`, mimeType: 'application/octet-stream', buffer: crypto.randomBytes(64 * 1024 + 3)};
const sha256 = crypto.createHash('sha256').update(file.buffer).digest('hex');
const results = {passed: 0, failed: 0, skipped: 0};
const pageErrors = [];
let blocked = false;

async function step(name, fn) {
    if (blocked) {
        results.skipped++;
        console.log(`SKIP ${name}`);
        return;
    }
    try {
        await fn();
        results.passed++;
        console.log(`ok   ${name}`);
    } catch (err) {
        results.failed++;
        blocked = true;
        console.log(`FAIL ${name}\n     ${String(err && err.stack ? err.stack : err).split('\n').slice(0, 6).join('\n     ')}`);
    }
}

function check(condition, message) {
    if (!condition) throw new Error(message);
}

const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
});

try {
    const context = await browser.newContext({locale: 'zh-CN', acceptDownloads: true});
    const page = await context.newPage();
    page.setDefaultTimeout(15000);
    page.on('pageerror', (err) => pageErrors.push(String(err)));
    // Every request the pages make for bytes of a stored file (a download
    // the browser saves is not seen here; the activity log counts those).
    const fileRequests = [];
    context.on('request', (req) => {
        if (new URL(req.url()).pathname.startsWith(`/${DOWNLOAD_PREFIX}/`)) fileRequests.push(req.url());
    });
    let id = '';

    // The download records of the file, once the service has written what it
    // queued: waits for the first, then one writing period more, so that a
    // second would show too.
    async function downloadRecords() {
        const list = async () => (await page.request.post(`${BASE}/api/activity/list`, {
            form: {action: 'download', file: id, pagesize: '50'},
        })).json();
        const end = Date.now() + 5000;
        let answer = await list();
        while (answer.state === '成功' && answer.totalRows === 0 && Date.now() < end) {
            await new Promise((r) => setTimeout(r, 100));
            answer = await list();
        }
        await new Promise((r) => setTimeout(r, 700));
        answer = await list();
        check(answer.state === '成功', `activity list: ${JSON.stringify(answer)}`);
        return answer.rows;
    }

    await step('the administrator signs in, uploads a file and finds it', async () => {
        await page.goto(`${BASE}/#/login`);
        await page.fill('#login-account', 'admin');
        await page.fill('#login-password', ADMIN_PASSWORD);
        await page.press('#login-password', 'Enter');
        await page.locator('#mainnav a', {hasText: '活动日志'}).waitFor();
        const up = await page.request.post(`${BASE}/api/upload`, {multipart: {title: `downloads ${tag}`, file}});
        check((await up.json()).state === '成功', 'the upload failed');
        await page.goto(`${BASE}/#/files?q=${encodeURIComponent(tag)}`);
        await page.locator('.files-table tbody tr', {hasText: file.name}).locator('.c-title a').click();
        await page.waitForFunction(() => /^#\/file\/\d+$/.test(location.hash));
        id = (await page.evaluate(() => location.hash)).split('/').pop();
    });

    await step('the details page shows the recorded SHA-256 without fetching the file', async () => {
        const value = page.locator('.prop[data-key=sha256] .digest-value');
        await value.waitFor();
        check(await value.innerText() === sha256, `digest ${await value.innerText()}, not ${sha256}`);
        check(fileRequests.length === 0, `the file was fetched: ${fileRequests.join(', ')}`);
    });

    await step('one click on "下载文件" downloads the file once', async () => {
        const [download] = await Promise.all([page.waitForEvent('download'),
            page.getByRole('link', {name: '下载文件'}).click()]);
        check(download.suggestedFilename() === file.name, `file name ${download.suggestedFilename()}`);
        const bytes = fs.readFileSync(await download.path());
        check(bytes.equals(file.buffer), `content differs (${bytes.length} of ${file.buffer.length} bytes)`);
        check(fileRequests.length === 0, `the page fetched the file: ${fileRequests.join(', ')}`);
    });

    await step('the activity log holds exactly one download record for the file', async () => {
        const rows = await downloadRecords();
        check(rows.length === 1, `download records: ${JSON.stringify(rows)}`);
        check(String(rows[0].fileId) === id && rows[0].fileName === file.name && rows[0].account === 'admin',
            `record: ${JSON.stringify(rows[0])}`);
    });

    await step('opening the details again adds no record', async () => {
        await page.reload();
        await page.locator('.prop[data-key=sha256] .digest-value').waitFor();
        const rows = await downloadRecords();
        check(rows.length === 1, `download records: ${JSON.stringify(rows)}`);
        check(fileRequests.length === 0, `the page fetched the file: ${fileRequests.join(', ')}`);
    });

    await step('no script errors', async () => {
        check(pageErrors.length === 0, `errors: ${pageErrors.join(' | ')}`);
    });
    await context.close();
} finally {
    await browser.close().catch(() => {});
}

console.log(`${results.passed} passed, ${results.failed} failed${results.skipped ? `, ${results.skipped} skipped` : ''}`);
process.exit(results.failed ? 1 : 0);
