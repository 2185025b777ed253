// User administration: the paged list, adding users, changing their data,
// status, password and space quota.

import {api, loginGone, ok} from '../api.js';
import {byteLength, clear, field, formatBytes, h} from '../dom.js';
import {roleTitle} from '../session.js';
import {confirmDialog, formDialog, pager, pageSizeSelect, toast} from '../ui.js';

const PAGE_SIZES = [10, 15, 20, 50];
const ACTIVE = '100';
const DISABLED = '0';

export function statusTitle(status) {
    return status === ACTIVE ? '正常' : `已停用${status && status !== DISABLED ? `（${status}）` : ''}`;
}

function roleSelect(value, disabled) {
    const roles = ['user', 'admin'];
    if (value && !roles.includes(value)) roles.push(value);
    return h('select', {name: 'role', disabled: disabled || null},
        roles.map((r) => h('option', {value: r, text: roleTitle(r), selected: r === (value || 'user') ? true : null})));
}

function statusSelect(value, disabled) {
    const values = [ACTIVE, DISABLED];
    if (value && !values.includes(value)) values.push(value);
    return h('select', {name: 'status', disabled: disabled || null},
        values.map((s) => h('option', {value: s, text: statusTitle(s), selected: s === (value || ACTIVE) ? true : null})));
}

// The service's own rules, checked before sending so the user learns at once.
export function checkNewUser({account, name, password}) {
    if (byteLength(account) < 6) return '用户名不能低于6字节';
    if (byteLength(name) < 2) return '用户姓名不能少于2字节';
    if (byteLength(password) < 8) return '密码不能低于8字节';
    if (byteLength(password) > 16) return '密码不能超过16字节';
    return '';
}

export function checkPassword(password, again) {
    const n = byteLength(password);
    if (n < 6 || n > 16) return '密码长度应介于6至16之间';
    if (again !== undefined && password !== again) return '两次输入的密码不一致';
    return '';
}

export function passwordDialog(account, title = `设置 ${account} 的密码`) {
    const password = h('input', {type: 'password', name: 'password', autocomplete: 'new-password', required: true});
    const again = h('input', {type: 'password', name: 'again', autocomplete: 'new-password', required: true});
    return formDialog({
        title,
        submitLabel: '修改密码',
        fields: [
            field('新密码', password, {hint: '6 至 16 字节', wide: true}),
            field('确认新密码', again, {wide: true}),
        ],
        submit: async () => {
            const problem = checkPassword(password.value, again.value);
            if (problem) return {ok: false, message: problem};
            const answer = await api.modifyUser({account, password: password.value});
            if (ok(answer)) toast(answer.message || '修改成功', 'success');
            return {ok: ok(answer), message: loginGone(answer) ? '' : answer.message};
        },
    });
}

export function render(container, {login}) {
    const state = {page: 1, size: 15};
    let seq = 0;
    const summary = h('p', {class: 'summary', 'aria-live': 'polite'});
    const results = h('div', {class: 'results'});
    const pagerBox = h('div', {class: 'pager-box'});
    const sizeSelect = pageSizeSelect(state.size, PAGE_SIZES, (n) => {
        state.size = n;
        state.page = 1;
        load();
    });

    container.append(h('section', {class: 'page'},
        h('div', {class: 'page-head'},
            h('h1', {tabindex: '-1', text: '用户管理'}),
            h('button', {type: 'button', class: 'btn primary', id: 'add-user', text: '添加用户', onclick: addUser})),
        h('div', {class: 'toolbar'}, summary, sizeSelect),
        results, pagerBox),
        damagedFiles());

    async function addUser() {
        const inputs = {
            account: h('input', {type: 'text', name: 'account', autocomplete: 'off', autocapitalize: 'off', required: true}),
            name: h('input', {type: 'text', name: 'name', autocomplete: 'off', required: true}),
            password: h('input', {type: 'password', name: 'password', autocomplete: 'new-password', required: true}),
            depart: h('input', {type: 'text', name: 'depart', autocomplete: 'off'}),
            role: roleSelect('user'),
        };
        const added = await formDialog({
            title: '添加用户',
            submitLabel: '添加',
            fields: [
                field('账号', inputs.account, {hint: '至少 6 字节，用于登录'}),
                field('姓名', inputs.name, {hint: '至少 2 字节'}),
                field('初始密码', inputs.password, {hint: '8 至 16 字节'}),
                field('部门', inputs.depart),
                field('角色', inputs.role),
            ],
            submit: async () => {
                const fields = Object.fromEntries(Object.entries(inputs).map(([k, el]) => [k, el.value]));
                const problem = checkNewUser(fields);
                if (problem) return {ok: false, message: problem};
                const answer = await api.addUser(fields);
                if (ok(answer)) toast(`已添加用户 ${fields.account}`, 'success');
                return {ok: ok(answer), message: loginGone(answer) ? '' : answer.message};
            },
        });
        if (added) load();
    }

    async function editUser(user) {
        const self = user.account === login.account;
        const inputs = {
            name: h('input', {type: 'text', name: 'name', value: user.name}),
            depart: h('input', {type: 'text', name: 'depart', value: user.depart}),
            role: roleSelect(user.role, self),
            status: statusSelect(user.status, self),
        };
        const changed = await formDialog({
            title: `编辑用户 ${user.account}`,
            fields: [
                field('账号', h('input', {type: 'text', value: user.account, readonly: true, disabled: true})),
                field('姓名', inputs.name),
                field('部门', inputs.depart),
                field('角色', inputs.role, self ? {hint: '不能修改自己的角色'} : {}),
                field('状态', inputs.status, self ? {hint: '不能停用自己的账号'} : {}),
            ],
            submit: async () => {
                const answer = await api.modifyUser({
                    account: user.account,
                    name: inputs.name.value,
                    depart: inputs.depart.value,
                    status: inputs.status.value,
                    role: inputs.role.value,
                    password: '',
                });
                if (ok(answer)) toast(answer.message || '修改成功', 'success');
                return {ok: ok(answer), message: loginGone(answer) ? '' : answer.message};
            },
        });
        if (changed) load();
    }

    async function toggleStatus(user) {
        const enable = user.status !== ACTIVE;
        if (!enable) {
            const sure = await confirmDialog({
                title: '停用用户',
                message: `确定要停用用户「${user.name || user.account}」吗？停用后该用户将无法登录。`,
                confirmLabel: '停用',
                danger: true,
            });
            if (!sure) return;
        }
        const answer = await api.modifyUser({
            account: user.account,
            name: user.name,
            depart: user.depart,
            status: enable ? ACTIVE : DISABLED,
            role: user.role,
            password: '',
        });
        if (ok(answer)) {
            toast(enable ? `已启用 ${user.account}` : `已停用 ${user.account}`, 'success');
            load();
        } else if (!loginGone(answer)) {
            toast(`操作失败：${answer.message || '未知错误'}`, 'error');
        }
    }

    // Each user's space, when the service counts it: null otherwise.
    let space = null;

    async function setQuota(user) {
        const current = space?.get(user.account)?.quota || 0;
        const gb = current && current % (1024 ** 3) === 0;
        const amount = h('input', {type: 'number', name: 'amount', min: '0', step: 'any', inputmode: 'decimal',
            value: current ? String(+(current / (gb ? 1024 ** 3 : 1024 ** 2)).toFixed(1)) : ''});
        const unit = h('select', {name: 'unit', 'aria-label': '单位'},
            h('option', {value: 'MB', text: 'MB', selected: gb ? null : true}),
            h('option', {value: 'GB', text: 'GB', selected: gb ? true : null}));
        const changed = await formDialog({
            title: `设置 ${user.account} 的空间配额`,
            submitLabel: '保存配额',
            fields: [
                h('p', {class: 'muted wide', text: `当前：${current ? formatBytes(current) : '不限'}。配额计入当前文件、历史版本和回收站。`}),
                field('配额', amount, {hint: '留空或 0 表示不限'}),
                field('单位', unit),
            ],
            submit: async () => {
                const text = amount.value.trim();
                const value = text === '' ? 0 : Number(text);
                if (!Number.isFinite(value) || value < 0) return {ok: false, message: '配额须为不小于 0 的数'};
                const bytes = Math.round(value * (unit.value === 'GB' ? 1024 ** 3 : 1024 ** 2));
                const answer = await api.setQuota(user.account, bytes);
                if (ok(answer)) toast(bytes ? `已把 ${user.account} 的配额设为 ${formatBytes(bytes)}` : `已取消 ${user.account} 的配额`, 'success');
                return {ok: ok(answer), message: loginGone(answer) ? '' : answer.message};
            },
        });
        if (changed) load();
    }

    function spaceCell(user) {
        const used = space?.get(user.account);
        if (!used) return h('td', {'data-label': '空间', class: 'c-space', text: '—'});
        const quota = Number(used.quota) || 0;
        return h('td', {'data-label': '空间', class: 'c-space',
            title: `当前文件 ${formatBytes(used.current)}，历史版本 ${formatBytes(used.versions)}，回收站 ${formatBytes(used.trash)}`},
        `${formatBytes(used.total)} / ${quota ? formatBytes(quota) : '不限'}`);
    }

    function table(users) {
        const head = ['账号', '姓名', '角色', '部门', '状态', ...(space ? ['空间 / 配额'] : []), '创建时间', '操作'];
        const body = h('tbody');
        if (!users.length) body.append(h('tr', {class: 'empty'}, h('td', {colspan: String(head.length), text: '暂无用户'})));
        for (const user of users) {
            const self = user.account === login.account;
            body.append(h('tr', {dataset: {account: user.account}},
                h('td', {'data-label': '账号'}, h('span', {class: 'mono'}, user.account,
                    self ? h('span', {class: 'tag', text: '我'}) : null)),
                h('td', {'data-label': '姓名', text: user.name || '—'}),
                h('td', {'data-label': '角色'}, h('span', {class: `tag role-${user.role}`, text: roleTitle(user.role)})),
                h('td', {'data-label': '部门', text: user.depart || '—'}),
                h('td', {'data-label': '状态'},
                    h('span', {class: `tag ${user.status === ACTIVE ? 'ok' : 'off'}`, text: statusTitle(user.status)})),
                space ? spaceCell(user) : null,
                h('td', {'data-label': '创建时间', class: 'c-time', text: user.time || '—'}),
                h('td', {'data-label': '操作', class: 'c-actions'}, h('div', {class: 'row-actions'},
                    h('button', {type: 'button', class: 'btn small ghost', text: '编辑',
                        'aria-label': `编辑用户 ${user.account}`, onclick: () => editUser(user)}),
                    h('button', {type: 'button', class: 'btn small ghost', text: '设置密码',
                        'aria-label': `设置 ${user.account} 的密码`, onclick: () => passwordDialog(user.account)}),
                    space ? h('button', {type: 'button', class: 'btn small ghost', text: '配额',
                        'aria-label': `设置 ${user.account} 的空间配额`, onclick: () => setQuota(user)}) : null,
                    self ? null : h('button', {type: 'button',
                        class: `btn small ghost${user.status === ACTIVE ? ' danger-text' : ''}`,
                        text: user.status === ACTIVE ? '停用' : '启用',
                        'aria-label': `${user.status === ACTIVE ? '停用' : '启用'}用户 ${user.account}`,
                        onclick: () => toggleStatus(user)})))));
        }
        return h('div', {class: 'table-wrap'}, h('table', {class: 'grid users-table'},
            h('caption', {class: 'sr-only', text: '用户列表'}),
            h('thead', {}, h('tr', {}, head.map((t) => h('th', {scope: 'col', text: t})))), body));
    }

    async function load() {
        const mine = ++seq;
        results.setAttribute('aria-busy', 'true');
        const [answer, spaceAnswer] = await Promise.all([api.listUsers(state.page, state.size), api.usersSpace()]);
        if (mine !== seq || !container.isConnected) return;
        space = ok(spaceAnswer) && Array.isArray(spaceAnswer.rows)
            ? new Map(spaceAnswer.rows.map((r) => [r.account, r])) : null;
        results.removeAttribute('aria-busy');
        if (!ok(answer)) {
            if (loginGone(answer)) return;
            summary.textContent = '';
            clear(results).append(h('p', {class: 'notice error', role: 'alert', text: `获取用户列表失败：${answer.message || '未知错误'}`}));
            clear(pagerBox);
            return;
        }
        state.page = answer.pageid || state.page;
        const totalPage = Math.max(answer.totalPage || 0, 1);
        summary.textContent = `共 ${answer.totalRows} 个用户，第 ${state.page} / ${totalPage} 页`;
        clear(results).append(table(Array.isArray(answer.users) ? answer.users : []));
        const pagerHadFocus = pagerBox.contains(document.activeElement);
        clear(pagerBox).append(pager({page: state.page, totalPage, label: '用户列表分页', onPage: (p) => {
            state.page = p;
            load();
        }}));
        if (pagerHadFocus) pagerBox.querySelector('.pg.current')?.focus();
    }

    load();
}

// Stored files the storage check found not to match what was uploaded: shown
// to administrators only while there are any, each a link to its details,
// where it can be accepted. Nothing without the catalogue's support.
function damagedFiles() {
    const box = h('section', {class: 'card damaged-files', hidden: true, 'aria-labelledby': 'damaged-title'});
    (async () => {
        const answer = await api.damagedFiles();
        if (!ok(answer) || !Array.isArray(answer.rows) || answer.rows.length === 0) return;
        box.append(
            h('h2', {id: 'damaged-title', text: `存储损坏的文件（${answer.rows.length}）`}),
            h('p', {class: 'muted small-text', text: '存储的内容与上传时记录的 SHA-256 不符。请重新上传、从备份恢复，或在文件详情中接受当前内容。'}),
            h('ul', {class: 'asso-list'}, answer.rows.map((r) => h('li', {},
                h('a', {href: `#/file/${encodeURIComponent(r.id)}`, text: r.name || r.path}),
                h('span', {class: 'muted small-text', text: ` 发现于 ${r.damagedAt} (UTC)`})))));
        box.hidden = false;
    })();
    return box;
}
