// What the login answer told about the user, kept for the interface only: the
// cookie is HttpOnly and the service decides every request on its own. Kept in
// localStorage so that a reload and other tabs see the same login.

const KEY = 'varnelo.login';

let current = read();

function read() {
    try {
        const value = JSON.parse(localStorage.getItem(KEY) || 'null');
        if (value && typeof value.account === 'string' && value.account) return value;
    } catch {
        // an unreadable entry counts as no login
    }
    return null;
}

export function getLogin() {
    return current;
}

export function saveLogin(answer) {
    current = {
        account: answer.account || '',
        name: answer.name || '',
        role: answer.role || '',
        icon: answer.icon || '',
        menus: Array.isArray(answer.menus) ? answer.menus : [],
        roles: Array.isArray(answer.roles) ? answer.roles : [],
    };
    localStorage.setItem(KEY, JSON.stringify(current));
    return current;
}

export function updateLogin(changes) {
    if (!current) return;
    current = {...current, ...changes};
    localStorage.setItem(KEY, JSON.stringify(current));
}

export function clearLogin() {
    current = null;
    localStorage.removeItem(KEY);
}

// Another tab signed in or out.
export function onLoginChangedElsewhere(fn) {
    window.addEventListener('storage', (e) => {
        if (e.key !== KEY && e.key !== null) return;
        current = read();
        fn(current);
    });
}

export function isAdmin(login = current) {
    return Boolean(login) && (login.role === 'admin' || login.roles.includes('admin'));
}

export function roleTitle(role) {
    return {admin: '管理员', user: '普通用户'}[role] || role || '—';
}
