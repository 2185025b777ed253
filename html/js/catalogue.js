// Pieces of the catalogue used on several pages: download links, deletion and
// what the last search told about each entry.

import {api, loginGone, ok} from './api.js';
import {h} from './dom.js';
import {getLogin} from './session.js';
import {shareButton} from './share.js';
import {confirmDialog, toast} from './ui.js';

// The download route's first segment. The stored path and the download link
// share their last two segments, so a details page can rebuild the link.
const DOWNLOAD_PREFIX = '9c1f7a3e0b6d4825e7f0c3a9b1d56e42';
const SEEN_KEY = 'varnelo.seen';

// Search hits by id, so that the details page knows the entry's download link
// and whether it may be edited without asking again.
export function rememberRows(rows) {
    let seen = {};
    try {
        seen = JSON.parse(sessionStorage.getItem(SEEN_KEY) || '{}') || {};
    } catch {
        seen = {};
    }
    for (const row of rows) seen[row.id] = {download: row.download, editable: row.editable, fname: row.fname};
    const ids = Object.keys(seen);
    // Bounded, so a long session does not grow it without end.
    for (const id of ids.slice(0, Math.max(0, ids.length - 500))) delete seen[id];
    sessionStorage.setItem(SEEN_KEY, JSON.stringify(seen));
}

export function seenRow(id) {
    try {
        return (JSON.parse(sessionStorage.getItem(SEEN_KEY) || '{}') || {})[id] || null;
    } catch {
        return null;
    }
}

export function linkFromPath(path) {
    const parts = String(path || '').split('/').filter(Boolean);
    if (parts.length < 2) return '';
    const [year, name] = parts.slice(-2);
    return /^[0-9a-f]{32}$/.test(year) && /^[0-9a-f]{32}$/.test(name) ? `/${DOWNLOAD_PREFIX}/${year}/${name}` : '';
}

// Asks the service first and fetches nothing of the file itself, so that one
// click is one download.
export async function startDownload(link, name) {
    const answer = await api.downloadCheck(link);
    if (!ok(answer)) {
        if (!loginGone(answer)) toast(`下载失败：${answer.message || '未知错误'}`, 'error');
        return false;
    }
    // The service names the file through Content-Disposition; the attribute
    // only makes the browser save instead of showing it.
    const a = h('a', {href: link, download: name || '', hidden: true});
    document.body.appendChild(a);
    a.click();
    a.remove();
    return true;
}

export function downloadLink(link, name, opts = {}) {
    return h('a', {
        href: link,
        download: name || '',
        class: opts.class || null,
        title: opts.title || `下载 ${name || ''}`.trim(),
        'aria-label': opts.label || null,
        text: opts.text || name || '下载',
        onclick: (e) => {
            e.preventDefault();
            startDownload(link, name);
        },
    });
}

// The catalogue database keeps removed entries when it gives the "回收站"
// menu; without it a removal is for good, and the question says so.
export function trashAvailable(login = getLogin()) {
    return Boolean(login && (login.menus || []).some((m) => m.name === 'trash'));
}

// Asks first; resolves true when the entry is gone.
export async function deleteEntry(id, displayName) {
    const trash = trashAvailable();
    const sure = await confirmDialog({
        title: trash ? '移到回收站' : '删除文件',
        message: trash
            ? `确定要把「${displayName}」移到回收站吗？在回收站中可以恢复它和它的历史版本。`
            : `确定要删除「${displayName}」吗？文件将从目录和存储中移除，无法恢复。`,
        confirmLabel: trash ? '移到回收站' : '删除',
        danger: true,
    });
    if (!sure) return false;
    const answer = await api.removeFile(id);
    if (ok(answer)) {
        toast(answer.message || '删除文件成功', 'success');
        return true;
    }
    toast(`删除失败：${answer.message || '未知错误'}`, 'error');
    return false;
}

// The table of search hits, used by the catalogue and the upload page. With
// `selection` (a Map of id to file name, kept by the caller across pages)
// every row gets a checkbox and the head one that selects the whole page;
// `onSelect` hears of every change.
export function hitsTable(rows, {onChanged, caption, selection, onSelect} = {}) {
    const head = ['文件名', '标题', '产品', '类型', '时间', '上传者', '操作'];
    const boxes = [];
    let all = null;
    const syncAll = () => {
        if (!all) return;
        const checked = boxes.filter((b) => b.checked).length;
        all.checked = boxes.length > 0 && checked === boxes.length;
        all.indeterminate = checked > 0 && checked < boxes.length;
    };
    if (selection) {
        all = h('input', {type: 'checkbox', class: 'select-all', 'aria-label': '选择本页全部文件',
            disabled: rows.length === 0,
            onchange: () => {
                for (const box of boxes) {
                    box.checked = all.checked;
                    if (all.checked) selection.set(box.value, box.dataset.name);
                    else selection.delete(box.value);
                }
                onSelect?.();
            }});
    }
    const table = h('table', {class: `grid files-table${selection ? ' selectable' : ''}`},
        caption ? h('caption', {class: 'sr-only', text: caption}) : null,
        h('thead', {}, h('tr', {},
            selection ? h('th', {scope: 'col', class: 'c-select'}, all) : null,
            head.map((t) => h('th', {scope: 'col', text: t})))));
    const body = h('tbody');
    if (!rows.length) {
        body.appendChild(h('tr', {class: 'empty'}, h('td', {colspan: String(head.length + (selection ? 1 : 0)),
            text: '没有找到匹配的文件'})));
    }
    for (const row of rows) {
        const details = `#/file/${encodeURIComponent(row.id)}`;
        const actions = h('div', {class: 'row-actions'},
            downloadLink(row.download, row.fname, {class: 'btn small ghost', text: '下载', label: `下载 ${row.fname}`}),
            h('a', {class: 'btn small ghost', href: details, text: '详情', 'aria-label': `${row.fname} 的详情`}),
            shareButton(row.id, row.fname));
        if (row.editable) {
            actions.append(
                h('a', {class: 'btn small ghost', href: `${details}?edit=1`, text: '编辑', 'aria-label': `编辑 ${row.fname}`}),
                h('button', {type: 'button', class: 'btn small ghost danger-text', text: '删除',
                    'aria-label': `删除 ${row.fname}`,
                    onclick: async () => {
                        if (await deleteEntry(row.id, row.fname) && onChanged) onChanged('deleted');
                    }}));
        }
        let box = null;
        if (selection) {
            box = h('input', {type: 'checkbox', class: 'select-row', value: row.id, dataset: {name: row.fname},
                'aria-label': `选择 ${row.fname}`,
                onchange: () => {
                    if (box.checked) selection.set(row.id, row.fname);
                    else selection.delete(row.id);
                    syncAll();
                    onSelect?.();
                }});
            box.checked = selection.has(row.id);
            boxes.push(box);
        }
        body.appendChild(h('tr', {dataset: {id: row.id}},
            box ? h('td', {class: 'c-select', 'data-label': '选择'}, box) : null,
            h('td', {class: 'c-fname', 'data-label': '文件名'}, downloadLink(row.download, row.fname, {class: 'fname'})),
            h('td', {class: 'c-title', 'data-label': '标题'}, h('a', {href: details, text: row.name || row.fname})),
            h('td', {'data-label': '产品', text: row.product || '—'}),
            h('td', {'data-label': '类型', text: row.type || '—'}),
            h('td', {class: 'c-time', 'data-label': '时间', text: row.time || '—'}),
            h('td', {'data-label': '上传者', text: row.uploader || '—'}),
            h('td', {class: 'c-actions', 'data-label': '操作'}, actions)));
    }
    table.appendChild(body);
    syncAll();
    return h('div', {class: 'table-wrap'}, table);
}
