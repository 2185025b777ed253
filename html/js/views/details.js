// One catalogue entry: all its details, its associated entries, and editing
// in place for those who may.

import {api, loginGone, ok, versionDownloadLink} from '../api.js';
import {deleteEntry, downloadLink, linkFromPath, seenRow} from '../catalogue.js';
import {clear, field, formatBytes, h, localTime, setBusy} from '../dom.js';
import {isAdmin} from '../session.js';
import {shareButton} from '../share.js';
import {confirmDialog, inlineMessage, toast} from '../ui.js';

// The fields the edit sends, in the order they are shown.
const EDITABLE = [
    {key: 'name', label: '文件名'},
    {key: 'title', label: '标题'},
    {key: 'type', label: '类型'},
    {key: 'product', label: '产品'},
    {key: 'ptype', label: '产品类型'},
    {key: 'version', label: '版本'},
    {key: 'svnpath', label: 'SVN 路径'},
    {key: 'text', label: '说明', multiline: true},
];

const SHOWN = [
    {key: 'name', label: '文件名'},
    {key: 'title', label: '标题'},
    {key: 'type', label: '类型'},
    {key: 'product', label: '产品'},
    {key: 'ptype', label: '产品类型'},
    {key: 'version', label: '版本'},
    {key: 'svnpath', label: 'SVN 路径', mono: true},
    {key: 'tester', label: '测试人员'},
    {key: 'uploader', label: '上传者'},
    {key: 'mtime', label: '修改时间'},
    {key: 'text', label: '说明', multiline: true},
];

export function render(container, {arg, params, login}) {
    const id = arg;
    const heading = h('h1', {tabindex: '-1', text: '文件详情'});
    const actions = h('div', {class: 'head-actions'});
    const body = h('div', {class: 'details-body', 'aria-busy': 'true'}, h('p', {class: 'muted', text: '正在加载…'}));
    container.append(h('section', {class: 'page'},
        h('p', {class: 'crumbs'}, h('a', {href: '#/files', text: '‹ 返回文件目录'})),
        h('div', {class: 'page-head'}, heading, actions),
        body));

    let info = null;
    let wantEdit = params.has('edit');

    function mayEdit() {
        const seen = seenRow(id);
        if (seen) return Boolean(seen.editable);
        return isAdmin(login) || (info && info.uploader === login.account);
    }

    function link() {
        return seenRow(id)?.download || linkFromPath(info.path);
    }

    function showActions(editing) {
        clear(actions);
        if (editing) return;
        const href = link();
        if (href) actions.append(downloadLink(href, info.name, {class: 'btn primary', text: '下载文件'}));
        const share = shareButton(id, info.name, {class: 'btn'});
        if (share) actions.append(share);
        if (mayEdit()) {
            actions.append(
                h('button', {type: 'button', class: 'btn', text: '编辑', onclick: () => showEdit()}),
                h('button', {type: 'button', class: 'btn danger-outline', text: '删除',
                    onclick: async () => {
                        if (await deleteEntry(id, info.name)) location.hash = '#/files';
                    }}));
        }
    }

    function showView() {
        heading.textContent = info.title || info.name || '文件详情';
        document.title = `${heading.textContent} - Varnelo 文件目录`;
        showActions(false);
        const list = h('dl', {class: 'props'});
        for (const f of SHOWN) {
            const value = info[f.key];
            list.append(h('div', {class: `prop${f.multiline ? ' wide' : ''}`, dataset: {key: f.key}},
                h('dt', {text: f.label}),
                h('dd', {class: `${f.multiline ? 'multiline' : ''}${f.mono ? ' mono' : ''}`.trim() || null,
                    text: value || '—'})));
        }
        const digestRow = h('div', {class: 'prop wide digest', dataset: {key: 'sha256'}, hidden: true});
        list.append(digestRow);
        showDigest(digestRow);
        const asso = Array.isArray(info.asso) ? info.asso : [];
        const versions = h('section', {class: 'card versions', id: 'versions', 'aria-labelledby': 'versions-title', hidden: true});
        showVersions(versions);
        clear(body).append(
            h('div', {class: 'card'}, list,
                info.path ? h('p', {class: 'storage-path'}, h('span', {class: 'label', text: '存储位置：'}), h('code', {text: info.path})) : null),
            h('section', {class: 'card asso', 'aria-labelledby': 'asso-title'},
                h('h2', {id: 'asso-title', text: '相关文件'}),
                asso.length
                    ? h('ul', {class: 'asso-list'}, asso.map((a) => h('li', {},
                        downloadLink(a.link, '', {text: a.text || a.link, title: `下载 ${a.text || ''}`.trim()}))))
                    : h('p', {class: 'muted', text: info.product ? '同一产品下暂无其他文件。' : '暂无相关文件。'})),
            versions);
    }

    // Earlier contents of this entry, newest first, each downloadable; its
    // owner and administrators may make one current again or delete it.
    // Nothing when the service keeps no versions.
    async function showVersions(box) {
        const answer = await api.versions(id);
        if (!box.isConnected || answer.unavailable) return;
        const title = h('h2', {id: 'versions-title', text: '历史版本'});
        if (!ok(answer)) {
            if (loginGone(answer)) return;
            clear(box).append(title, h('p', {class: 'notice error', role: 'alert', text: `无法获取历史版本：${answer.message || '未知错误'}`}));
            box.hidden = false;
            return;
        }
        const rows = Array.isArray(answer.rows) ? answer.rows : [];
        const mayChange = Boolean(answer.mayChange);
        clear(box).append(title);
        box.hidden = false;
        if (!rows.length) {
            box.append(h('p', {class: 'muted', text: '暂无历史版本：重新上传同名文件时，原来的内容会保留在这里。'}));
            return;
        }
        const head = ['上传者', '上传时间', '被替换', '大小', '操作'];
        const tbody = h('tbody');
        rows.forEach((v, i) => {
            const label = `版本 ${rows.length - i}`;
            const acts = h('div', {class: 'row-actions'},
                h('a', {class: 'btn small ghost', href: versionDownloadLink(v.id), download: v.name || info.name || '',
                    text: '下载', 'aria-label': `下载${label}`}));
            if (mayChange) {
                acts.append(
                    h('button', {type: 'button', class: 'btn small ghost', text: '恢复此版本', 'aria-label': `恢复${label}`,
                        onclick: () => restoreVersion(v, label)}),
                    h('button', {type: 'button', class: 'btn small ghost danger-text', text: '删除', 'aria-label': `删除${label}`,
                        onclick: () => deleteVersion(v, label)}));
            }
            tbody.append(h('tr', {dataset: {id: String(v.id)}},
                h('td', {'data-label': '上传者', text: v.uploader || '—'}),
                h('td', {class: 'c-time', 'data-label': '上传时间', text: localTime(v.mtime)}),
                h('td', {class: 'c-time', 'data-label': '被替换',
                    text: `${localTime(v.replacedAt)}${v.replacedBy ? `（${v.replacedBy}）` : ''}`}),
                h('td', {'data-label': '大小', text: Number(v.size) >= 0 ? formatBytes(Number(v.size)) : '—'}),
                h('td', {class: 'c-actions', 'data-label': '操作'}, acts)));
        });
        box.append(h('div', {class: 'table-wrap'}, h('table', {class: 'grid versions-table'},
            h('caption', {class: 'sr-only', text: '历史版本'}),
            h('thead', {}, h('tr', {}, head.map((t) => h('th', {scope: 'col', text: t})))), tbody)));
    }

    async function restoreVersion(v, label) {
        const sure = await confirmDialog({
            title: '恢复此版本',
            message: `确定要把${label}（${localTime(v.mtime)}，${v.uploader || '—'}）恢复为当前内容吗？现在的内容会保留为历史版本。`,
            confirmLabel: '恢复此版本',
        });
        if (!sure) return;
        const answer = await api.restoreVersion(v.id);
        if (ok(answer)) {
            toast(answer.message || '已恢复该版本', 'success');
            await load();
        } else if (!loginGone(answer)) {
            toast(`恢复失败：${answer.message || '未知错误'}`, 'error');
        }
    }

    async function deleteVersion(v, label) {
        const sure = await confirmDialog({
            title: '删除历史版本',
            message: `确定要删除${label}（${localTime(v.mtime)}，${v.uploader || '—'}）吗？删除后无法恢复。`,
            confirmLabel: '删除',
            danger: true,
        });
        if (!sure) return;
        const answer = await api.deleteVersion(v.id);
        if (ok(answer)) {
            toast(answer.message || '已删除该版本', 'success');
            const box = document.getElementById('versions');
            if (box) showVersions(box);
        } else if (!loginGone(answer)) {
            toast(`删除失败：${answer.message || '未知错误'}`, 'error');
        }
    }

    // The stored file's SHA-256 as it was recorded when the file arrived, in
    // the hexadecimal form sha256sum prints. Nothing when the service keeps
    // no digests or has none for this file.
    async function showDigest(row) {
        const answer = await api.fileDigest(id);
        if (!ok(answer) || !/^[0-9a-f]{64}$/.test(answer.sha256 || '') || !row.isConnected) return;
        const hex = answer.sha256;
        const value = h('code', {class: 'mono digest-value', text: hex});
        const copy = h('button', {type: 'button', class: 'btn small ghost', text: '复制', 'aria-label': '复制 SHA-256',
            onclick: async () => {
                try {
                    await navigator.clipboard.writeText(hex);
                    toast('已复制 SHA-256', 'success', 2000);
                } catch {
                    getSelection().selectAllChildren(value);
                    toast('请按 Ctrl+C 复制', 'info', 2000);
                }
            }});
        const origin = {scrub: '（上传时未记录，由存储校验补记）', accepted: '（管理员已接受存储的内容）'}[answer.source];
        clear(row).append(h('dt', {text: 'SHA-256'}),
            h('dd', {class: 'mono'}, value, ' ', copy, origin ? h('span', {class: 'muted small-text', text: ` ${origin}`}) : null));
        if (answer.damaged) row.append(damageNotice(answer));
        row.hidden = false;
    }

    // The stored file no longer holds the bytes the digest was taken from:
    // said until a re-upload, restored bytes or an administrator settles it.
    function damageNotice(answer) {
        const notice = h('div', {class: 'notice error damage', role: 'alert'},
            h('p', {text: `存储的文件已损坏：${answer.damagedAt || ''} (UTC) 校验时读到的内容与记录的 SHA-256 不符。`
                + '下载得到的文件将与上面的 SHA-256 不一致；请重新上传或从备份恢复。'}),
            h('p', {class: 'mono small-text digest-value', text: `读到的 SHA-256：${answer.foundSha256 || '—'}（${answer.foundSize} 字节）`}));
        if (isAdmin(login)) {
            notice.append(h('button', {type: 'button', class: 'btn small danger-outline', text: '接受当前内容',
                onclick: async () => {
                    const yes = await confirmDialog({title: '接受存储的内容',
                        message: '把存储的文件现在的内容记为该文件的内容，并清除损坏记录？原来上传的内容将无法再核对。',
                        confirmLabel: '接受', danger: true});
                    if (!yes) return;
                    const done = await api.acceptStoredFile(id);
                    if (ok(done)) {
                        toast(done.message || '已接受', 'success');
                        showView();
                    } else if (!loginGone(done)) {
                        toast(done.message || '操作失败', 'error');
                    }
                }}));
        }
        return notice;
    }

    function showEdit() {
        showActions(true);
        const inputs = {};
        const message = inlineMessage();
        const save = h('button', {type: 'submit', class: 'btn primary', text: '保存'});
        const cancel = h('button', {type: 'button', class: 'btn', text: '取消', onclick: () => leaveEdit()});
        const form = h('form', {class: 'card form-grid edit-form', 'aria-label': '编辑文件信息'},
            EDITABLE.map((f) => {
                const input = f.multiline
                    ? h('textarea', {name: f.key, rows: '5', value: info[f.key] || ''})
                    : h('input', {type: 'text', name: f.key, value: info[f.key] || ''});
                inputs[f.key] = input;
                return field(f.label, input, {wide: f.multiline || f.key === 'svnpath'});
            }),
            h('p', {class: 'muted wide small-text', text: `测试人员：${info.tester || '—'}　上传者：${info.uploader || '—'}　修改时间：${info.mtime || '—'}`}),
            message,
            h('div', {class: 'form-actions wide'}, cancel, save));
        form.addEventListener('keydown', (e) => {
            if (e.key === 'Escape') {
                e.preventDefault();
                leaveEdit();
            } else if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
                e.preventDefault();
                form.requestSubmit();
            }
        });
        form.addEventListener('submit', async (e) => {
            e.preventDefault();
            message.hide();
            const fields = {id};
            for (const f of EDITABLE) fields[f.key] = inputs[f.key].value;
            setBusy(save, true, '正在保存…');
            const answer = await api.modifyFile(fields);
            setBusy(save, false);
            if (ok(answer)) {
                toast(answer.message || '修改文件信息成功', 'success');
                await load();
                heading.focus();
            } else if (!loginGone(answer)) {
                message.show(`保存失败：${answer.message || '未知错误'}`);
            }
        });
        clear(body).append(form);
        inputs.title.focus();
    }

    function leaveEdit() {
        showView();
        heading.focus();
    }

    async function load() {
        const answer = await api.fileInfo(id);
        if (!container.isConnected) return;
        body.removeAttribute('aria-busy');
        if (!ok(answer)) {
            if (loginGone(answer)) return;
            heading.textContent = '无法打开文件';
            clear(actions);
            clear(body).append(h('p', {class: 'notice error', role: 'alert', text: answer.message || '获取文件信息失败'}));
            return;
        }
        info = answer;
        // Editing is asked for once, by the link; after saving or a reload the
        // details are shown.
        const edit = wantEdit && mayEdit();
        if (wantEdit) {
            wantEdit = false;
            history.replaceState(null, '', `#/file/${encodeURIComponent(id)}`);
        }
        if (edit) {
            showEdit();
        } else {
            showView();
        }
    }

    load();
}
