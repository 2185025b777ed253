// The front end in headless Chromium against the real service: sign in,
// upload with progress, search and paging, details, editing, download,
// deletion, user administration, the user's own page, a lost login, sign out.
// Every step depends on the ones before it, so after the first failure the
// rest are skipped. Screenshots of each screen go to screenshots/.

import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {before} from 'node:test';
import {fileURLToPath} from 'node:url';

import {browserSuite, DESKTOP, STORAGE_DIR, until} from './harness.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SHOTS = path.join(HERE, 'screenshots');
const PHONE = {width: 390, height: 844};

// Unique per run, so a shared database with other tests' data does not matter.
const token = crypto.randomBytes(4).toString('hex');
const big = {name: `测试报告-${token}.bin`, mimeType: 'application/octet-stream',
    buffer: crypto.randomBytes(3 * 1024 * 1024 + 123)};
const notes = {name: `notes ${token}.txt`, mimeType: 'text/plain', buffer: Buffer.from(`plain notes ${token}\n`)};
const dropped = {name: `拖放-${token}.txt`, text: `dropped through the drop zone ${token}\n`};
const meta = {
    标题: `验收报告 ${token}`,
    类型: '文档',
    产品: `Varnelo-${token}`,
    产品类型: '服务端',
    版本: '1.0.0',
    'SVN 路径': `svn://svn.example/varnelo/${token}/trunk`,
    测试人员: '张三',
    说明: '第一行说明\n第二行 <b>不是标签</b>',
};
const user = {account: `u${token}`, name: '测试用户', password: `Init-${token}`, depart: '质量部'};

const h = browserSuite('flow');
let droppingConnections = false;
let page;
let context;

before(async () => {
    ({context, page} = await h.openProfile({viewport: DESKTOP, acceptDownloads: true}));
    h.watch(page, {
        // The connections the resumable-upload steps drop on purpose are no fault.
        console: (msg) => !/status of 40[34]/.test(msg.text()) &&
            !(droppingConnections && /ERR_CONNECTION_RESET/.test(msg.text())),
    });
});

async function shot(name, opts = {}) {
    fs.mkdirSync(SHOTS, {recursive: true});
    // A full-page shot of a scrolled page draws the sticky top bar mid-page;
    // notices of earlier steps would cover the screen.
    await page.evaluate((keep) => {
        window.scrollTo(0, 0);
        if (!keep) document.querySelectorAll('.toast').forEach((t) => t.remove());
    }, Boolean(opts.toasts));
    await page.screenshot({path: path.join(SHOTS, `${name}.png`), fullPage: opts.fullPage ?? true});
}

// A failed step leaves a picture of the screen it failed on.
const step = (name, fn) => h.step(name, fn, {
    onFailure: () => shot(`failure-${name.replace(/[^\w\u4e00-\u9fff]+/g, '-')}`),
});

const hash = () => page.evaluate(() => location.hash);
const waitHash = (pattern) => until(async () => pattern.test(await hash()), `location.hash ~ ${pattern}`);
const text = (selector) => page.locator(selector).innerText();
const summary = () => page.locator('.summary').innerText();
const storedLogin = () => page.evaluate(() => localStorage.getItem('varnelo.login'));

async function toastSeen(part) {
    await page.locator('.toast', {hasText: part}).first().waitFor();
}

async function signIn(account, password) {
    if (!/^#\/login/.test(await hash())) await page.goto(`${h.url}/#/login`);
    await page.locator('#login-account').waitFor();
    await page.fill('#login-account', account);
    await page.fill('#login-password', password);
    await page.press('#login-password', 'Enter');
}

async function signOut() {
    await page.click('#logout-btn');
    await waitHash(/^#\/login/);
    await page.locator('#login-account').waitFor();
}

async function nav(title) {
    await page.locator('#mainnav a', {hasText: title}).click();
}

function row(name) {
    return page.locator('.files-table tbody tr', {hasText: name});
}

async function searchFor(query) {
    await page.fill('input[type=search]', query);
    await page.press('input[type=search]', 'Enter');
    await until(async () => (await summary()).includes(`“${query}”`), 'the search summary');
}

async function downloadVia(locator) {
    const [download] = await Promise.all([page.waitForEvent('download'), locator.click()]);
    const file = await download.path();
    return {name: download.suggestedFilename(), bytes: fs.readFileSync(file)};
}


step('the front page sends a visitor who is not signed in to the sign-in form', async () => {
    await page.goto(`${h.url}/`);
    await waitHash(/^#\/login$/);
    await page.locator('#login-account').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'login-account', 'focus on arrival');
    assert.ok(await page.locator('#topbar').isHidden(), 'the navigation is hidden before signing in');
    await shot('01-login');
});

step('the trap fields are in the form but out of sight, reach and the accessibility tree', async () => {
    for (const name of ['requiredName', 'requiredPwd']) {
        const trap = page.locator(`form input[name=${name}]`);
        assert.equal(await trap.count(), 1, `${name} in the form`);
        assert.equal(await trap.getAttribute('tabindex'), '-1', `${name} tabindex`);
        assert.equal(await trap.getAttribute('autocomplete'), 'off', `${name} autocomplete`);
        assert.ok(await trap.evaluate((el) => Boolean(el.closest('[aria-hidden="true"]'))), `${name} is aria-hidden`);
        const box = await trap.boundingBox();
        assert.ok(box && box.x + box.width <= 0, `${name} lies off screen (${JSON.stringify(box)})`);
    }
    const tree = await page.locator('form').ariaSnapshot();
    assert.ok(!/请勿填写/.test(tree), `trap labels reach assistive technology: ${tree}`);
    // Tab goes from the account to the password to the button, past the traps.
    await page.focus('#login-account');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'login-password', 'after one Tab');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('type')), 'submit', 'after two Tabs');
});

step('a wrong password is refused with the service message and keeps the form', async () => {
    await signIn('admin', 'not-the-password');
    await page.locator('.form-message.error', {hasText: '登录失败'}).waitFor();
    assert.ok(/^#\/login/.test(await hash()), 'still on the sign-in page');
    assert.equal(await storedLogin(), null, 'nothing stored for a refused login');
    await shot('02-login-refused');
});

step('the administrator signs in with the keyboard and gets the menus of the login answer', async () => {
    await page.fill('#login-password', '');
    await page.focus('#login-account');
    await page.keyboard.press('Control+A');
    await page.keyboard.type('admin');
    await page.keyboard.press('Tab');
    await page.keyboard.type(h.adminPassword);
    await page.keyboard.press('Enter');
    await waitHash(/^#\/files/);
    const menus = await until(async () => {
        const texts = await page.locator('#mainnav a').allInnerTexts();
        return texts.length ? texts : null;
    }, 'the menus');
    for (const title of ['文件目录', '上传文件', '用户管理', '我的账号']) {
        assert.ok(menus.includes(title), `menu ${title} in ${JSON.stringify(menus)}`);
    }
    const stored = JSON.parse(await storedLogin());
    assert.equal(stored.account, 'admin', 'stored account');
    assert.equal(stored.role, 'admin', 'stored role');
});

step('the login survives a reload', async () => {
    await page.reload();
    await page.locator('#mainnav a', {hasText: '用户管理'}).waitFor();
    assert.ok(/^#\/files/.test(await hash()), 'still on the catalogue');
    assert.equal(await page.locator('#login-account').count(), 0, 'no sign-in form');
});

step('menu addresses lead to our pages, to plain web addresses, or nowhere', async () => {
    const cases = [
        ['/#/users', {view: 'users'}],
        ['#/files', {view: 'files'}],
        ['/#/upload?x=1', {view: 'upload'}],
        ['me', {view: 'me'}],
        ['/files/', {view: 'files'}],
        ['/#/reports', {href: '#/reports', view: 'reports'}],
        ['https://wiki.example/varnelo', {href: 'https://wiki.example/varnelo'}],
        ['/other/page', {href: '/other/page'}],
        ['//elsewhere.example/x', null],
        ['javascript:alert(1)', null],
        ['', null],
    ];
    const got = await page.evaluate(async (urls) => {
        const {menuTarget} = await import('/js/app.js');
        return urls.map((u) => menuTarget(u));
    }, cases.map(([url]) => url));
    cases.forEach(([url, want], i) => assert.equal(JSON.stringify(got[i]), JSON.stringify(want), `menuTarget(${url})`));
});

step('three files are queued, two picked and one dropped, with the eight metadata fields', async () => {
    await nav('上传文件');
    await waitHash(/^#\/upload$/);
    for (const [label, value] of Object.entries(meta)) {
        await page.getByLabel(label, {exact: true}).fill(value);
    }
    await page.setInputFiles('#up-files', [big, notes]);
    const transfer = await page.evaluateHandle(({name, text}) => {
        const dt = new DataTransfer();
        dt.items.add(new File([text], name, {type: 'text/plain'}));
        return dt;
    }, dropped);
    await page.dispatchEvent('#dropzone', 'dragenter', {dataTransfer: transfer});
    await page.dispatchEvent('#dropzone', 'drop', {dataTransfer: transfer});
    const names = await page.locator('.queue-item .qi-name').allInnerTexts();
    assert.equal(JSON.stringify(names), JSON.stringify([big.name, notes.name, dropped.name]), 'queued files');
    assert.equal(await page.locator('.queue-item .status', {hasText: '等待上传'}).count(), 3, 'waiting items');
    assert.ok((await text('#start-upload')).includes('3'), 'the start button counts three files');
});

step('the upload shows progress per file up to 100 % with a speed, and success', async () => {
    await page.evaluate(() => {
        window.progressSeen = [];
        new MutationObserver((records) => {
            for (const r of records) {
                const item = r.target.closest('.queue-item');
                window.progressSeen.push([item.dataset.name, Number(r.target.getAttribute('aria-valuenow'))]);
            }
        }).observe(document.querySelector('.queue'), {subtree: true, attributes: true, attributeFilter: ['aria-valuenow']});
    });
    await page.click('#start-upload');
    await until(async () => (await page.locator('.queue-item.done').count()) === 3, 'three finished uploads', 60000);
    for (const item of await page.locator('.queue-item').all()) {
        assert.equal(await item.locator('.status').innerText(), '上传成功', 'item status');
        assert.equal(await item.locator('.pct').innerText(), '100%', 'item percentage');
        assert.ok(/\/s$/.test(await item.locator('.speed').innerText()), 'item speed');
        assert.equal(await item.locator('[role=progressbar]').getAttribute('aria-valuenow'), '100', 'progress bar');
    }
    const seen = (await page.evaluate(() => window.progressSeen)).filter(([n]) => n === big.name).map(([, v]) => v);
    assert.ok(seen.length > 0 && seen.at(-1) === 100, `progress of the big file ends at 100: ${seen}`);
    assert.ok(seen.every((v, i) => i === 0 || v >= seen[i - 1]), `progress never goes back: ${seen}`);
    await toastSeen('上传完成');
});

step('the list of newest entries is refreshed after the upload', async () => {
    for (const name of [big.name, notes.name, dropped.name]) await row(name).waitFor();
    await shot('03-upload', {toasts: true});
});

step('a search finds the three entries with file name, title and the other columns', async () => {
    await nav('文件目录');
    await waitHash(/^#\/files/);
    await searchFor(token);
    assert.ok((await summary()).includes('共 3 个文件'), `summary: ${await summary()}`);
    assert.equal(await page.locator('.files-table tbody tr').count(), 3, 'rows');
    const cells = await row(big.name).locator('td:not(.c-select)').allInnerTexts();
    assert.equal(cells[0], big.name, 'file name column');
    assert.equal(cells[1], meta.标题, 'title column');
    assert.equal(cells[2], meta.产品, 'product column');
    assert.equal(cells[3], meta.类型, 'type column');
    assert.ok(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/.test(cells[4]), `time column: ${cells[4]}`);
    assert.equal(cells[5], 'admin', 'uploader column');
    for (const action of ['下载', '详情', '编辑', '删除']) {
        assert.equal(await row(big.name).getByText(action, {exact: true}).count(), 1, `action ${action}`);
    }
    assert.ok((await hash()).includes(`q=${token}`), 'the query is kept in the address');
    await shot('04-files-search');
});

step('page size and page navigation walk through the hits', async () => {
    await page.goto(`${h.url}/#/files?q=${token}&s=2`);
    await until(async () => (await summary()).includes('第 1 / 2 页'), 'page 1 of 2');
    assert.equal(await page.locator('.files-table tbody tr').count(), 2, 'rows on page 1');
    await page.getByRole('button', {name: '下一页'}).click();
    await until(async () => (await summary()).includes('第 2 / 2 页'), 'page 2 of 2');
    assert.equal(await page.locator('.files-table tbody tr').count(), 1, 'rows on page 2');
    assert.equal(await page.getByRole('button', {name: '下一页'}).isDisabled(), true, 'no page after the last');
    await page.selectOption('select[aria-label=每页条数]', '10');
    await until(async () => (await summary()).includes('第 1 / 1 页'), 'one page of 10');
    assert.equal(await page.locator('.files-table tbody tr').count(), 3, 'rows with 10 a page');
});

step('the details page shows every field and the associated entries', async () => {
    await row(big.name).locator('.c-title a').click();
    await waitHash(/^#\/file\/\d+$/);
    await until(async () => (await text('h1')) === meta.标题, 'the title as heading');
    const field = (key) => page.locator(`.prop[data-key=${key}] dd`).innerText();
    assert.equal(await field('name'), big.name, 'name');
    assert.equal(await field('title'), meta.标题, 'title');
    assert.equal(await field('type'), meta.类型, 'type');
    assert.equal(await field('product'), meta.产品, 'product');
    assert.equal(await field('ptype'), meta.产品类型, 'product type');
    assert.equal(await field('version'), meta.版本, 'version');
    assert.equal(await field('svnpath'), meta['SVN 路径'], 'svn path');
    assert.equal(await field('tester'), meta.测试人员, 'tester');
    assert.equal(await field('uploader'), 'admin', 'uploader');
    assert.ok(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/.test(await field('mtime')), 'modification time');
    // Multipart forms carry line breaks as CRLF.
    assert.equal((await field('text')).replace(/\r\n/g, '\n'), meta.说明, 'text, markup shown as text');
    assert.equal(await page.locator('.prop[data-key=text] b').count(), 0, 'no markup injected');
    assert.ok((await text('.storage-path')).includes(STORAGE_DIR), 'the stored path, small');
    assert.equal(await page.locator('.asso-list li').count(), 2, 'associated entries of the same product');
    await shot('05-details');
});

step('an associated entry downloads the other file', async () => {
    const got = await downloadVia(page.locator('.asso-list a').first());
    const candidates = [notes.buffer, Buffer.from(dropped.text)];
    assert.ok(candidates.some((b) => b.equals(got.bytes)), `associated download content: ${got.bytes}`);
});

step('editing in place: Escape leaves without saving, Enter saves', async () => {
    await page.getByRole('button', {name: '编辑', exact: true}).click();
    const version = page.getByLabel('版本', {exact: true});
    await version.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.name), 'title', 'focus on the first field');
    await version.fill('9.9.9');
    await page.keyboard.press('Escape');
    await page.locator('.prop[data-key=version]').waitFor();
    assert.equal(await page.locator('.prop[data-key=version] dd').innerText(), meta.版本, 'unchanged after Escape');

    await page.getByRole('button', {name: '编辑', exact: true}).click();
    await page.getByLabel('说明', {exact: true}).fill(`改过的说明 ${token}`);
    await page.getByLabel('版本', {exact: true}).fill('2.0.1');
    await shot('06-details-edit');
    await page.getByLabel('版本', {exact: true}).press('Enter');
    await toastSeen('修改文件信息成功');
    await until(async () => (await page.locator('.prop[data-key=version] dd').innerText().catch(() => '')) === '2.0.1',
        'the new version shown');
    assert.equal(await page.locator('.prop[data-key=text] dd').innerText(), `改过的说明 ${token}`, 'new text');
    assert.equal(await page.locator('.prop[data-key=title] dd').innerText(), meta.标题, 'title kept');
});

step('the download arrives under its original name with the same bytes', async () => {
    const got = await downloadVia(page.getByRole('link', {name: '下载文件'}));
    assert.equal(got.name, big.name, 'file name');
    assert.ok(got.bytes.equals(big.buffer), `content differs (${got.bytes.length} of ${big.buffer.length} bytes)`);
});

step('a download from the list row has the dropped file\'s bytes', async () => {
    await page.goto(`${h.url}/#/files?q=${token}`);
    await row(dropped.name).waitFor();
    const got = await downloadVia(row(dropped.name).locator('.c-fname a'));
    assert.equal(got.name, dropped.name, 'file name');
    assert.equal(got.bytes.toString(), dropped.text, 'content');
});

step('deleting asks first; Escape keeps the file, confirming removes it', async () => {
    await row(big.name).getByRole('button', {name: `删除 ${big.name}`}).click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    assert.ok((await dialog.innerText()).includes(big.name), 'the dialog names the file');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), '取消', 'focus on cancel');
    await shot('07-delete-confirm');
    await page.keyboard.press('Escape');
    await dialog.waitFor({state: 'detached'});
    assert.equal(await row(big.name).count(), 1, 'still listed after Escape');

    await row(big.name).getByRole('button', {name: `删除 ${big.name}`}).click();
    assert.ok((await dialog.innerText()).includes('移到回收站'), 'the dialog says the file goes to the trash');
    await dialog.getByRole('button', {name: '移到回收站'}).click();
    await toastSeen('删除文件成功');
    await until(async () => (await summary()).includes('共 2 个文件'), 'two entries left');
    assert.equal(await row(big.name).count(), 0, 'gone from the list');
});

step('the administrator lists users and adding checks the rules first', async () => {
    await nav('用户管理');
    await waitHash(/^#\/users$/);
    await page.locator('.users-table tr[data-account=admin]').waitFor();
    assert.ok((await summary()).includes('个用户'), 'user totals');
    await page.click('#add-user');
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel('账号').fill('abc');
    await dialog.getByLabel('姓名').fill(user.name);
    await dialog.getByLabel('初始密码').fill(user.password);
    await dialog.getByLabel('账号').press('Enter');
    await dialog.locator('.form-message', {hasText: '用户名不能低于6字节'}).waitFor();
    await dialog.getByLabel('账号').fill(user.account);
    await dialog.getByLabel('部门').fill(user.depart);
    await dialog.getByLabel('角色').selectOption('user');
    await shot('08-users-add');
    await dialog.getByLabel('部门').press('Enter');
    await dialog.waitFor({state: 'detached'});
    await toastSeen(`已添加用户 ${user.account}`);
    await page.locator(`tr[data-account=${user.account}]`).waitFor();
    const cells = await page.locator(`tr[data-account=${user.account}] td`).allInnerTexts();
    assert.equal(cells[1], user.name, 'name');
    assert.equal(cells[2], '普通用户', 'role');
    assert.equal(cells[3], user.depart, 'department');
    assert.equal(cells[4], '正常', 'status');
    await shot('09-users', {toasts: true});
});

step('the administrator changes the user\'s department and password', async () => {
    const line = page.locator(`tr[data-account=${user.account}]`);
    await line.getByRole('button', {name: `编辑用户 ${user.account}`}).click();
    let dialog = page.getByRole('dialog');
    await dialog.getByLabel('部门').fill('测试部');
    await dialog.getByLabel('部门').press('Enter');
    await dialog.waitFor({state: 'detached'});
    await until(async () => (await line.locator('td').nth(3).innerText()) === '测试部', 'the new department');

    await line.getByRole('button', {name: `设置 ${user.account} 的密码`}).click();
    dialog = page.getByRole('dialog');
    await dialog.getByLabel('新密码', {exact: true}).fill('12345');
    await dialog.getByLabel('确认新密码').fill('12345');
    await dialog.getByLabel('确认新密码').press('Enter');
    await dialog.locator('.form-message', {hasText: '密码长度应介于6至16之间'}).waitFor();
    user.password = `Pw-${token}`;
    await dialog.getByLabel('新密码', {exact: true}).fill(user.password);
    await dialog.getByLabel('确认新密码').fill(user.password);
    await dialog.getByRole('button', {name: '修改密码'}).click();
    await dialog.waitFor({state: 'detached'});
    await toastSeen('修改成功');
});

step('signing out clears the stored login and closes the pages', async () => {
    await signOut();
    assert.equal(await storedLogin(), null, 'stored login');
    await page.goto(`${h.url}/#/users`);
    await waitHash(/^#\/login$/);
});

step('the new user signs in with the new password and sees no user administration', async () => {
    await signIn(user.account, user.password);
    await until(async () => /^#\/(files|users)/.test(await hash()), 'signed in');
    await until(async () => (await text('#user-chip')).includes(user.name), 'the name in the top bar');
    const menus = await page.locator('#mainnav a').allInnerTexts();
    assert.ok(!menus.includes('用户管理'), `no user administration menu: ${menus}`);
    await page.goto(`${h.url}/#/users`);
    await page.locator('h1', {hasText: '无权访问'}).waitFor();
    await shot('10-no-access');
});

step('the user finds the administrator\'s files but may not edit or delete them', async () => {
    await page.goto(`${h.url}/#/files`);
    await searchFor(token);
    await row(notes.name).waitFor();
    assert.equal(await page.locator('.files-table tbody tr').count(), 2, 'rows');
    for (const action of ['编辑', '删除']) {
        assert.equal(await page.locator('.files-table').getByText(action, {exact: true}).count(), 0, `no ${action}`);
    }
    assert.equal(await row(notes.name).getByText('下载', {exact: true}).count(), 1, 'download offered');
});

step('a name the administrator uploaded is refused before sending, naming them, and the others still go through', async () => {
    await nav('上传文件');
    await page.locator('#dropzone').waitFor();
    await page.getByLabel('标题', {exact: true}).fill(`用户上传 ${token}`);
    // Same name as the administrator's file: the same entry, which only its
    // uploader may replace.
    const mine = {name: `mine ${token}.txt`, mimeType: 'text/plain', buffer: Buffer.from('mine\n')};
    const taken = {name: notes.name, mimeType: 'text/plain', buffer: Buffer.from('not yours\n')};
    await page.setInputFiles('#up-files', [taken, mine]);
    await page.click('#start-upload');
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    assert.ok((await dialog.innerText()).includes(`“${taken.name}” 已由 admin 上传，你不能覆盖`), await dialog.innerText());
    await shot('11-upload-refused', {fullPage: false});
    await dialog.getByRole('button', {name: '跳过', exact: true}).click();
    const refused = page.locator('.queue-item', {hasText: taken.name});
    await refused.locator('.status', {hasText: '已跳过'}).waitFor({timeout: 30000});
    const accepted = page.locator('.queue-item', {hasText: mine.name});
    await accepted.locator('.status', {hasText: '上传成功'}).waitFor({timeout: 30000});
    await toastSeen('成功 1 个文件，跳过 1 个');
    await row(mine.name).waitFor();
});

step('the user changes their own name and password on their page', async () => {
    await nav('我的账号');
    await waitHash(/^#\/me$/);
    await until(async () => (await text('#me-facts')).includes('测试部'), 'the department from the service');
    assert.ok((await text('#me-facts')).includes(user.account), 'the account');
    await page.fill('#me-name', '测试用户二');
    await page.press('#me-name', 'Enter');
    await page.locator('.form-message.success', {hasText: '修改成功'}).waitFor();
    await until(async () => (await text('#user-chip')).includes('测试用户二'), 'the new name in the top bar');

    await page.fill('#me-password', 'Abcdef-1');
    await page.fill('#me-password-again', 'Abcdef-2');
    await page.press('#me-password-again', 'Enter');
    await page.locator('.form-message.error', {hasText: '两次输入的密码不一致'}).waitFor();
    user.password = `Me-${token}`;
    await page.fill('#me-password', user.password);
    await page.fill('#me-password-again', user.password);
    await page.press('#me-password-again', 'Enter');
    await page.locator('.form-message.success', {hasText: '密码已修改'}).waitFor();
    await shot('12-me');
    await signOut();
    await signIn(user.account, user.password);
    await waitHash(/^#\/files/);
});

step('a download refused with 403 after the session is lost returns to the sign-in page', async () => {
    await searchFor(token);
    await context.clearCookies();
    await row(notes.name).locator('.c-fname a').click();
    await waitHash(/^#\/login$/);
    await toastSeen('登录已失效');
    assert.equal(await storedLogin(), null, 'stored login dropped');
});

step('after signing in again the user is back where they were', async () => {
    await signIn(user.account, user.password);
    await waitHash(new RegExp(`^#/files\\?q=${token}`));
    await row(notes.name).waitFor();
});

step('an API answer "请重新登录" returns to the sign-in page', async () => {
    await context.clearCookies();
    await page.press('input[type=search]', 'Enter');
    await waitHash(/^#\/login$/);
    assert.equal(await storedLogin(), null, 'stored login dropped');
});

step('a disabled account can no longer sign in', async () => {
    await signIn('admin', h.adminPassword);
    await waitHash(/^#\/files/);
    await nav('用户管理');
    const line = page.locator(`tr[data-account=${user.account}]`);
    await line.getByRole('button', {name: `停用用户 ${user.account}`}).click();
    await page.getByRole('dialog').getByRole('button', {name: '停用'}).click();
    await until(async () => (await line.locator('td').nth(4).innerText()).startsWith('已停用'), 'status disabled');
    await signOut();
    await signIn(user.account, user.password);
    await page.locator('.form-message.error', {hasText: '登录失败'}).waitFor();
});

// Large files go through the resumable upload routes in 32 MiB requests.
const MiB = 1024 * 1024;
const largeFile = (label) => {
    const file = path.join(os.tmpdir(), `varnelo-${label}-${token}.bin`);
    fs.writeFileSync(file, crypto.randomBytes(40 * MiB + 4321));
    return file;
};
const patches = [];
let failPatch = () => false;
const interceptTus = () => (droppingConnections = true) && page.route('**/api/tus/*', async (route) => {
    const req = route.request();
    if (req.method() !== 'PATCH') return route.continue();
    const offset = Number(req.headers()['upload-offset']);
    patches.push(offset);
    if (failPatch(offset)) return route.abort('connectionreset');
    return route.continue();
});

step('a large upload survives a dropped connection: the bar keeps its place and it completes', async () => {
    await signIn('admin', h.adminPassword);
    await waitHash(/^#\/files/);
    await interceptTus();
    await nav('上传文件');
    await waitHash(/^#\/upload$/);
    await page.getByLabel('产品', {exact: true}).fill(`Resume-${token}`);
    const file = largeFile('resumable');
    // The second request is dropped once, after the first 32 MiB arrived.
    let dropped = 0;
    failPatch = (offset) => offset > 0 && dropped++ === 0;
    await page.setInputFiles('#up-files', file);
    await page.evaluate(() => {
        window.progressSeen = [];
        window.statusSeen = new Set();
        new MutationObserver(() => {
            const item = document.querySelector('.queue-item');
            window.progressSeen.push(Number(item.querySelector('[role=progressbar]').getAttribute('aria-valuenow')));
            window.statusSeen.add(item.querySelector('.status').textContent);
        }).observe(document.querySelector('.queue'), {subtree: true, attributes: true, characterData: true, childList: true});
    });
    await page.click('#start-upload');
    await until(async () => (await page.locator('.queue-item.done').count()) === 1, 'the finished upload', 120000);
    assert.equal(await page.locator('.queue-item .status').innerText(), '上传成功', 'the catalogue\'s answer');
    assert.equal(JSON.stringify(patches), JSON.stringify([0, 32 * MiB, 32 * MiB]), 'requests: first, dropped, resumed from 32 MiB');
    const seen = await page.evaluate(() => window.progressSeen);
    assert.ok(seen.every((v, i) => i === 0 || v >= seen[i - 1]), `progress never goes back: ${seen}`);
    assert.ok((await page.evaluate(() => [...window.statusSeen])).includes('连接中断，正在重试…'), 'the drop was shown');
    const row = page.locator('.files-table tbody tr', {hasText: path.basename(file)});
    await row.locator('.c-title a').click();
    await waitHash(/^#\/file\/\d+$/);
    const digest = page.locator('.prop[data-key=sha256] .digest-value');
    await digest.waitFor();
    const expected = execFileSync('sha256sum', [file], {encoding: 'utf8'}).split(' ')[0];
    assert.equal(await digest.innerText(), expected, 'the digest shown equals sha256sum of the file');
    assert.ok(await page.getByRole('button', {name: '复制 SHA-256'}).isVisible(), 'a copy button');
    await shot('15-details-digest');
    fs.rmSync(file);
});

step('after a reload the page offers to resume an unfinished upload, and the same file resumes it', async () => {
    await nav('上传文件');
    await waitHash(/^#\/upload$/);
    const file = largeFile('reload');
    patches.length = 0;
    // Everything after the first 32 MiB fails until the page is reloaded.
    failPatch = (offset) => offset > 0;
    await page.setInputFiles('#up-files', file);
    await page.click('#start-upload');
    await page.locator('.queue-item.retrying').waitFor({timeout: 60000});
    await page.reload();
    await waitHash(/^#\/upload$/);
    const offer = page.locator('#resume-offer');
    await offer.locator(`li[data-name="${path.basename(file)}"]`).waitFor();
    await until(async () => (await offer.innerText()).includes('已上传 79%'), 'how far it got');
    await shot('16-resume-offer');
    failPatch = () => false;
    patches.length = 0;
    await page.setInputFiles('#up-files', file);
    await page.click('#start-upload');
    await until(async () => (await page.locator('.queue-item.done').count()) === 1, 'the resumed upload', 120000);
    assert.equal(patches[0], 32 * MiB, 'resumed where it stopped');
    assert.ok(await offer.isHidden(), 'the offer is gone');
    await page.unroute('**/api/tus/*');
    droppingConnections = false;
    fs.rmSync(file);
    await signOut();
});

step('on a phone screen the pages fit the width', async () => {
    await page.setViewportSize(PHONE);
    await page.fill('#login-account', '');
    await page.fill('#login-password', '');
    await page.locator('.form-message').evaluate((el) => {
        el.hidden = true;
    });
    await shot('13-phone-login');
    await signIn('admin', h.adminPassword);
    await waitHash(/^#\/files/);
    await searchFor(token);
    const fits = () => page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
    assert.ok(await fits(), 'catalogue fits');
    await shot('14-phone-files');
    await row(notes.name).locator('.c-title a').click();
    await page.locator('.prop[data-key=name]').waitFor();
    assert.ok(await fits(), 'details fit');
    await shot('15-phone-details');
    await nav('上传文件');
    await page.locator('#dropzone').waitFor();
    assert.ok(await fits(), 'upload fits');
    await shot('16-phone-upload');
    await nav('用户管理');
    await page.locator('.users-table tr[data-account=admin]').waitFor();
    assert.ok(await fits(), 'users fit');
    await shot('17-phone-users');
    await page.setViewportSize(DESKTOP);
    await signOut();
});

step('no script errors on any page', async () => {
    assert.equal(h.pageErrors.length, 0, `errors: ${h.pageErrors.join(' | ')}`);
});
