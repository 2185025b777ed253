// Sign-in. The two fields "requiredName" and "requiredPwd" are traps for
// form-filling robots: people never see or reach them, so a filled one means
// the form was not filled in by a person and the service refuses the login.

import {api, ok} from '../api.js';
import {h, setBusy} from '../dom.js';
import {inlineMessage} from '../ui.js';

export function render(container, {onLoggedIn}) {
    const account = h('input', {id: 'login-account', name: 'username', type: 'text', autocomplete: 'username',
        autocapitalize: 'off', spellcheck: 'false', required: true, 'data-autofocus': true});
    const password = h('input', {id: 'login-password', name: 'password', type: 'password',
        autocomplete: 'current-password', required: true});
    const trapName = h('input', {id: 'login-required-name', name: 'requiredName', type: 'text', tabindex: '-1',
        autocomplete: 'off', value: ''});
    const trapPwd = h('input', {id: 'login-required-pwd', name: 'requiredPwd', type: 'text', tabindex: '-1',
        autocomplete: 'off', value: ''});
    const message = inlineMessage();
    const submit = h('button', {type: 'submit', class: 'btn primary block', text: '登录'});

    const form = h('form', {class: 'login-form', novalidate: true},
        h('div', {class: 'field'}, h('label', {for: account.id, text: '账号'}), account),
        h('div', {class: 'field'}, h('label', {for: password.id, text: '密码'}), password),
        // After the real fields, so that a password manager fills those.
        h('div', {class: 'trap', 'aria-hidden': 'true'},
            h('label', {for: trapName.id, text: '请勿填写'}), trapName,
            h('label', {for: trapPwd.id, text: '请勿填写'}), trapPwd),
        message,
        submit);

    form.addEventListener('submit', async (e) => {
        e.preventDefault();
        message.hide();
        if (!account.value || !password.value) {
            message.show('请输入账号和密码');
            (account.value ? password : account).focus();
            return;
        }
        setBusy(submit, true, '正在登录…');
        // After several failed sign-ins the service answers later on purpose;
        // say so rather than look stuck.
        const slow = setTimeout(() => message.show(
            '登录验证已放慢：此账号或此网络近期有多次失败的登录，请稍候…', 'info'), 1500);
        const answer = await api.login(account.value, password.value, trapName.value, trapPwd.value);
        clearTimeout(slow);
        message.hide();
        setBusy(submit, false);
        if (ok(answer)) {
            api.rememberDevice();
            onLoggedIn(answer);
            return;
        }
        message.show(answer.message === '登录失败' ? '登录失败：账号或密码错误，或账号已停用' : answer.message || '登录失败');
        password.select();
        password.focus();
    });

    container.append(h('section', {class: 'login-page'},
        h('div', {class: 'login-card'},
            h('div', {class: 'login-brand'},
                h('img', {src: 'favicon.svg', alt: '', width: '44', height: '44'}),
                h('div', {},
                    h('h1', {text: 'Varnelo 文件目录'}),
                    h('p', {class: 'muted', text: '团队共享文件的上传、检索与下载'}))),
            form)));
}
