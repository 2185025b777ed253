// Downloads as the activity log sees them, in headless Chromium: opening a
// file's details shows its recorded SHA-256 without fetching any byte of the
// file, one click on "下载文件" downloads it once, and the administrator's
// activity log then holds exactly one download record for it, also after
// the details are opened again. Bytes that rot on disk are then told on the
// details page and listed on the users page, and the administrator accepts
// them on the details page. Steps depend on
// each other: after the first failure the rest are skipped.

import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {before} from 'node:test';

import {browserSuite, sleep, until} from './harness.mjs';

const DOWNLOAD_PREFIX = '9c1f7a3e0b6d4825e7f0c3a9b1d56e42';
const tag = crypto.randomBytes(4).toString('hex');
const file = {name: `下载计数-${tag}.bin`, mimeType: 'application/octet-stream', buffer: crypto.randomBytes(64 * 1024 + 3)};
const sha256 = crypto.createHash('sha256').update(file.buffer).digest('hex');

const h = browserSuite('downloads');
const step = h.step;
let page;
// Every request the pages make for bytes of a stored file (a download
// the browser saves is not seen here; the activity log counts those).
const fileRequests = [];
let id = '';
let rotten = '';

before(async () => {
    const browser = await h.launchBrowser();
    const context = await browser.newContext({locale: 'zh-CN', acceptDownloads: true});
    page = await context.newPage();
    h.watch(page);
    context.on('request', (req) => {
        if (new URL(req.url()).pathname.startsWith(`/${DOWNLOAD_PREFIX}/`)) fileRequests.push(req.url());
    });
});

// The download records of the file, once the service has written what it
// queued: waits for the first, then one writing period more, so that a
// second would show too.
async function downloadRecords() {
    const list = async () => (await page.request.post(`${h.url}/api/activity/list`, {
        form: {action: 'download', file: id, pagesize: '50'},
    })).json();
    const end = Date.now() + 5000;
    let answer = await list();
    while (answer.state === '成功' && answer.totalRows === 0 && Date.now() < end) {
        await sleep(100);
        answer = await list();
    }
    await sleep(700);
    answer = await list();
    assert.ok(answer.state === '成功', `activity list: ${JSON.stringify(answer)}`);
    return answer.rows;
}

step('the administrator signs in, uploads a file and finds it', async () => {
    await h.signInAsAdmin(page);
    await page.locator('#mainnav a', {hasText: '活动日志'}).waitFor();
    const up = await page.request.post(`${h.url}/api/upload`, {multipart: {title: `downloads ${tag}`, file}});
    assert.ok((await up.json()).state === '成功', 'the upload failed');
    await page.goto(`${h.url}/#/files?q=${encodeURIComponent(tag)}`);
    await page.locator('.files-table tbody tr', {hasText: file.name}).locator('.c-title a').click();
    await page.waitForFunction(() => /^#\/file\/\d+$/.test(location.hash));
    id = (await page.evaluate(() => location.hash)).split('/').pop();
});

step('the details page shows the recorded SHA-256 without fetching the file', async () => {
    const value = page.locator('.prop[data-key=sha256] .digest-value');
    await value.waitFor();
    assert.ok(await value.innerText() === sha256, `digest ${await value.innerText()}, not ${sha256}`);
    assert.ok(fileRequests.length === 0, `the file was fetched: ${fileRequests.join(', ')}`);
});

step('one click on "下载文件" downloads the file once', async () => {
    const [download] = await Promise.all([page.waitForEvent('download'),
        page.getByRole('link', {name: '下载文件'}).click()]);
    assert.ok(download.suggestedFilename() === file.name, `file name ${download.suggestedFilename()}`);
    const bytes = fs.readFileSync(await download.path());
    assert.ok(bytes.equals(file.buffer), `content differs (${bytes.length} of ${file.buffer.length} bytes)`);
    assert.ok(fileRequests.length === 0, `the page fetched the file: ${fileRequests.join(', ')}`);
});

step('the activity log holds exactly one download record for the file', async () => {
    const rows = await downloadRecords();
    assert.ok(rows.length === 1, `download records: ${JSON.stringify(rows)}`);
    assert.ok(String(rows[0].fileId) === id && rows[0].fileName === file.name && rows[0].account === 'admin',
        `record: ${JSON.stringify(rows[0])}`);
});

step('opening the details again adds no record', async () => {
    await page.reload();
    await page.locator('.prop[data-key=sha256] .digest-value').waitFor();
    const rows = await downloadRecords();
    assert.ok(rows.length === 1, `download records: ${JSON.stringify(rows)}`);
    assert.ok(fileRequests.length === 0, `the page fetched the file: ${fileRequests.join(', ')}`);
});

step('a stored file that rotted on disk is told on the details page', async () => {
    const info = await (await page.request.post(`${h.url}/api/get-file-info`, {form: {id}})).json();
    const stored = path.join(h.work, 'svc', info.path);
    const bytes = fs.readFileSync(stored);
    bytes[100] ^= 0x01;
    fs.writeFileSync(stored, bytes);
    // The operator's check finds it and records it, as the scrub would.
    const run = spawnSync(process.env.VARNELO_BIN, ['verify', '--rate', '0'], {cwd: path.join(h.work, 'svc'), encoding: 'utf8'});
    assert.ok(run.status === 1 && /mismatch/.test(run.stdout), `verify: ${run.status} ${run.stdout}`);
    await page.reload();
    const notice = page.locator('.prop[data-key=sha256] .notice.damage');
    await notice.waitFor();
    assert.match(await notice.innerText(), /存储的文件已损坏/);
    const shown = await page.locator('.prop[data-key=sha256] .digest-value').first().innerText();
    assert.ok(shown === sha256, `the recorded digest stays shown: ${shown}`);
    rotten = crypto.createHash('sha256').update(bytes).digest('hex');
});

step('the administrator finds it listed on the users page and goes to its details', async () => {
    await page.goto(`${h.url}/#/users`);
    const link = page.locator('.damaged-files a', {hasText: file.name});
    await link.waitFor();
    await link.click();
    await page.locator('.prop[data-key=sha256] .notice.damage').waitFor();
});

step('the administrator accepts the bytes as they are', async () => {
    await page.getByRole('button', {name: '接受当前内容'}).click();
    await page.getByRole('dialog').getByRole('button', {name: '接受'}).click();
    await page.locator('.prop[data-key=sha256] .notice.damage').waitFor({state: 'detached'});
    await until(async () => (await page.locator('.prop[data-key=sha256] .digest-value').first().innerText()) === rotten,
        'the accepted digest shown');
    assert.match(await page.locator('.prop[data-key=sha256]').innerText(), /管理员已接受/);
});

step('no script errors', async () => {
    assert.ok(h.pageErrors.length === 0, `errors: ${h.pageErrors.join(' | ')}`);
});
