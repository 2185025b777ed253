// "我的分享": the signed-in user's share links (an administrator may show
// everyone's), with their state and a way to revoke them.

import {loginGone, ok} from '../api.js';
import {h} from '../dom.js';
import {isAdmin} from '../session.js';
import {shareApi} from '../share.js';
import {confirmDialog, pagedList, toast} from '../ui.js';

const PAGE_SIZE = 20;

const STATES = {
    active: '有效',
    expired: '已过期',
    revoked: '已撤销',
    used: '次数已用完',
    removed: '文件已删除',
    disabled: '所有者已停用',
};

function when(iso) {
    const d = new Date(iso);
    return Number.isNaN(d.getTime()) ? iso || '—' : d.toLocaleString();
}

export function render(container, {login}) {
    const state = {page: 1, all: false};
    const summary = h('p', {class: 'summary', 'aria-live': 'polite'});
    const results = h('div', {class: 'results'});
    const pagerBox = h('div', {class: 'pager-box'});
    const allBox = isAdmin(login)
        ? h('label', {class: 'check'},
            h('input', {type: 'checkbox', name: 'all', onchange: (e) => {
                state.all = e.target.checked;
                state.page = 1;
                load();
            }}), ' 显示所有用户的分享')
        : null;

    container.append(h('section', {class: 'page'},
        h('div', {class: 'page-head'}, h('h1', {tabindex: '-1', text: '我的分享'}), allBox),
        h('p', {class: 'muted', text: '分享链接只在创建时显示一次；这里可以查看它们的状态并撤销。'}),
        summary, results, pagerBox));

    async function revoke(row) {
        const sure = await confirmDialog({
            title: '撤销分享',
            message: `确定要撤销「${row.name}」的分享链接吗？撤销后链接立即失效。`,
            confirmLabel: '撤销',
            danger: true,
        });
        if (!sure) return;
        const answer = await shareApi.revoke(row.id);
        if (ok(answer)) {
            toast(answer.message || '分享链接已撤销', 'success');
            load();
        } else if (!loginGone(answer)) {
            toast(`撤销失败：${answer.message || '未知错误'}`, 'error');
        }
    }

    function table(rows) {
        const head = ['文件', ...(state.all ? ['所有者'] : []), '创建时间', '到期时间', '密码', '下载次数', '状态', '操作'];
        const body = h('tbody');
        if (!rows.length) body.appendChild(h('tr', {class: 'empty'}, h('td', {colspan: String(head.length), text: '还没有分享链接'})));
        for (const row of rows) {
            const file = row.fileId ? h('a', {href: `#/file/${encodeURIComponent(row.fileId)}`, text: row.name || `#${row.fileId}`}) : row.name || '—';
            body.appendChild(h('tr', {dataset: {id: String(row.id)}},
                h('td', {'data-label': '文件'}, file),
                state.all ? h('td', {'data-label': '所有者', text: row.owner}) : null,
                h('td', {'data-label': '创建时间', text: when(row.created)}),
                h('td', {'data-label': '到期时间', text: when(row.expires)}),
                h('td', {'data-label': '密码', text: row.password ? '有' : '无'}),
                h('td', {'data-label': '下载次数', text: row.limit ? `${row.downloads} / ${row.limit}` : String(row.downloads)}),
                h('td', {class: `share-state ${row.state}`, 'data-label': '状态',
                    text: (STATES[row.state] || row.state) + (row.state === 'revoked' && row.revokedBy && row.revokedBy !== row.owner ? `（${row.revokedBy}）` : '')}),
                h('td', {class: 'c-actions', 'data-label': '操作'},
                    row.state === 'active' || row.state === 'used'
                        ? h('button', {type: 'button', class: 'btn small ghost danger-text', text: '撤销',
                            'aria-label': `撤销 ${row.name} 的分享`, onclick: () => revoke(row)})
                        : null)));
        }
        return h('div', {class: 'table-wrap'}, h('table', {class: 'grid shares-table'},
            h('caption', {class: 'sr-only', text: '分享链接'}),
            h('thead', {}, h('tr', {}, head.map((t) => h('th', {scope: 'col', text: t})))), body));
    }

    const load = pagedList({container, state, pageSize: PAGE_SIZE, summary, results, pagerBox,
        fetchPage: (page) => shareApi.list({all: state.all ? '1' : '0', ...page}),
        table, counted: (n) => `${n} 个分享链接`, pagerLabel: '分享分页'});

    load();
}
