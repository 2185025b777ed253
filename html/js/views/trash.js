// "回收站": removed entries with their kept versions, newest removal first.
// Each can be put back (under another name when its own is taken since) or
// deleted for good; the whole trash can be emptied. Administrators may show
// everyone's.

import {api, loginGone, ok} from '../api.js';
import {suggestFreeName} from '../collisions.js';
import {field, formatBytes, h, localTime} from '../dom.js';
import {isAdmin} from '../session.js';
import {confirmDialog, formDialog, pagedList, toast} from '../ui.js';

const PAGE_SIZE = 20;

function size(n) {
    return Number.isFinite(n) && n >= 0 ? formatBytes(n) : '—';
}

export function render(container, {login}) {
    const state = {page: 1, all: false};
    const summary = h('p', {class: 'summary', 'aria-live': 'polite'});
    const results = h('div', {class: 'results'});
    const pagerBox = h('div', {class: 'pager-box'});
    const allBox = isAdmin(login)
        ? h('label', {class: 'check'},
            h('input', {type: 'checkbox', name: 'all', id: 'trash-all', onchange: (e) => {
                state.all = e.target.checked;
                state.page = 1;
                load();
            }}), ' 显示所有用户的回收站')
        : null;
    const emptyBtn = h('button', {type: 'button', class: 'btn danger-outline', id: 'empty-trash', text: '清空回收站',
        onclick: () => emptyTrash()});
    let total = 0;

    container.append(h('section', {class: 'page'},
        h('div', {class: 'page-head'}, h('h1', {tabindex: '-1', text: '回收站'}),
            h('div', {class: 'head-actions'}, allBox, emptyBtn)),
        h('p', {class: 'muted', text: '删除的文件先放在这里，连同它们的历史版本；恢复后回到文件目录，彻底删除后无法找回。'}),
        summary, results, pagerBox));

    function failed(what, answer) {
        if (!loginGone(answer)) toast(`${what}失败：${answer.message || '未知错误'}`, 'error');
    }

    async function restore(row) {
        const sure = await confirmDialog({
            title: '恢复文件',
            message: `确定要把「${row.name}」恢复到文件目录吗？`,
            confirmLabel: '恢复',
        });
        if (!sure) return;
        const answer = await api.restoreFromTrash(row.id);
        if (ok(answer)) {
            toast(answer.message || '已恢复', 'success');
            load();
        } else if (answer.taken) {
            restoreUnderAnotherName(row, answer);
        } else {
            failed('恢复', answer);
        }
    }

    // The name is taken since the removal: the user picks another, starting
    // from the first free "name (n).ext".
    async function restoreUnderAnotherName(row, refusal) {
        const name = h('input', {type: 'text', name: 'name', value: await suggestFreeName(row.name), autocomplete: 'off',
            required: true});
        const restored = await formDialog({
            title: '改名恢复',
            submitLabel: '改名恢复',
            fields: [
                h('p', {class: 'muted wide', text: refusal.message || `同名文件已存在（上传者：${refusal.owner || '—'}），可改名恢复`}),
                field('新文件名', name, {wide: true}),
            ],
            submit: async () => {
                const wanted = name.value.trim();
                if (!wanted) return {ok: false, message: '请输入文件名'};
                const answer = await api.restoreFromTrash(row.id, wanted);
                if (ok(answer)) toast(answer.message || `已恢复为 “${wanted}”`, 'success');
                return {ok: ok(answer), message: loginGone(answer) ? '' : answer.message};
            },
        });
        if (restored) load();
    }

    async function purge(row) {
        const versions = row.versions > 0 ? `及其 ${row.versions} 个历史版本` : '';
        const sure = await confirmDialog({
            title: '彻底删除',
            message: `确定要彻底删除「${row.name}」${versions}吗？删除后无法恢复。`,
            confirmLabel: '彻底删除',
            danger: true,
        });
        if (!sure) return;
        const answer = await api.deleteFromTrash(row.id);
        if (ok(answer)) {
            toast(answer.message || '已彻底删除', 'success');
            load();
        } else {
            failed('删除', answer);
        }
    }

    async function emptyTrash() {
        const whose = state.all ? '所有用户回收站中的' : '回收站中的';
        const sure = await confirmDialog({
            title: '清空回收站',
            message: `确定要彻底删除${whose}全部 ${total} 个文件及其历史版本吗？删除后无法恢复。`,
            confirmLabel: '清空回收站',
            danger: true,
        });
        if (!sure) return;
        const answer = await api.emptyTrash(state.all);
        if (ok(answer)) {
            toast(Number.isFinite(answer.removed) ? `已清空回收站：彻底删除 ${answer.removed} 个文件` : answer.message || '已清空回收站',
                'success');
            state.page = 1;
            load();
        } else {
            failed('清空回收站', answer);
        }
    }

    function table(rows) {
        const head = ['文件名', ...(state.all ? ['所有者'] : []), '删除时间', '删除者', '大小', '历史版本', '操作'];
        const body = h('tbody');
        if (!rows.length) body.appendChild(h('tr', {class: 'empty'}, h('td', {colspan: String(head.length), text: '回收站是空的'})));
        for (const row of rows) {
            body.appendChild(h('tr', {dataset: {id: String(row.id), name: row.name}},
                h('td', {class: 'c-fname', 'data-label': '文件名'}, h('span', {class: 'fname', text: row.name}),
                    row.title && row.title !== row.name ? h('span', {class: 'muted small-text', text: ` ${row.title}`}) : null),
                state.all ? h('td', {'data-label': '所有者', text: row.uploader || '—'}) : null,
                h('td', {class: 'c-time', 'data-label': '删除时间', text: localTime(row.removedAt)}),
                h('td', {'data-label': '删除者', text: row.removedBy || '—'}),
                h('td', {'data-label': '大小', text: size(row.size)}),
                h('td', {'data-label': '历史版本', text: String(row.versions || 0)}),
                h('td', {class: 'c-actions', 'data-label': '操作'}, h('div', {class: 'row-actions'},
                    h('button', {type: 'button', class: 'btn small ghost', text: '恢复', 'aria-label': `恢复 ${row.name}`,
                        onclick: () => restore(row)}),
                    h('button', {type: 'button', class: 'btn small ghost danger-text', text: '彻底删除',
                        'aria-label': `彻底删除 ${row.name}`, onclick: () => purge(row)})))));
        }
        return h('div', {class: 'table-wrap'}, h('table', {class: 'grid trash-table'},
            h('caption', {class: 'sr-only', text: '回收站中的文件'}),
            h('thead', {}, h('tr', {}, head.map((t) => h('th', {scope: 'col', text: t})))), body));
    }

    const load = pagedList({container, state, pageSize: PAGE_SIZE, summary, results, pagerBox,
        fetchPage: async (page) => {
            const answer = await api.trash(state.all, page.pageid, page.pagesize);
            if (answer.unavailable) return {...answer, message: '此服务没有回收站'};
            total = ok(answer) ? answer.totalRows || 0 : 0;
            emptyBtn.disabled = total === 0;
            return answer;
        },
        table, counted: (n) => `${n} 个文件`, pagerLabel: '回收站分页'});

    load();
}
