// The catalogue's filter bar in headless Chromium against the real service:
// the types and products of the catalogue are suggested, a type narrows the
// words' hits (and stays in the page address), dates narrow them further,
// and clearing the filters gives the plain search back.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import {before} from 'node:test';

import {browserSuite, DESKTOP, until} from './harness.mjs';

const token = `flt${crypto.randomBytes(4).toString('hex')}`;
const typeA = `${token}类型甲`;
const typeB = `${token}-type-b`;

const h = browserSuite('filters');
const step = h.step;
const wait = (probe, what, timeout = 30000) => until(probe, what, timeout);
let page;

before(async () => {
    ({page} = await h.openProfile({viewport: DESKTOP}));
    h.watch(page, {console: true});
});

const summary = () => page.locator('.summary').innerText();
const rowCount = () => page.locator('.results tbody tr').count();

step('the administrator signs in', async () => {
    await h.signInAsAdmin(page);
    await wait(async () => (await page.evaluate(() => location.hash)).startsWith('#/files'), 'the catalogue');
});

step('three entries of two types arrive', async () => {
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
    assert.ok(codes.every((c) => c === '成功'), `uploads: ${codes}`);
});

step('the filter bar suggests the catalogue\'s types and products', async () => {
    await page.goto(`${h.url}/#/files`);
    await page.reload();
    await wait(async () => (await page.locator('#filter-types option').count()) > 0, 'suggested types');
    assert.ok(await page.locator('.filter-bar').isVisible(), 'the filter bar is shown');
    const types = await page.locator('#filter-types option').evaluateAll((o) => o.map((x) => x.value));
    const products = await page.locator('#filter-products option').evaluateAll((o) => o.map((x) => x.value));
    // A shared catalogue may hold 50 busier values; ours are new, so only when there is room.
    if (types.length < 50) assert.ok(types.includes(typeA) && types.includes(typeB), `types: ${types.slice(0, 5)}`);
    if (products.length < 50) assert.ok(products.includes(`${token}-prod`), `products: ${products.slice(0, 5)}`);
});

step('a type narrows the words, and stays in the address', async () => {
    await page.fill('input[type=search]', token);
    await page.press('input[type=search]', 'Enter');
    await wait(async () => (await summary()).includes('共 3 个文件'), 'three hits for the words');
    await page.fill('input[name=type]', typeA);
    await page.press('input[name=type]', 'Enter');
    await wait(async () => (await summary()).includes('共 2 个文件（已筛选）'), 'two hits of the type');
    assert.ok((await rowCount()) === 2, 'two rows');
    const hash = decodeURIComponent(await page.evaluate(() => location.hash));
    assert.ok(hash.includes(`ft=${typeA}`), `address: ${hash}`);
    await page.reload();
    await wait(async () => (await summary()).includes('共 2 个文件（已筛选）'), 'the same after a reload');
    assert.ok((await page.inputValue('input[name=type]')) === typeA, 'the type field keeps its value');
});

step('dates narrow further: nothing was uploaded before 2000', async () => {
    await page.fill('input[name=to]', '2000-01-01');
    await page.press('input[name=type]', 'Enter');
    await wait(async () => (await summary()).includes('共 0 个文件（已筛选）'), 'no hits before 2000');
    await page.fill('input[name=to]', '');
    await page.fill('input[name=from]', '2000-01-01');
    await page.press('input[name=type]', 'Enter');
    await wait(async () => (await summary()).includes('共 2 个文件（已筛选）'), 'both since 2000');
});

step('clearing the filters gives the plain search back', async () => {
    await page.click('.filter-bar button');
    await wait(async () => /共 3 个文件，/.test(await summary()), 'three hits again');
    assert.ok((await page.inputValue('input[name=type]')) === '', 'the type field is empty');
});

step('no errors in the page', async () => {
    assert.ok(h.pageErrors.length === 0, `page errors: ${h.pageErrors.join(' | ')}`);
});
