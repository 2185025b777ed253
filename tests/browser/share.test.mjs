// Share links in headless Chromium: a signed-in user shares a file from the
// catalogue with a password and a limit, copies the link, and someone with a
// fresh browser (no session) opens it, is refused a wrong password, gives the
// right one and downloads the same bytes; the owner then revokes the link on
// "我的分享" and it stops working; the administrator finds all of it on
// "活动日志". Steps depend on each other: after the first failure the rest
// are skipped.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import {before} from 'node:test';

import {browserSuite} from './harness.mjs';

const tag = crypto.randomBytes(4).toString('hex');
const file = {name: `分享-${tag}.bin`, mimeType: 'application/octet-stream', buffer: crypto.randomBytes(200 * 1024 + 7)};
const password = `pw ${tag}`;

const h = browserSuite('share');
const step = h.step;
let browser;
let page;

before(async () => {
    browser = await h.launchBrowser();
    const owner = await browser.newContext({locale: 'zh-CN', acceptDownloads: true, permissions: ['clipboard-read', 'clipboard-write']});
    page = await owner.newPage();
    h.watch(page);
});

let link = '';

step('the owner signs in and finds a file of theirs with a "分享" action', async () => {
    await h.signInAsAdmin(page);
    await page.locator('#mainnav a', {hasText: '我的分享'}).waitFor();
    const up = await page.request.post(`${h.url}/api/upload`, {multipart: {title: `share ${tag}`, file}});
    assert.ok((await up.json()).state === '成功', 'the upload failed');
    await page.goto(`${h.url}/#/files?q=${encodeURIComponent(tag)}`);
    await page.locator('.files-table tbody tr', {hasText: file.name}).getByRole('button', {name: `分享 ${file.name}`, exact: true}).click();
    await page.locator('dialog.share-dialog').waitFor();
});

step('the dialog makes a link with a password and a limit, shown with a copy button', async () => {
    const dialog = page.locator('dialog.share-dialog');
    await dialog.locator('select[name=expires]').selectOption(String(86400));
    await dialog.locator('input[name=limit]').fill('3');
    await dialog.locator('input[name=password]').fill(password);
    await dialog.getByRole('button', {name: '创建链接'}).click();
    const box = dialog.locator('input.share-url');
    await box.waitFor();
    link = await box.inputValue();
    assert.ok(new RegExp(`^${h.url}/api/shared/[A-Za-z0-9_-]{43}$`).test(link), `link ${link}`);
    await dialog.getByRole('button', {name: '复制'}).click();
    await page.locator('.toast', {hasText: '已复制链接'}).waitFor();
    assert.ok(await page.evaluate(() => navigator.clipboard.readText()) === link, 'the clipboard does not hold the link');
    await dialog.getByRole('button', {name: '关闭'}).first().click();
});

step('someone without a session gets the password page, a wrong password is refused', async () => {
    const stranger = await browser.newContext({locale: 'zh-CN', acceptDownloads: true});
    const other = await stranger.newPage();
    h.watch(other);
    await other.goto(link);
    await other.locator('#share-password').fill('not it');
    await other.locator('#share-submit').click();
    await other.locator('#share-message', {hasText: '密码错误'}).waitFor();
    assert.ok(!other.url().includes('not it'), 'the password went into the address');

    await other.locator('#share-password').fill(password);
    const [download] = await Promise.all([other.waitForEvent('download'), other.locator('#share-submit').click()]);
    assert.ok(download.suggestedFilename() === file.name, `file name ${download.suggestedFilename()}`);
    const bytes = fs.readFileSync(await download.path());
    assert.ok(bytes.equals(file.buffer), `content differs (${bytes.length} of ${file.buffer.length} bytes)`);
    assert.ok(!other.url().includes(password.split(' ')[1]), 'the password went into the address');
    await stranger.close();
});

step('"我的分享" lists the link with its download and revokes it', async () => {
    await page.locator('#mainnav a', {hasText: '我的分享'}).click();
    const row = page.locator('.shares-table tbody tr', {hasText: file.name}).first();
    await row.waitFor();
    assert.ok((await row.innerText()).includes('1 / 3'), `row: ${await row.innerText()}`);
    await row.getByRole('button', {name: '撤销'}).click();
    await page.locator('dialog').getByRole('button', {name: '撤销'}).click();
    await page.locator('.shares-table tbody tr', {hasText: '已撤销'}).first().waitFor();
    const fresh = await browser.newContext();
    const answer = await fresh.request.get(link);
    assert.ok(answer.status() === 410, `a revoked link answered ${answer.status()}`);
    await fresh.close();
});

step('"活动日志" shows the link\'s records, filters by action and exports what the filters find', async () => {
    await page.locator('#mainnav a', {hasText: '活动日志'}).click();
    await page.locator('.activity-table').waitFor();
    await page.selectOption('select[name="action"]', 'share-revoke');
    await page.getByRole('button', {name: '查询'}).click();
    const row = page.locator('.activity-table tbody tr', {hasText: file.name}).first();
    await row.waitFor();
    const text = await row.innerText();
    assert.ok(text.includes('撤销分享') && text.includes('admin'), `row: ${text}`);
    const exported = async () => {
        const href = await page.locator('a', {hasText: '导出 CSV'}).getAttribute('href');
        const csv = await page.request.get(new URL(href, h.url).toString());
        assert.ok(csv.status() === 200, `export answered ${csv.status()}`);
        const body = await csv.text();
        assert.ok(body.startsWith('\uFEFFid,time,account,client,action,'), `export: ${body.slice(0, 80)}`);
        return {href, body};
    };
    // The link carries the filter on screen: only the revocation.
    const narrowed = await exported();
    assert.ok(new URL(narrowed.href, h.url).searchParams.get('action') === 'share-revoke', `link: ${narrowed.href}`);
    assert.ok(narrowed.body.includes(',share-revoke,'), 'no share-revoke in the narrowed export');
    for (const action of ['share-create', 'share-download', 'share-password-refused']) {
        assert.ok(!narrowed.body.includes(`,${action},`), `${action} in an export of revocations`);
    }
    await page.selectOption('select[name="action"]', '');
    const {href, body} = await exported();
    assert.ok(!new URL(href, h.url).searchParams.has('action'), `link: ${href}`);
    for (const action of ['share-create', 'share-download', 'share-password-refused', 'share-revoke']) {
        assert.ok(body.includes(`,${action},`), `no ${action} in the export`);
    }
});

step('no script errors', async () => {
    assert.ok(h.pageErrors.length === 0, `errors: ${h.pageErrors.join(' | ')}`);
});
