// "活动日志": who did what and when, for administrators: filters by account,
// action, file and time range (UTC), newest first, paged, and what the
// filters find as a CSV file.

import {postForm} from '../api.js';
import {field, h} from '../dom.js';
import {pagedList} from '../ui.js';

const PAGE_SIZE = 50;

const ACTIONS = {
    'login': '登录',
    'logout': '退出',
    'upload': '上传',
    're-upload': '重新上传',
    'edit': '修改',
    'remove': '删除',
    'restore': '从回收站恢复',
    'purge': '彻底删除',
    'restore-version': '恢复历史版本',
    'delete-version': '删除历史版本',
    'download': '下载',
    'share-create': '创建分享',
    'share-revoke': '撤销分享',
    'share-download': '通过分享下载',
    'share-password-refused': '分享密码错误',
    'user-add': '添加用户',
    'user-change': '修改用户',
    'quota': '设置空间配额',
};

const OUTCOMES = {ok: '成功', refused: '拒绝', throttled: '限流', error: '出错'};

// "YYYY-MM-DDTHH:MM" of a date, in UTC, as the time inputs take it.
function utcInput(date) {
    return date.toISOString().slice(0, 16);
}

export function render(container) {
    const state = {page: 1};
    const account = h('input', {type: 'text', name: 'account', autocomplete: 'off'});
    const action = h('select', {name: 'action'},
        h('option', {value: '', text: '全部'}),
        Object.entries(ACTIONS).map(([value, label]) => h('option', {value, text: label})));
    const file = h('input', {type: 'text', name: 'file', autocomplete: 'off'});
    const from = h('input', {type: 'datetime-local', name: 'from', step: '1'});
    const to = h('input', {type: 'datetime-local', name: 'to', step: '1'});
    const exportLink = h('a', {class: 'btn ghost', href: '#', text: '导出 CSV', download: ''});
    const summary = h('p', {class: 'summary', 'aria-live': 'polite'});
    const results = h('div', {class: 'results'});
    const pagerBox = h('div', {class: 'pager-box'});

    function filters() {
        return {account: account.value.trim(), action: action.value, file: file.value.trim(),
            from: from.value, to: to.value};
    }

    // The export holds what the list shows for the filters on screen. It
    // takes a range; without one, the last 30 days up to now.
    function updateExport() {
        const f = filters();
        const now = new Date();
        const query = new URLSearchParams({
            from: f.from || utcInput(new Date(now.getTime() - 30 * 86400000)),
            to: f.to || utcInput(new Date(now.getTime() + 60000)),
        });
        for (const key of ['account', 'action', 'file']) {
            if (f[key]) query.set(key, f[key]);
        }
        exportLink.href = `/api/activity/export?${query}`;
    }

    const form = h('form', {class: 'filters activity-filters', onsubmit: (e) => {
        e.preventDefault();
        state.page = 1;
        load();
    }},
    field('账号', account),
    field('操作', action),
    field('文件（编号或名称）', file),
    field('起始时间（UTC）', from),
    field('截止时间（UTC，不含）', to),
    h('div', {class: 'actions'},
        h('button', {type: 'submit', class: 'btn primary', text: '查询'}),
        exportLink));
    form.addEventListener('input', updateExport);
    updateExport();

    container.append(h('section', {class: 'page'},
        h('div', {class: 'page-head'}, h('h1', {tabindex: '-1', text: '活动日志'})),
        form, summary, results, pagerBox));

    function table(rows) {
        const head = ['时间（UTC）', '账号', '地址', '操作', '文件', '结果', '说明'];
        const body = h('tbody');
        if (!rows.length) body.appendChild(h('tr', {class: 'empty'}, h('td', {colspan: String(head.length), text: '没有符合条件的记录'})));
        for (const row of rows) {
            const name = row.fileName || (row.fileId ? `#${row.fileId}` : '');
            const fileCell = row.fileId && row.action !== 'remove'
                ? h('a', {href: `#/file/${encodeURIComponent(row.fileId)}`, text: name})
                : name;
            body.appendChild(h('tr', {dataset: {id: String(row.id)}},
                h('td', {'data-label': '时间', text: String(row.time || '').slice(0, 23)}),
                h('td', {'data-label': '账号', text: row.account}),
                h('td', {'data-label': '地址', text: row.client}),
                h('td', {'data-label': '操作', text: ACTIONS[row.action] || row.action}),
                h('td', {'data-label': '文件'}, fileCell),
                h('td', {class: `outcome ${row.outcome}`, 'data-label': '结果', text: OUTCOMES[row.outcome] || row.outcome}),
                h('td', {'data-label': '说明', text: row.detail})));
        }
        return h('div', {class: 'table-wrap'}, h('table', {class: 'grid activity-table'},
            h('caption', {class: 'sr-only', text: '活动记录'}),
            h('thead', {}, h('tr', {}, head.map((t) => h('th', {scope: 'col', text: t})))), body));
    }

    const load = pagedList({container, state, pageSize: PAGE_SIZE, summary, results, pagerBox,
        fetchPage: (page) => postForm('/api/activity/list', {...filters(), ...page}),
        table, counted: (n) => `${n} 条记录`, pagerLabel: '活动日志分页'});

    load();
}
