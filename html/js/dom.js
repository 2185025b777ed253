// Small DOM helpers. Every text from the server goes in through text nodes,
// never through innerHTML, so names and titles cannot inject markup.

export function h(tag, attrs, ...children) {
    const el = document.createElement(tag);
    if (attrs) {
        for (const [key, value] of Object.entries(attrs)) {
            if (value === undefined || value === null || value === false) continue;
            if (key === 'class') {
                el.className = value;
            } else if (key === 'text') {
                el.textContent = value;
            } else if (key === 'dataset') {
                Object.assign(el.dataset, value);
            } else if (key.startsWith('on') && typeof value === 'function') {
                el.addEventListener(key.slice(2), value);
            } else if (key === 'value' && 'value' in el) {
                el.value = value;
            } else if (value === true) {
                el.setAttribute(key, '');
            } else {
                el.setAttribute(key, String(value));
            }
        }
    }
    append(el, children);
    return el;
}

function append(el, children) {
    for (const child of children) {
        if (child === undefined || child === null || child === false) continue;
        if (Array.isArray(child)) {
            append(el, child);
        } else if (child instanceof Node) {
            el.appendChild(child);
        } else {
            el.appendChild(document.createTextNode(String(child)));
        }
    }
}

export function clear(el) {
    while (el.firstChild) el.removeChild(el.firstChild);
    return el;
}

// The service counts lengths in bytes of UTF-8, so the form checks do too.
export function byteLength(text) {
    return new TextEncoder().encode(text).length;
}

export function formatBytes(n) {
    if (!Number.isFinite(n) || n < 0) return '';
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    let i = 0;
    while (n >= 1024 && i < units.length - 1) {
        n /= 1024;
        i++;
    }
    return `${i === 0 ? Math.round(n) : n.toFixed(1)} ${units[i]}`;
}

export function formatSpeed(bytesPerSecond) {
    return `${formatBytes(bytesPerSecond)}/s`;
}

// A labelled form field; `input` may be any control.
export function field(label, input, opts = {}) {
    if (!input.id) input.id = `f-${Math.random().toString(36).slice(2, 9)}`;
    const hint = opts.hint ? h('small', {class: 'hint', id: `${input.id}-hint`, text: opts.hint}) : null;
    if (hint) input.setAttribute('aria-describedby', hint.id);
    return h('div', {class: `field${opts.wide ? ' wide' : ''}`},
        h('label', {for: input.id, text: label}), input, hint);
}

export function setBusy(button, busy, busyText) {
    if (busy) {
        button.dataset.label = button.textContent;
        if (busyText) button.textContent = busyText;
        button.disabled = true;
    } else {
        if (button.dataset.label) button.textContent = button.dataset.label;
        button.disabled = false;
    }
}

// A time the service gives in UTC ("YYYY-MM-DD HH:MM:SS", or ISO with a zone)
// in this browser's local time; anything else as it came.
export function localTime(text) {
    const raw = String(text || '');
    if (!raw) return '—';
    const bare = /^\d{4}-\d\d-\d\d[ T]\d\d:\d\d(:\d\d)?$/.test(raw);
    const d = new Date(bare ? `${raw.replace(' ', 'T')}Z` : raw);
    return Number.isNaN(d.getTime()) ? raw : d.toLocaleString();
}
