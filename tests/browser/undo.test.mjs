// Nothing is lost by accident, in headless Chromium against the real service:
// a batch whose names are taken asks once per name before any byte is sent
// (replace keeping the old bytes as a version, another name, or skip), a name
// another user owns is refused at once, earlier versions download and come
// back, a removed file goes to the trash and comes back (under another name
// when its own is taken since), and a batch that does not fit the quota is
// refused with the figures.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {before} from 'node:test';
import {fileURLToPath} from 'node:url';

import {browserSuite, DESKTOP, until} from './harness.mjs';

const token = crypto.randomBytes(4).toString('hex');
const user = {account: `al${token}`, name: '王五', password: `Pw-${token}`};
const file = (name, text) => ({name, mimeType: 'text/plain', buffer: Buffer.from(text)});
const names = {
    a: `a-${token}.txt`,
    b: `b-${token}.txt`,
    c: `c-${token}.txt`,
    owned: `owned-${token}.txt`,
};
// What each name holds in each round, recorded once here and compared against.
const v1 = Object.fromEntries(Object.keys(names).map((k) => [k, `${k} first ${token}\n`]));
const v2 = Object.fromEntries(Object.keys(names).map((k) => [k, `${k} second ${token} longer\n`]));
const numbered = (name, n) => name.replace(/\.txt$/, ` (${n}).txt`);

const h = browserSuite('undo');
let admin;
let page;

before(async () => {
    const ignored = (msg) => !/status of 40[34]/.test(msg.text());
    ({page: admin} = await h.openProfile({viewport: DESKTOP}));
    h.watch(admin, {console: ignored});
    ({page} = await h.openProfile({viewport: DESKTOP, acceptDownloads: true}));
    h.watch(page, {console: ignored});
});

// A failed step leaves pictures of both screens in screenshots/.
const step = (name, fn) => h.step(name, fn, {
    onFailure: async () => {
        const dir = path.join(path.dirname(fileURLToPath(import.meta.url)), 'screenshots');
        fs.mkdirSync(dir, {recursive: true});
        const base = `failure-undo-${name.replace(/[^\w\u4e00-\u9fff]+/g, '-')}`;
        await page.screenshot({path: path.join(dir, `${base}.png`), fullPage: true});
        await admin.screenshot({path: path.join(dir, `${base}-admin.png`), fullPage: true});
    },
});

// A form post from the page, as the front end makes them; the JSON answer.
const post = (p, url, fields) => p.evaluate(async ([u, f]) => {
    const res = await fetch(u, {method: 'POST', body: new URLSearchParams(f)});
    return res.json();
}, [url, fields]);

// The catalogue's entry called `name` ({id, download, uploader}), or null.
const entry = (name, p = page) => p.evaluate(async ([q, n]) => {
    const res = await fetch('/search', {method: 'POST', headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({query: q, pagesize: 100})});
    return (await res.json()).rows.find((r) => r.fname === n) || null;
}, [token, name]);

// What the service holds now; `cached` reads as a download in this browser
// would, through its HTTP cache.
const fetchText = (url, p = page, {cached = false} = {}) => p.evaluate(async ([u, c]) => {
    const res = await fetch(u, c ? {} : {cache: 'no-store'});
    return res.ok ? res.text() : `HTTP ${res.status}`;
}, [url, cached]);

async function bytesOf(name, p = page) {
    const row = await entry(name, p);
    return row ? fetchText(row.download, p) : null;
}

async function signIn(p, account, password) {
    await p.goto(`${h.url}/#/login`);
    await p.fill('#login-account', account);
    await p.fill('#login-password', password);
    await p.press('#login-password', 'Enter');
    await until(async () => (await p.evaluate(() => location.hash)).startsWith('#/files'), `${account} signed in`);
}

// Queues `files` on the upload page and starts the batch.
async function startBatch(p, files) {
    await p.goto(`${h.url}/#/upload`);
    await p.locator('#start-upload').waitFor();
    const clearDone = p.getByRole('button', {name: '清除已完成'});
    if (await clearDone.isVisible()) await clearDone.click();
    await p.setInputFiles('#up-files', files);
    await p.click('#start-upload');
}

const item = (name, p = page) => p.locator(`.queue-item[data-name="${name}"]`);
const collision = (name) => page.locator(name ? `dialog.collision[data-name="${name}"]` : 'dialog.collision');

// Answers the question about `name`; the next one may open at once.
async function answer(name, choice, {all = false} = {}) {
    const dialog = collision(name);
    await dialog.waitFor();
    if (all) await dialog.getByRole('checkbox', {name: /应用到全部/}).check();
    await dialog.getByRole('button', {name: choice, exact: true}).click();
    await dialog.waitFor({state: 'detached'});
}

step('an administrator adds a user and uploads a file of their own', async () => {
    await h.signInAsAdmin(admin);
    await until(async () => (await admin.evaluate(() => location.hash)).startsWith('#/files'), 'the administrator');
    const added = await post(admin, '/api/add-user', {...user, depart: '', role: 'user'});
    assert.equal(added.state, '成功', added.message);
    await startBatch(admin, [file(names.owned, v1.owned)]);
    await item(names.owned, admin).and(admin.locator('.done')).waitFor();
});

step('a first batch meets no taken name and asks nothing', async () => {
    await signIn(page, user.account, user.password);
    await startBatch(page, ['a', 'b', 'c'].map((k) => file(names[k], v1[k])));
    await until(async () => (await page.locator('.queue-item.done').count()) === 3, 'three uploaded');
    assert.equal(await collision().count(), 0, 'no question');
    for (const k of ['a', 'b', 'c']) assert.equal(await bytesOf(names[k]), v1[k], names[k]);
});

step('the same names again: one question each before any byte; replace, rename and skip', async () => {
    await startBatch(page, ['a', 'b', 'c'].map((k) => file(names[k], v2[k])));
    const dialog = collision(names.a);
    await dialog.waitFor();
    const first = await dialog.innerText();
    assert.ok(first.includes(`“${names.a}”`) && first.includes(user.account), `names the file and its owner: ${first}`);
    for (const choice of ['覆盖（保留旧版本）', '改名', '跳过']) {
        assert.equal(await dialog.getByRole('button', {name: choice, exact: true}).count(), 1, choice);
    }
    assert.ok(await dialog.getByRole('checkbox', {name: /应用到全部/}).isVisible(), 'apply to all is offered');
    // Nothing has been sent while the user decides.
    assert.equal(await bytesOf(names.a), v1.a, 'a unchanged while asked');
    assert.equal(await entry(numbered(names.b, 1)), null, 'no renamed entry yet');

    // With the keyboard: the focus starts on the harmless choice, one step back is replace.
    assert.equal(await page.evaluate(() => document.activeElement.textContent), '改名', 'focus on rename');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), '覆盖（保留旧版本）');
    await page.keyboard.press('Enter');
    await answer(names.b, '改名');
    await answer(names.c, '跳过');

    await item(names.a).and(page.locator('.done')).waitFor();
    await item(numbered(names.b, 1)).and(page.locator('.done')).waitFor();
    await item(names.c).and(page.locator('.skipped')).waitFor();
    const cases = [
        [names.a, v2.a, 'replaced'],
        [names.b, v1.b, 'kept beside the renamed one'],
        [numbered(names.b, 1), v2.b, 'renamed'],
        [names.c, v1.c, 'skipped'],
    ];
    for (const [name, want, what] of cases) assert.equal(await bytesOf(name), want, `${what}: ${name}`);
});

step('apply to all settles the rest of the batch; new names count past the taken ones', async () => {
    await startBatch(page, ['b', 'c'].map((k) => file(names[k], `${k} third\n`)));
    await answer(names.b, '改名', {all: true});
    await item(numbered(names.b, 2)).and(page.locator('.done')).waitFor();
    await item(numbered(names.c, 1)).and(page.locator('.done')).waitFor();
    assert.equal(await collision().count(), 0, 'asked once');
    assert.equal(await bytesOf(numbered(names.b, 2)), 'b third\n');
    assert.equal(await bytesOf(names.b), v1.b, 'the original untouched');
});

step('a name another user owns is refused at once, naming the owner', async () => {
    await startBatch(page, [file(names.owned, 'not yours\n')]);
    const dialog = collision(names.owned);
    await dialog.waitFor();
    assert.ok((await dialog.innerText()).includes(`“${names.owned}” 已由 admin 上传，你不能覆盖`), await dialog.innerText());
    assert.equal(await dialog.getByRole('button', {name: /覆盖/}).count(), 0, 'no replace offered');
    await answer(names.owned, '跳过');
    await item(names.owned).and(page.locator('.skipped')).waitFor();
    assert.equal(await bytesOf(names.owned), v1.owned, 'the owner\'s file unchanged');
});

step('a name taken between the check and the upload is refused by the service with its message', async () => {
    const late = `late-${token}.txt`;
    const other = `other-${token}.txt`;
    // The check's real answer arrives only after the administrator has taken the name.
    await page.route('**/api/upload/check', async (route) => {
        const response = await route.fetch();
        const put = await admin.evaluate(async (name) => {
            const form = new FormData();
            form.append('file', new File(['the administrator\'s\n'], name));
            return (await fetch('/api/upload', {method: 'POST', body: form})).json();
        }, late);
        assert.equal(put.state, '成功', put.message);
        await route.fulfill({response});
    });
    try {
        await startBatch(page, [file(late, 'mine\n'), file(other, 'other\n')]);
        await item(late).and(page.locator('.failed')).waitFor();
        assert.equal(await item(late).locator('.msg').innerText(), '权限不足，上传失败', 'the service message');
        await item(other).and(page.locator('.done')).waitFor();
        await page.locator('.toast', {hasText: '成功 1 个，失败 1 个'}).waitFor();
    } finally {
        await page.unrouteAll();
    }
    assert.equal(await bytesOf(late), 'the administrator\'s\n', 'the administrator\'s file unchanged');
});

step('an administrator sets a quota; a batch that does not fit is refused before any byte, with the figures', async () => {
    await admin.goto(`${h.url}/#/users`);
    const row = admin.locator(`tr[data-account="${user.account}"]`);
    await row.locator('.c-space').waitFor();
    await row.getByRole('button', {name: `设置 ${user.account} 的空间配额`}).click();
    const dialog = admin.getByRole('dialog');
    await dialog.getByRole('spinbutton').fill('1');
    await dialog.getByRole('combobox').selectOption('MB');
    await dialog.getByRole('button', {name: '保存配额'}).click();
    await dialog.waitFor({state: 'detached'});
    await until(async () => (await row.locator('.c-space').innerText()).includes('/ 1.0 MB'), 'the quota in the list');

    await page.goto(`${h.url}/#/me`);
    const space = page.locator('#me-space');
    await space.waitFor();
    assert.equal(await space.locator('[data-key="quota"] dd').innerText(), '1.0 MB');

    const big = `big-${token}.bin`;
    await startBatch(page, [{name: big, mimeType: 'application/octet-stream', buffer: Buffer.alloc(2 * 1024 * 1024, 7)}]);
    const refusal = page.locator('#upload-stopped');
    await refusal.waitFor();
    const said = await refusal.innerText();
    assert.ok(said.includes('空间不足') && said.includes('2.0 MB') && said.includes('1.0 MB'), said);
    assert.ok(await item(big).and(page.locator('.queued')).isVisible(), 'still queued');
    assert.equal(await entry(big), null, 'nothing stored');

    // Removing the quota lets it through.
    assert.equal((await post(admin, '/api/users/quota', {account: user.account, bytes: '0'})).state, '成功');
    await page.click('#start-upload');
    await item(big).and(page.locator('.done')).waitFor();
});

step('the replaced file\'s earlier bytes are a version that downloads', async () => {
    const a = await entry(names.a);
    await page.goto(`${h.url}/#/file/${a.id}`);
    const rows = page.locator('#versions tbody tr');
    await until(async () => (await rows.count()) === 1, 'one version');
    const row = await rows.innerText();
    assert.ok(row.includes(user.account) && row.includes(' B'), `uploader and size: ${row}`);
    const [download] = await Promise.all([page.waitForEvent('download'),
        rows.getByRole('link', {name: /下载/}).click()]);
    assert.equal(fs.readFileSync(await download.path(), 'utf8'), v1.a, 'the earlier bytes');
    assert.equal(download.suggestedFilename(), names.a, 'under the entry\'s name');
});

step('restoring a version makes it current and keeps the replaced bytes; a version can be deleted', async () => {
    const a = await entry(names.a);
    await page.goto(`${h.url}/#/file/${a.id}`);
    const rows = page.locator('#versions tbody tr');
    await until(async () => (await rows.count()) === 1, 'one version');
    // As this browser has seen it, for the download after the restore.
    assert.equal(await fetchText(a.download, page, {cached: true}), v2.a);
    await rows.getByRole('button', {name: /恢复/}).click();
    await page.getByRole('dialog').getByRole('button', {name: '恢复此版本'}).click();
    await until(async () => (await bytesOf(names.a)) === v1.a, 'the earlier bytes are current');
    await until(async () => (await rows.count()) === 1 &&
        (await fetchText(await rows.getByRole('link').getAttribute('href'))) === v2.a, 'the replaced bytes as the version');

    await rows.getByRole('button', {name: /删除/}).click();
    const confirm = page.getByRole('dialog');
    assert.ok((await confirm.innerText()).includes('无法恢复'), 'says it is for good');
    await confirm.getByRole('button', {name: '删除'}).click();
    await page.locator('#versions', {hasText: '暂无历史版本'}).waitFor();
    assert.equal(await bytesOf(names.a), v1.a, 'the current bytes stay');
});

step('a download in the same browser gets the restored bytes, not the cached replaced ones', async () => {
    const a = await entry(names.a);
    // The restored file is current from the restore on: a browser holding
    // the replaced bytes with their later time must not be told they are fresh.
    assert.equal(await fetchText(a.download, page, {cached: true}), v1.a);
});

// The trash page's row of `name`.
const trashRow = (name) => page.locator(`.trash-table tbody tr[data-name="${name}"]`);

// Through the menu, from another page, so that the list is read afresh.
async function openTrash() {
    await page.goto(`${h.url}/#/me`);
    await page.locator('#mainnav a', {hasText: '回收站'}).click();
    await page.locator('.trash-table').waitFor();
}

step('a removed file goes to the trash and comes back', async () => {
    await page.goto(`${h.url}/#/files?q=${token}`);
    await page.getByRole('button', {name: `删除 ${names.c}`}).click();
    const confirm = page.getByRole('dialog');
    assert.ok((await confirm.innerText()).includes('移到回收站'), 'says where it goes');
    await confirm.getByRole('button', {name: '移到回收站'}).click();
    await until(async () => (await entry(names.c)) === null, 'gone from the catalogue');

    await openTrash();
    const row = trashRow(names.c);
    await row.waitFor();
    const cells = await row.innerText();
    assert.ok(cells.includes(user.account), `removed by: ${cells}`);
    await row.getByRole('button', {name: `恢复 ${names.c}`}).click();
    await page.getByRole('dialog').getByRole('button', {name: '恢复', exact: true}).click();
    await row.waitFor({state: 'detached'});
    assert.equal(await bytesOf(names.c), v1.c, 'back with its bytes');
});

step('a trashed file whose name is taken since comes back under a suggested free name', async () => {
    const b = await entry(names.b);
    assert.equal((await post(page, '/api/delfile', {id: b.id})).state, '成功');
    await startBatch(page, [file(names.b, 'a newcomer\n')]);
    await item(names.b).and(page.locator('.done')).waitFor();

    await openTrash();
    await trashRow(names.b).getByRole('button', {name: `恢复 ${names.b}`}).click();
    await page.getByRole('dialog').getByRole('button', {name: '恢复', exact: true}).click();
    const prompt = page.getByRole('dialog', {name: '改名恢复'});
    await prompt.waitFor();
    assert.ok((await prompt.innerText()).includes(user.account), 'names who has the name');
    // "(1)" and "(2)" are taken by the renamed uploads.
    assert.equal(await prompt.getByRole('textbox').inputValue(), numbered(names.b, 3));
    await prompt.getByRole('button', {name: '改名恢复'}).click();
    await prompt.waitFor({state: 'detached'});
    assert.equal(await bytesOf(numbered(names.b, 3)), v1.b, 'the trashed bytes under the new name');
    assert.equal(await bytesOf(names.b), 'a newcomer\n', 'the newcomer untouched');
});

step('deleting for good and emptying the trash', async () => {
    for (const name of [numbered(names.b, 1), numbered(names.b, 2)]) {
        assert.equal((await post(page, '/api/delfile', {id: (await entry(name)).id})).state, '成功');
    }
    await openTrash();
    await trashRow(numbered(names.b, 1)).getByRole('button', {name: /彻底删除/}).click();
    await page.getByRole('dialog').getByRole('button', {name: '彻底删除'}).click();
    await trashRow(numbered(names.b, 1)).waitFor({state: 'detached'});
    await trashRow(numbered(names.b, 2)).waitFor();

    // An administrator sees everyone's trash, with its owners, only when asking for it.
    await admin.goto(`${h.url}/#/trash`);
    await admin.locator('.trash-table').waitFor();
    const theirs = admin.locator(`.trash-table tbody tr[data-name="${numbered(names.b, 2)}"]`);
    assert.equal(await theirs.count(), 0, 'not in the administrator\'s own trash');
    await admin.getByRole('checkbox', {name: '显示所有用户的回收站'}).check();
    await theirs.waitFor();
    assert.ok((await theirs.innerText()).includes(user.account), 'the owner is shown');

    await page.click('#empty-trash');
    await page.getByRole('dialog').getByRole('button', {name: '清空回收站'}).click();
    await page.locator('.trash-table', {hasText: '回收站是空的'}).waitFor();
});

step('no script errors', async () => {
    assert.ok(h.pageErrors.length === 0, `errors: ${h.pageErrors.join(' | ')}`);
});
