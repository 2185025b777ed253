// Share links: the "分享" action of the catalogue and details pages and its
// dialog. A link is shown once, when it is made: the service keeps only a
// hash of it.

import {ok, postForm} from './api.js';
import {field, h, setBusy} from './dom.js';
import {getLogin} from './session.js';
import {inlineMessage, modal, toast} from './ui.js';

const EXPIRY_CHOICES = [
    {seconds: 3600, text: '1 小时'},
    {seconds: 86400, text: '1 天'},
    {seconds: 3 * 86400, text: '3 天'},
    {seconds: 7 * 86400, text: '7 天', selected: true},
    {seconds: 14 * 86400, text: '14 天'},
    {seconds: 30 * 86400, text: '30 天'},
];

export const shareApi = {
    create: (fields) => postForm('/api/share/create', fields),
    list: (fields) => postForm('/api/share/list', fields),
    revoke: (id) => postForm('/api/share/revoke', {id: String(id)}),
};

// Shares exist when the catalogue database has them; it then gives the
// "我的分享" menu, so without it the action is not offered at all.
export function sharesAvailable(login = getLogin()) {
    return Boolean(login && (login.menus || []).some((m) => m.name === 'shares'));
}

export function shareButton(fileId, fileName, opts = {}) {
    if (!sharesAvailable()) return null;
    return h('button', {type: 'button', class: opts.class || 'btn small ghost', text: '分享',
        'aria-label': `分享 ${fileName || ''}`.trim(),
        onclick: () => openShareDialog(fileId, fileName)});
}

export async function copyText(text, input) {
    try {
        await navigator.clipboard.writeText(text);
        toast('已复制链接', 'success', 2000);
    } catch {
        input?.select();
        toast('请按 Ctrl+C 复制', 'info', 2000);
    }
}

export function openShareDialog(fileId, fileName) {
    const expires = h('select', {name: 'expires'},
        EXPIRY_CHOICES.map((c) => h('option', {value: String(c.seconds), text: c.text, selected: c.selected ? true : null})));
    const password = h('input', {type: 'password', name: 'password', autocomplete: 'new-password', maxlength: '256'});
    const limit = h('input', {type: 'number', name: 'limit', min: '0', max: '1000000', step: '1', value: '0', inputmode: 'numeric'});
    const message = inlineMessage();
    const submit = h('button', {type: 'submit', class: 'btn primary', text: '创建链接'});
    const result = h('div', {class: 'share-result', hidden: true});
    const form = h('form', {class: 'dialog-body form-grid', novalidate: true},
        h('p', {class: 'muted wide', text: `为「${fileName || fileId}」创建分享链接，任何拿到链接的人都可以下载该文件。`}),
        field('有效期', expires),
        field('下载次数上限', limit, {hint: '0 表示不限'}),
        field('密码（可选）', password, {hint: '留空则无需密码', wide: true}),
        message, result,
        h('div', {class: 'dialog-actions wide'},
            h('button', {type: 'button', class: 'btn', text: '关闭', onclick: () => dialog.close('cancel')}),
            submit));
    form.addEventListener('submit', async (e) => {
        e.preventDefault();
        message.hide();
        const count = Number(limit.value || '0');
        if (!Number.isInteger(count) || count < 0 || count > 1000000) {
            message.show('下载次数上限须为 0（不限）到 1000000');
            return;
        }
        setBusy(submit, true, '正在创建…');
        const answer = await shareApi.create({id: String(fileId), expires: expires.value, password: password.value, limit: String(count)});
        setBusy(submit, false);
        if (!dialog.open) return;
        if (!ok(answer)) {
            message.show(answer.message || '创建失败');
            return;
        }
        const url = new URL(answer.link, location.origin).href;
        const box = h('input', {type: 'text', readonly: true, value: url, class: 'mono share-url', 'aria-label': '分享链接',
            onfocus: (ev) => ev.target.select()});
        result.replaceChildren(
            h('p', {class: 'form-message success', text: `链接已创建，有效期至 ${new Date(answer.expires).toLocaleString()}。链接只显示这一次，请立即复制。`}),
            h('div', {class: 'share-copy'}, box,
                h('button', {type: 'button', class: 'btn', text: '复制', onclick: () => copyText(url, box)})));
        result.hidden = false;
        for (const el of [expires, password, limit]) el.disabled = true;
        submit.hidden = true;
        box.focus();
    });
    const dialog = modal('分享文件', form, 'share-dialog');
    expires.focus();
    return dialog;
}
