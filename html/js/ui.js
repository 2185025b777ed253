// Notices, dialogs and the pager shared by the pages.

import {loginGone, ok} from './api.js';
import {clear, h, setBusy} from './dom.js';

const MAX_TOASTS = 3;

export function toast(message, kind = 'info', timeout = 4000) {
    const box = document.getElementById('toasts');
    // The same notice twice in a row says nothing new; old ones make room.
    for (const old of box.querySelectorAll('.toast')) {
        if (old.firstChild.textContent === message) old.remove();
    }
    while (box.children.length >= MAX_TOASTS) box.firstElementChild.remove();
    const item = h('div', {class: `toast ${kind}`, role: kind === 'error' ? 'alert' : null},
        h('span', {text: message}),
        h('button', {type: 'button', class: 'toast-close', 'aria-label': '关闭提示', text: '×',
            onclick: () => item.remove()}));
    box.appendChild(item);
    if (timeout) setTimeout(() => item.remove(), kind === 'error' ? timeout * 2 : timeout);
    return item;
}

// A message that stays on the page next to the form it belongs to.
export function inlineMessage() {
    const el = h('p', {class: 'form-message', role: 'status', 'aria-live': 'polite', hidden: true});
    el.show = (text, kind = 'error') => {
        el.textContent = text;
        el.className = `form-message ${kind}`;
        el.hidden = !text;
    };
    el.hide = () => el.show('');
    return el;
}

// A modal <dialog>: the browser keeps the focus inside, Escape closes it and
// the focus returns to where it was.
export function modal(title, content, className = '') {
    const heading = h('h2', {class: 'dialog-title', id: `dlg-${Math.random().toString(36).slice(2, 9)}`, text: title});
    const dialog = h('dialog', {class: `dialog ${className}`, 'aria-labelledby': heading.id},
        h('div', {class: 'dialog-head'}, heading,
            h('button', {type: 'button', class: 'icon-btn', 'aria-label': '关闭', text: '×',
                onclick: () => dialog.close('cancel')})),
        content);
    const opener = document.activeElement;
    dialog.addEventListener('close', () => {
        dialog.remove();
        if (opener && opener.isConnected) opener.focus();
    });
    document.body.appendChild(dialog);
    dialog.showModal();
    return dialog;
}

export function confirmDialog({title, message, confirmLabel = '确定', danger = false}) {
    return new Promise((resolve) => {
        const cancel = h('button', {type: 'button', class: 'btn', text: '取消', onclick: () => dialog.close('cancel')});
        const confirm = h('button', {type: 'button', class: `btn ${danger ? 'danger' : 'primary'}`, text: confirmLabel,
            onclick: () => dialog.close('confirm')});
        const dialog = modal(title, h('div', {class: 'dialog-body'},
            h('p', {class: 'confirm-text', text: message}),
            h('div', {class: 'dialog-actions'}, cancel, confirm)), 'narrow');
        dialog.addEventListener('close', () => resolve(dialog.returnValue === 'confirm'));
        // The safe choice has the focus, so a stray Enter does not delete.
        cancel.focus();
    });
}

// A dialog around a form. `submit(form)` returns an envelope-like object
// {ok, message}; on success the dialog closes and the promise resolves true.
export function formDialog({title, fields, submitLabel = '保存', submit}) {
    return new Promise((resolve) => {
        const message = inlineMessage();
        const submitBtn = h('button', {type: 'submit', class: 'btn primary', text: submitLabel});
        const form = h('form', {class: 'dialog-body form-grid', novalidate: true},
            fields, message,
            h('div', {class: 'dialog-actions wide'},
                h('button', {type: 'button', class: 'btn', text: '取消', onclick: () => dialog.close('cancel')}),
                submitBtn));
        let done = false;
        form.addEventListener('submit', async (e) => {
            e.preventDefault();
            message.hide();
            setBusy(submitBtn, true, '正在提交…');
            const result = await submit(form);
            setBusy(submitBtn, false);
            if (!dialog.open) return;
            if (result.ok) {
                done = true;
                dialog.close('done');
            } else if (result.message) {
                message.show(result.message);
            }
        });
        const dialog = modal(title, form);
        dialog.addEventListener('close', () => resolve(done));
        const first = form.querySelector('input:not([type=hidden]):not([disabled]), select, textarea');
        if (first) first.focus();
    });
}

// Page navigation: first, previous, a window of page numbers, next, last.
export function pager({page, totalPage, onPage, label = '分页'}) {
    const nav = h('nav', {class: 'pager', 'aria-label': label});
    if (totalPage <= 1) return nav;
    const button = (text, target, opts = {}) => h('button', {
        type: 'button',
        class: `pg${target === page && opts.number ? ' current' : ''}`,
        text,
        disabled: target < 1 || target > totalPage || (target === page && !opts.number) ? true : null,
        'aria-current': opts.number && target === page ? 'page' : null,
        'aria-label': opts.label || (opts.number ? `第 ${target} 页` : null),
        onclick: () => onPage(target),
    });
    nav.appendChild(button('«', 1, {label: '首页'}));
    nav.appendChild(button('‹', page - 1, {label: '上一页'}));
    const from = Math.max(1, Math.min(page - 2, totalPage - 4));
    const to = Math.min(totalPage, from + 4);
    for (let p = from; p <= to; p++) nav.appendChild(button(String(p), p, {number: true}));
    nav.appendChild(button('›', page + 1, {label: '下一页'}));
    nav.appendChild(button('»', totalPage, {label: '末页'}));
    return nav;
}

export function pageSizeSelect(value, sizes, onChange) {
    const select = h('select', {'aria-label': '每页条数', onchange: () => onChange(Number(select.value))},
        sizes.map((n) => h('option', {value: String(n), text: `每页 ${n} 条`, selected: n === value ? true : null})));
    return select;
}

// A list read from the service a page at a time into its three places: the
// summary line, the results (`table` of the rows) and the pager. Returns
// load(), which reads state.page; an answer that arrives after a newer load,
// or after the page was left, is dropped.
export function pagedList({container, state, pageSize, summary, results, pagerBox, fetchPage, table, counted, pagerLabel}) {
    let seq = 0;
    async function load() {
        const mine = ++seq;
        results.setAttribute('aria-busy', 'true');
        const answer = await fetchPage({pageid: String(state.page), pagesize: String(pageSize)});
        if (mine !== seq || !container.isConnected) return;
        results.removeAttribute('aria-busy');
        if (!ok(answer)) {
            if (loginGone(answer)) return;
            summary.textContent = '';
            clear(results).append(h('p', {class: 'notice error', role: 'alert', text: `查询失败：${answer.message || '未知错误'}`}));
            clear(pagerBox);
            return;
        }
        const rows = Array.isArray(answer.rows) ? answer.rows : [];
        const totalPage = Math.max(Math.ceil((answer.totalRows || 0) / pageSize), 1);
        summary.textContent = `共 ${counted(answer.totalRows || 0)}，第 ${state.page} / ${totalPage} 页`;
        clear(results).append(table(rows));
        clear(pagerBox).append(pager({page: state.page, totalPage, label: pagerLabel, onPage: (p) => {
            state.page = p;
            load();
        }}));
    }
    return load;
}
