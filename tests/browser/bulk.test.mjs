// Many files at once in headless Chromium against the real service: a nested
// folder picked for upload (Chinese names, an empty file, a hidden file, one
// file large enough for the resumable route) becomes one entry per file named
// by its path in the folder; the catalogue's checkboxes download them as one
// archive that unpacks to the same tree byte for byte, a search's hits as
// another, and remove them with one confirmation.

import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {after, before} from 'node:test';

import {browserSuite, DESKTOP, until} from './harness.mjs';

const token = `bulk${crypto.randomBytes(4).toString('hex')}`;
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'varnelo-bulk-'));
const root = path.join(work, 'picked');

// 30 files: 29 for the catalogue and a hidden one that stays behind.
const tree = {};
tree[`${token}/说明.txt`] = Buffer.from(`说明 ${token}\n`);
tree[`${token}/empty.txt`] = Buffer.alloc(0);
tree[`${token}/.DS_Store`] = Buffer.from('finder state');
tree[`${token}/大文件/安装包.bin`] = crypto.randomBytes(9 * 1024 * 1024 + 17);
for (let i = 1; i <= 13; i++) tree[`${token}/图片/照片-${String(i).padStart(2, '0')}.dat`] = crypto.randomBytes(1000 + i);
for (let i = 1; i <= 8; i++) tree[`${token}/docs/v1.${i}/notes ${i}.md`] = Buffer.from(`# notes ${i}\n`);
for (let i = 1; i <= 4; i++) tree[`${token}/文档/子目录/深层/文件${i}.txt`] = Buffer.from(`深层 ${i}\n`);
tree[`${token}/README`] = Buffer.from('no extension\n');
const kept = Object.keys(tree).filter((name) => !name.includes('/.'));
if (Object.keys(tree).length !== 30 || kept.length !== 29) throw new Error('the fixture is not 30 files');
for (const [name, bytes] of Object.entries(tree)) {
    fs.mkdirSync(path.dirname(path.join(root, name)), {recursive: true});
    fs.writeFileSync(path.join(root, name), bytes);
}
after(() => fs.rmSync(work, {recursive: true, force: true}));

const h = browserSuite('bulk');
const step = h.step;
const wait = (probe, what, timeout = 30000) => until(probe, what, timeout);
let page;

before(async () => {
    ({page} = await h.openProfile({viewport: DESKTOP, acceptDownloads: true}));
    h.watch(page, {console: true});
});

// Every file under `dir`, by its path relative to it.
function listTree(dir, base = dir, out = {}) {
    for (const entry of fs.readdirSync(dir, {withFileTypes: true})) {
        const full = path.join(dir, entry.name);
        if (entry.isDirectory()) listTree(full, base, out);
        else out[path.relative(base, full).split(path.sep).join('/')] = fs.readFileSync(full);
    }
    return out;
}

const searchHits = () => page.evaluate(async (q) => {
    const res = await fetch('/search', {method: 'POST', headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({query: q, pagesize: 100})});
    return (await res.json()).rows.map((r) => r.fname).sort();
}, token);

async function downloadArchiveVia(selector, into) {
    const [download] = await Promise.all([page.waitForEvent('download', {timeout: 30000}), page.click(selector)]);
    const file = await download.path();
    fs.mkdirSync(into, {recursive: true});
    execFileSync('unzip', ['-q', file, '-d', into]);
    return {name: download.suggestedFilename(), tree: listTree(into)};
}

function sameTree(got, what) {
    const want = Object.fromEntries(kept.map((n) => [n, tree[n]]));
    assert.ok(JSON.stringify(Object.keys(got).sort()) === JSON.stringify(Object.keys(want).sort()),
        `${what}: names ${JSON.stringify(Object.keys(got).sort().slice(0, 5))}…`);
    for (const [name, bytes] of Object.entries(want)) assert.ok(got[name].equals(bytes), `${what}: bytes of ${name}`);
}

step('the administrator signs in', async () => {
    await h.signInAsAdmin(page);
    await wait(async () => (await page.evaluate(() => location.hash)).startsWith('#/files'), 'the catalogue');
});

step('a picked folder queues its files by their paths and leaves the hidden one out with a note', async () => {
    await page.goto(`${h.url}/#/upload`);
    await page.locator('#pick-folder').waitFor();
    await page.setInputFiles('#up-folder', root);
    await wait(async () => (await page.locator('.queue-item').count()) === 29, '29 queued files');
    const names = await page.locator('.queue-item').evaluateAll((items) => items.map((i) => i.dataset.name).sort());
    assert.ok(JSON.stringify(names) === JSON.stringify([...kept].sort()), `queued: ${names.slice(0, 4)}`);
    const note = await page.locator('#queue-note').innerText();
    assert.ok(note.includes(`${token}/.DS_Store`), `note: ${note}`);
    assert.ok(await page.locator('#overall').isVisible(), 'the total progress is shown');
});

step('the folder uploads with progress per file and in total, the large file resumably', async () => {
    await page.click('#start-upload');
    await wait(async () => (await page.locator('.queue-item.done').count()) === 29, 'all 29 uploaded', 120000);
    const total = await page.locator('#overall .overall-text').innerText();
    assert.ok(total.includes('100%') && total.includes('29 / 29'), `total: ${total}`);
    const big = page.locator('.queue-item', {hasText: '安装包.bin'});
    assert.ok((await big.locator('.pct').innerText()) === '100%', 'the large file\'s own bar');
    const hits = await searchHits();
    assert.ok(JSON.stringify(hits) === JSON.stringify([...kept].sort()), `catalogue: ${hits.length} entries`);
});

step('the checked entries download as one archive of the same tree, byte for byte', async () => {
    await page.goto(`${h.url}/#/files?q=${encodeURIComponent(token)}&s=50`);
    await wait(async () => (await page.locator('.files-table tbody tr').count()) === 29, 'one page of 29');
    await page.check('.select-all');
    assert.ok((await page.locator('#sel-count').innerText()).includes('29'), 'all 29 selected');
    const got = await downloadArchiveVia('#archive-selected', path.join(work, 'selected'));
    assert.ok(/^varnelo-\d{8}-\d{6}\.zip$/.test(got.name), `archive name ${got.name}`);
    sameTree(got.tree, 'selected');
});

step('all hits of the search download as one archive too', async () => {
    const got = await downloadArchiveVia('#archive-all', path.join(work, 'all'));
    sameTree(got.tree, 'search');
});

step('the selection goes to the trash after one confirmation', async () => {
    await page.click('#remove-selected');
    const dialog = page.locator('dialog');
    assert.ok((await dialog.innerText()).includes('29 个文件'), 'the dialog names the count');
    assert.ok((await dialog.innerText()).includes('移到回收站'), 'the dialog says where they go');
    await dialog.getByRole('button', {name: '把 29 个文件移到回收站'}).click();
    await page.locator('.toast', {hasText: '已把 29 个文件移到回收站'}).waitFor();
    await wait(async () => (await searchHits()).length === 0, 'an empty catalogue for the token');
    assert.ok((await page.locator('#sel-count').innerText()).includes('未选择'), 'the selection is empty');
});

step('no script errors', async () => {
    assert.ok(h.pageErrors.length === 0, `errors: ${h.pageErrors.join(' | ')}`);
});
