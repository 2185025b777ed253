// The page shell: hash routes, the navigation from the login's menus, and the
// way back to the sign-in page whenever the service says the login is gone.

import {api, onLoginGone} from './api.js';
import {clear, h} from './dom.js';
import {clearLogin, getLogin, onLoginChangedElsewhere, roleTitle, saveLogin} from './session.js';
import {toast} from './ui.js';
import * as activityView from './views/activity.js';
import * as detailsView from './views/details.js';
import * as filesView from './views/files.js';
import * as loginView from './views/login.js';
import * as meView from './views/me.js';
import * as sharesView from './views/shares.js';
import * as trashView from './views/trash.js';
import * as uploadView from './views/upload.js';
import * as usersView from './views/users.js';

const VIEWS = {
    files: {title: '文件目录', module: filesView},
    file: {title: '文件详情', module: detailsView},
    upload: {title: '上传文件', module: uploadView},
    users: {title: '用户管理', module: usersView},
    me: {title: '我的账号', module: meView},
    shares: {title: '我的分享', module: sharesView},
    activity: {title: '活动日志', module: activityView},
    trash: {title: '回收站', module: trashView},
};

// Used when the login answer carries no menu the interface knows.
const FALLBACK_MENUS = [
    {name: 'files', title: '文件目录', url: '/#/files'},
    {name: 'upload', title: '上传文件', url: '/#/upload'},
    {name: 'me', title: '我的账号', url: '/#/me'},
];

const main = document.getElementById('main');
const topbar = document.getElementById('topbar');
const nav = document.getElementById('mainnav');
const userChip = document.getElementById('user-chip');

let returnTo = '';
let lastAccount = getLogin()?.account || '';
let leaving = null;
let goneNoticeShown = false;

export function parseHash(hash = location.hash) {
    const raw = hash.replace(/^#/, '');
    const q = raw.indexOf('?');
    const path = q >= 0 ? raw.slice(0, q) : raw;
    const parts = path.split('/').filter(Boolean).map((p) => {
        try {
            return decodeURIComponent(p);
        } catch {
            return p;
        }
    });
    return {view: parts[0] || '', arg: parts[1] || '', params: new URLSearchParams(q >= 0 ? raw.slice(q + 1) : '')};
}

// Where a menu entry leads: one of our pages ({view}), another address
// ({href}), or nowhere (null) for anything that is not a plain web address.
export function menuTarget(url) {
    const text = String(url || '').trim();
    if (!text) return null;
    const hashAt = text.indexOf('#/');
    if (hashAt >= 0) {
        const {view} = parseHash(text.slice(hashAt));
        return VIEWS[view] ? {view} : {href: text.slice(hashAt), view};
    }
    const bare = /^\/?([A-Za-z][\w-]*)\/?$/.exec(text);
    if (bare && VIEWS[bare[1]]) return {view: bare[1]};
    if (/^https?:\/\//i.test(text) || (text.startsWith('/') && !text.startsWith('//'))) return {href: text};
    return null;
}

function menusOf(login) {
    const menus = (login.menus || []).filter((m) => menuTarget(m.url));
    return menus.some((m) => menuTarget(m.url).view) ? menus : FALLBACK_MENUS;
}

function allowedViews(login) {
    const allowed = new Set(['me']);
    for (const m of menusOf(login)) {
        const target = menuTarget(m.url);
        if (target.view && VIEWS[target.view]) allowed.add(target.view);
    }
    if (allowed.has('files')) allowed.add('file');
    return allowed;
}

function homeHash(login) {
    const first = menusOf(login).map((m) => menuTarget(m.url)).find((t) => t.view && VIEWS[t.view]);
    return `#/${first ? first.view : 'me'}`;
}

function renderTopbar(login, current) {
    clear(nav);
    for (const menu of menusOf(login)) {
        const target = menuTarget(menu.url);
        const label = menu.title || menu.name || target.view || menu.url;
        const active = target.view && (target.view === current || (target.view === 'files' && current === 'file'));
        nav.appendChild(h('a', {
            href: target.view && VIEWS[target.view] ? `#/${target.view}` : target.href,
            class: active ? 'active' : null,
            'aria-current': active ? 'page' : null,
            target: menu.blank ? '_blank' : null,
            rel: menu.blank ? 'noopener' : null,
            dataset: {menu: menu.name || ''},
            text: label,
        }));
    }
    clear(userChip);
    userChip.append(
        h('span', {class: 'avatar', 'aria-hidden': 'true', text: (login.name || login.account).slice(0, 1).toUpperCase()}),
        h('span', {class: 'user-name', text: login.name || login.account}));
    if (roleTitle(login.role) !== login.name) userChip.append(h('span', {class: 'user-role', text: roleTitle(login.role)}));
    userChip.classList.toggle('active', current === 'me');
    topbar.hidden = false;
}

function messagePage(title, text) {
    return {
        render(el) {
            el.append(h('section', {class: 'page narrow-page'},
                h('h1', {tabindex: '-1', text: title}),
                h('p', {class: 'muted', text}),
                h('p', {}, h('a', {class: 'btn', href: homeHash(getLogin()), text: '返回首页'}))));
        },
    };
}

function show(module, title, ctx) {
    if (leaving) {
        leaving();
        leaving = null;
    }
    clear(main);
    document.title = `${title} - Varnelo 文件目录`;
    const cleanup = module.render(main, ctx);
    if (typeof cleanup === 'function') leaving = cleanup;
    const target = main.querySelector('[data-autofocus]') || main.querySelector('h1');
    if (target) target.focus({preventScroll: true});
}

function route() {
    const login = getLogin();
    const {view, arg, params} = parseHash();
    if (!login) {
        topbar.hidden = true;
        clear(nav);
        clear(userChip);
        if (view !== 'login') {
            if (view) returnTo = location.hash;
            location.replace('#/login');
            return;
        }
        show(loginView, '登录', {onLoggedIn});
        return;
    }
    goneNoticeShown = false;
    if (!view || view === 'login') {
        location.replace(homeHash(login));
        return;
    }
    renderTopbar(login, view);
    const entry = VIEWS[view];
    if (!entry) {
        show(messagePage('页面不存在', '您访问的页面不存在，请从上方导航进入。'), '页面不存在', {});
    } else if (!allowedViews(login).has(view)) {
        show(messagePage('无权访问', '您的账号没有访问此页面的权限。'), '无权访问', {});
    } else {
        show(entry.module, entry.title, {arg, params, login});
    }
    window.scrollTo(0, 0);
}

function onLoggedIn(answer) {
    const login = saveLogin(answer);
    // A lost login keeps the upload queue for the same person only.
    if (login.account !== lastAccount) uploadView.forget();
    lastAccount = login.account;
    const target = returnTo && parseHash(returnTo).view !== 'login' ? returnTo : homeHash(login);
    returnTo = '';
    location.hash = target;
}

function loginGone() {
    lastAccount = getLogin()?.account || lastAccount;
    clearLogin();
    if (parseHash().view !== 'login') {
        returnTo = location.hash;
        if (!goneNoticeShown) toast('登录已失效，请重新登录', 'warn');
        goneNoticeShown = true;
        location.hash = '#/login';
    }
}

document.getElementById('logout-btn').addEventListener('click', async () => {
    await api.logout();
    clearLogin();
    uploadView.forget();
    returnTo = '';
    toast('已退出登录', 'info');
    location.hash = '#/login';
});

onLoginGone(loginGone);
onLoginChangedElsewhere(() => route());
window.addEventListener('hashchange', route);
route();
