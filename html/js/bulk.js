// Many catalogue entries at once: one ZIP archive of a selection or of a
// search's hits, and removal of a selection with one confirmation.

import {api, ok, settle} from './api.js';
import {trashAvailable} from './catalogue.js';
import {h} from './dom.js';
import {confirmDialog, toast} from './ui.js';

let frame = null;

// The archive is fetched by the browser itself, as a form posted into a
// hidden frame: it arrives as a download saved to disk while it streams,
// never held in the page's memory. A refusal (a text answer instead of an
// attachment) loads into the frame, where it is read and shown.
function hiddenFrame() {
    if (frame && frame.isConnected) return frame;
    frame = h('iframe', {name: 'archive-frame', id: 'archive-frame', title: '压缩包下载', hidden: true,
        tabindex: '-1', 'aria-hidden': 'true'});
    frame.addEventListener('load', () => {
        let text = '';
        try {
            text = frame.contentDocument?.body?.innerText?.trim() || '';
        } catch {
            return;
        }
        if (!text) return;
        if (text === '权限不足!') {
            settle({message: '请重新登录'});
            return;
        }
        toast(`无法下载压缩包：${text}`, 'error');
    });
    document.body.appendChild(frame);
    return frame;
}

// Downloads the entries `ids`, or all hits of `query` (narrowed by `filter`:
// type, product, uploader, from, to) when no ids are given.
export function downloadArchive({ids = [], query = null, filter = {}} = {}) {
    hiddenFrame();
    const form = h('form', {method: 'POST', action: '/api/archive', target: 'archive-frame', hidden: true});
    if (ids.length) {
        for (const id of ids) form.appendChild(h('input', {type: 'hidden', name: 'id', value: String(id)}));
    } else {
        form.appendChild(h('input', {type: 'hidden', name: 'query', value: query || ''}));
        for (const [name, value] of Object.entries(filter)) {
            if (value) form.appendChild(h('input', {type: 'hidden', name, value}));
        }
    }
    document.body.appendChild(form);
    form.submit();
    setTimeout(() => form.remove(), 1000);
    toast('正在打包下载…', 'info', 2500);
}

// Asks once for all of them; resolves to the service's answer, or null when
// the user changed their mind.
export async function removeEntries(entries) {
    const names = entries.map((e) => e.name);
    const shown = names.slice(0, 5).join('、') + (names.length > 5 ? ` 等 ${names.length} 个文件` : '');
    const trash = trashAvailable();
    const sure = await confirmDialog({
        title: trash ? '把所选文件移到回收站' : '删除所选文件',
        message: trash
            ? `确定要把 ${entries.length} 个文件（${shown}）移到回收站吗？在回收站中可以恢复它们。`
            : `确定要删除 ${entries.length} 个文件（${shown}）吗？文件将从目录和存储中移除，无法恢复。`,
        confirmLabel: trash ? `把 ${entries.length} 个文件移到回收站` : `删除 ${entries.length} 个文件`,
        danger: true,
    });
    if (!sure) return null;
    const answer = await api.removeFiles(entries.map((e) => e.id));
    const removed = Array.isArray(answer.removed) ? answer.removed : [];
    const refused = Array.isArray(answer.refused) ? answer.refused : [];
    if (ok(answer)) {
        toast(trash ? `已把 ${removed.length} 个文件移到回收站` : `已删除 ${removed.length} 个文件`, 'success');
    } else if (removed.length || refused.length) {
        const byId = new Map(entries.map((e) => [String(e.id), e.name]));
        const why = refused.slice(0, 3).map((r) => `${byId.get(String(r.id)) || r.id}：${r.message}`).join('；');
        toast(`已删除 ${removed.length} 个，${refused.length} 个未删除（${why}${refused.length > 3 ? '…' : ''}）`, 'error');
    } else {
        toast(`删除失败：${answer.message || '未知错误'}`, 'error');
    }
    return answer;
}
