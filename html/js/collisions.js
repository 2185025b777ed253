// Before a batch sends any byte: which of its names are taken already, what
// the user wants for each of them (replace, keeping the old bytes as a version;
// another name; or skip), and whether the batch fits the user's quota. One
// check for the whole batch, however many files a folder has.

import {api, ok} from './api.js';
import {formatBytes, h} from './dom.js';
import {modal} from './ui.js';

// The most names the service checks in one request.
const CHECK_LIMIT = 1000;
// Candidates asked for per renamed file in one round.
const CANDIDATES = 5;
const MAX_SUFFIX = 1000;

// "dir/name.ext" -> "dir/name (n).ext"; the extension is the part after the
// last dot of the file's own name, and a name with none (or only a leading
// dot) takes the number at its end.
export function numberedName(name, n) {
    const slash = name.lastIndexOf('/');
    const dir = name.slice(0, slash + 1);
    const base = name.slice(slash + 1);
    const dot = base.lastIndexOf('.');
    if (dot <= 0) return `${dir}${base} (${n})`;
    return `${dir}${base.slice(0, dot)} (${n})${base.slice(dot)}`;
}

// The service's verdict on `names`, in as few requests as it takes:
// {unavailable} when the service has no such check, {failed, message} when it
// refused, otherwise {byName: Map(name -> row), quota: {used, limit, fits}}.
export async function checkNames(names, sizes) {
    const byName = new Map();
    const quota = {used: 0, limit: 0, fits: true};
    for (let from = 0; from < names.length; from += CHECK_LIMIT) {
        const part = names.slice(from, from + CHECK_LIMIT);
        const answer = await api.uploadCheck(part, sizes ? sizes.slice(from, from + CHECK_LIMIT) : null);
        if (answer.unavailable) return {unavailable: true};
        if (!ok(answer)) return {failed: true, answer};
        const rows = Array.isArray(answer.rows) ? answer.rows : [];
        // The rows come in the order of the names; by that order, a name the
        // service spells differently still finds its row.
        const inOrder = rows.length === part.length;
        rows.forEach((row, i) => byName.set(inOrder ? part[i] : row.name, row));
        if (answer.quota) {
            quota.used = Number(answer.quota.used) || 0;
            quota.limit = Number(answer.quota.limit) || 0;
            if (answer.quota.fits === false) quota.fits = false;
        }
    }
    // Parts checked one by one each fit; together they may not.
    if (sizes && quota.limit > 0 && quota.used + sizes.reduce((a, b) => a + b, 0) > quota.limit) quota.fits = false;
    return {byName, quota};
}

export function quotaText(quota, batchBytes) {
    const left = Math.max(0, quota.limit - quota.used);
    return `空间不足，本次未上传任何文件：这批文件共 ${formatBytes(batchBytes)}，已用 ${formatBytes(quota.used)}，`
        + `配额 ${formatBytes(quota.limit)}，剩余 ${formatBytes(left)}。`;
}

// Asks what to do with one taken name. Resolves {choice, all} or null when
// the dialog was closed (the whole batch waits then).
function ask(name, row, more) {
    return new Promise((resolve) => {
        let choice = null;
        const owner = row.owner || '其他用户';
        const choose = (c) => () => {
            choice = c;
            dialog.close('chosen');
        };
        const allBox = h('input', {type: 'checkbox', name: 'apply-all', id: `apply-all-${Math.random().toString(36).slice(2, 8)}`});
        const buttons = [];
        if (row.mayReplace) {
            buttons.push(h('button', {type: 'button', class: 'btn primary', dataset: {choice: 'replace'},
                text: '覆盖（保留旧版本）', onclick: choose('replace')}));
        }
        const rename = h('button', {type: 'button', class: `btn${row.mayReplace ? '' : ' primary'}`, dataset: {choice: 'rename'},
            text: '改名', onclick: choose('rename')});
        buttons.push(rename,
            h('button', {type: 'button', class: 'btn', dataset: {choice: 'skip'}, text: '跳过', onclick: choose('skip')}));
        const text = row.mayReplace
            ? `“${name}” 已存在（上传者：${owner}）。覆盖后，现在的内容作为历史版本保留。`
            : `“${name}” 已由 ${owner} 上传，你不能覆盖`;
        const dialog = modal(row.mayReplace ? '同名文件已存在' : '不能覆盖同名文件', h('div', {class: 'dialog-body'},
            h('p', {class: 'confirm-text collision-text', id: `${allBox.id}-text`, text}),
            more > 0 ? h('label', {class: 'check', for: allBox.id}, allBox, ` 应用到全部（本批还有 ${more} 个同名文件）`) : null,
            h('div', {class: 'dialog-actions'}, buttons)), 'narrow collision');
        dialog.setAttribute('aria-describedby', `${allBox.id}-text`);
        dialog.dataset.name = name;
        dialog.addEventListener('close', () => resolve(choice ? {choice, all: allBox.checked} : null));
        rename.focus();
    });
}

// Free names for the entries to be renamed, checked against the service and
// against the other names of the batch: "x (1).y", "x (2).y"… Resolves a Map
// (item -> name), or null when the service could not be asked.
async function freeNames(items, batchNames) {
    const taken = new Set(batchNames.map((n) => n.toLowerCase()));
    const chosen = new Map();
    let pending = items;
    for (let start = 1; pending.length && start <= MAX_SUFFIX; start += CANDIDATES) {
        const candidates = [];
        for (const item of pending) {
            for (let n = start; n < start + CANDIDATES; n++) candidates.push(numberedName(item.name, n));
        }
        const check = await checkNames(candidates, null);
        if (check.failed) return null;
        const known = check.byName || new Map();
        const next = [];
        for (const item of pending) {
            let found = '';
            for (let n = start; n < start + CANDIDATES && !found; n++) {
                const name = numberedName(item.name, n);
                if (!taken.has(name.toLowerCase()) && !known.get(name)?.exists) found = name;
            }
            if (found) {
                taken.add(found.toLowerCase());
                chosen.set(item, found);
            } else {
                next.push(item);
            }
        }
        pending = next;
    }
    return pending.length ? null : chosen;
}

// Settles a batch of queue items ({name, file}) before it is sent. Resolves
// {go: true, plan: Map(item -> {action: 'upload'|'skip', name, note})} or
// {go: false, message, kind} when nothing may be sent.
export async function planBatch(items) {
    const names = items.map((i) => i.name);
    const sizes = items.map((i) => i.file.size);
    const plan = new Map(items.map((i) => [i, {action: 'upload', name: i.name, note: ''}]));
    const check = await checkNames(names, sizes);
    if (check.unavailable) return {go: true, plan};
    if (check.failed) {
        return {go: false, kind: 'check', message: `上传前检查失败：${check.answer.message || '未知错误'}`, answer: check.answer};
    }
    if (!check.quota.fits) {
        return {go: false, kind: 'quota', message: quotaText(check.quota, sizes.reduce((a, b) => a + b, 0))};
    }
    const taken = items.filter((i) => check.byName.get(i.name)?.exists);
    let forAll = null;
    const renames = [];
    for (const [index, item] of taken.entries()) {
        const row = check.byName.get(item.name);
        let choice = forAll && (forAll !== 'replace' || row.mayReplace) ? forAll : null;
        if (!choice) {
            const answer = await ask(item.name, row, taken.length - index - 1);
            if (!answer) return {go: false, kind: 'cancel', message: '已取消上传，没有发送任何文件'};
            choice = answer.choice;
            if (answer.all) forAll = choice;
        }
        const step = plan.get(item);
        if (choice === 'skip') {
            step.action = 'skip';
            step.note = `已跳过：同名文件已存在（上传者：${row.owner || '其他用户'}）`;
        } else if (choice === 'rename') {
            renames.push(item);
        } else {
            step.note = '已覆盖，旧内容保留为历史版本';
        }
    }
    if (renames.length) {
        const names = await freeNames(renames, items.map((i) => i.name));
        if (!names) return {go: false, kind: 'check', message: '无法为同名文件找到可用的新名称'};
        for (const [item, name] of names) {
            const step = plan.get(item);
            step.name = name;
            step.note = `已改名为 “${name}”`;
        }
    }
    return {go: true, plan};
}

// The first "name (n).ext" the service does not have: what a restore under
// another name suggests. Falls back to "name (1).ext" when it cannot ask.
export async function suggestFreeName(name) {
    const names = await freeNames([{name}], [name]);
    return names ? [...names.values()][0] : numberedName(name, 1);
}
