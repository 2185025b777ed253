// The signed-in user's own page: their data, a new name or department, a new
// password.

import {api, loginGone, ok} from '../api.js';
import {clear, field, formatBytes, h, setBusy} from '../dom.js';
import {roleTitle, updateLogin} from '../session.js';
import {inlineMessage, toast} from '../ui.js';
import {checkPassword, statusTitle} from './users.js';

export function render(container, {login}) {
    const facts = h('dl', {class: 'props compact'});
    const name = h('input', {type: 'text', name: 'name', id: 'me-name', autocomplete: 'name'});
    const depart = h('input', {type: 'text', name: 'depart', id: 'me-depart', autocomplete: 'organization'});
    const dataMessage = inlineMessage();
    const saveData = h('button', {type: 'submit', class: 'btn primary', text: '保存资料'});
    const dataForm = h('form', {class: 'card form-grid', 'aria-labelledby': 'me-data-title'},
        h('h2', {class: 'wide', id: 'me-data-title', text: '修改资料'}),
        field('姓名', name, {hint: '至少 2 字节'}),
        field('部门', depart),
        dataMessage,
        h('div', {class: 'form-actions wide'}, saveData));

    const password = h('input', {type: 'password', name: 'password', id: 'me-password', autocomplete: 'new-password'});
    const again = h('input', {type: 'password', name: 'again', id: 'me-password-again', autocomplete: 'new-password'});
    const pwMessage = inlineMessage();
    const savePw = h('button', {type: 'submit', class: 'btn primary', text: '修改密码'});
    const pwForm = h('form', {class: 'card form-grid', 'aria-labelledby': 'me-pw-title'},
        h('h2', {class: 'wide', id: 'me-pw-title', text: '修改密码'}),
        field('新密码', password, {hint: '6 至 16 字节'}),
        field('确认新密码', again),
        pwMessage,
        h('div', {class: 'form-actions wide'}, savePw));

    container.append(h('section', {class: 'page'},
        h('div', {class: 'page-head'}, h('h1', {tabindex: '-1', text: '我的账号'})),
        h('div', {class: 'card', id: 'me-facts'}, facts),
        spaceCard(),
        h('div', {class: 'two-col'}, dataForm, pwForm)));

    let me = null;

    function showFacts() {
        const rows = [
            ['账号', me.account],
            ['姓名', me.name],
            ['角色', roleTitle(me.role)],
            ['部门', me.depart],
            ['状态', statusTitle(me.status)],
            ['创建时间', me.time],
        ];
        clear(facts);
        for (const [label, value] of rows) {
            facts.append(h('div', {class: 'prop'}, h('dt', {text: label}), h('dd', {text: value || '—'})));
        }
    }

    async function load() {
        const answer = await api.myInfo();
        if (!container.isConnected) return;
        const found = ok(answer) && Array.isArray(answer.users) && answer.users[0];
        if (!found) {
            if (loginGone(answer)) return;
            // The login answer still tells who this is.
            me = {account: login.account, name: login.name, role: login.role, depart: '', status: '', time: ''};
        } else {
            me = found;
        }
        name.value = me.name || '';
        depart.value = me.depart || '';
        showFacts();
    }

    dataForm.addEventListener('submit', async (e) => {
        e.preventDefault();
        dataMessage.hide();
        if (new TextEncoder().encode(name.value).length < 2) {
            dataMessage.show('姓名不能少于2字节');
            name.focus();
            return;
        }
        setBusy(saveData, true, '正在保存…');
        // Only name and department: an empty status or role keeps what the
        // account has, and nobody changes their own role anyway.
        const answer = await api.modifyUser({account: login.account, name: name.value, depart: depart.value,
            status: '', role: '', password: ''});
        setBusy(saveData, false);
        if (ok(answer)) {
            dataMessage.show(answer.message || '修改成功', 'success');
            updateLogin({name: name.value});
            const chip = document.querySelector('#user-chip .user-name');
            if (chip) chip.textContent = name.value;
            load();
        } else if (!loginGone(answer)) {
            dataMessage.show(`修改失败：${answer.message || '未知错误'}`);
        }
    });

    pwForm.addEventListener('submit', async (e) => {
        e.preventDefault();
        pwMessage.hide();
        const problem = checkPassword(password.value, again.value);
        if (problem) {
            pwMessage.show(problem);
            password.focus();
            return;
        }
        setBusy(savePw, true, '正在修改…');
        const answer = await api.modifyUser({account: login.account, password: password.value});
        setBusy(savePw, false);
        if (ok(answer)) {
            pwMessage.show('密码已修改，下次登录请使用新密码', 'success');
            toast(answer.message || '修改成功', 'success');
            password.value = '';
            again.value = '';
        } else if (!loginGone(answer)) {
            pwMessage.show(`修改失败：${answer.message || '未知错误'}`);
        }
    });

    load();
}

// The space this user's files take: the current files, their kept versions
// and the trash, against the quota if there is one. Nothing when the service
// does not count space.
function spaceCard() {
    const box = h('section', {class: 'card space', id: 'me-space', 'aria-labelledby': 'me-space-title', hidden: true});
    (async () => {
        const answer = await api.mySpace();
        if (!ok(answer) || !box.isConnected) return;
        const quota = Number(answer.quota) || 0;
        const total = Number(answer.total) || 0;
        const list = h('dl', {class: 'props compact'});
        for (const [key, label, value] of [
            ['current', '当前文件', formatBytes(Number(answer.current) || 0)],
            ['versions', '历史版本', formatBytes(Number(answer.versions) || 0)],
            ['trash', '回收站', formatBytes(Number(answer.trash) || 0)],
            ['total', '合计', formatBytes(total)],
            ['quota', '配额', quota ? formatBytes(quota) : '不限'],
        ]) {
            list.append(h('div', {class: 'prop', dataset: {key}}, h('dt', {text: label}), h('dd', {text: value})));
        }
        box.append(h('h2', {id: 'me-space-title', text: '存储空间'}), list);
        if (quota) {
            const p = Math.min(100, Math.round((total / quota) * 100));
            const fill = h('div', {class: 'bar-fill'});
            fill.style.width = `${p}%`;
            box.append(h('div', {class: `bar${p >= 90 ? ' full' : ''}`, role: 'progressbar', 'aria-valuemin': '0',
                'aria-valuemax': '100', 'aria-valuenow': String(p), 'aria-label': `已用配额 ${p}%`}, fill),
            h('p', {class: 'muted small-text', text: `已用 ${formatBytes(total)} / ${formatBytes(quota)}（${p}%）`}));
        }
        box.hidden = false;
    })();
    return box;
}
