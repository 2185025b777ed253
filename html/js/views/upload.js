// Upload: the metadata shared by a batch, a queue of files (picked or
// dropped), one upload at a time with its progress, and the newest entries.

import {api, loginGone, ok, uploadFile} from '../api.js';
import {hitsTable, rememberRows} from '../catalogue.js';
import {planBatch} from '../collisions.js';
import {clear, field, formatBytes, formatSpeed, h, setBusy} from '../dom.js';
import {discardUpload, RESUMABLE_FROM, resumableUpload, unfinishedUploads, uploadedSoFar} from '../resumable.js';
import {toast} from '../ui.js';

const META = [
    {key: 'title', label: '标题', placeholder: '默认使用文件名'},
    {key: 'type', label: '类型', placeholder: '如 文档、安装包、测试报告', list: ['文档', '安装包', '源代码', '测试报告', '图片', '其他']},
    {key: 'product', label: '产品'},
    {key: 'product-type', label: '产品类型'},
    {key: 'version', label: '版本', placeholder: '如 1.2.0'},
    {key: 'svnpath', label: 'SVN 路径', placeholder: '如 svn://host/repo/trunk'},
    {key: 'tester', label: '测试人员'},
    {key: 'text', label: '说明', multiline: true},
];

const STATUS_TEXT = {
    queued: '等待上传',
    uploading: '正在上传',
    retrying: '连接中断，正在重试…',
    processing: '服务器处理中…',
    done: '上传成功',
    failed: '上传失败',
    skipped: '已跳过',
};

// Kept while the page is left, so an upload in progress goes on and is still
// shown on return.
const meta = Object.fromEntries(META.map((m) => [m.key, '']));
const queue = [];
let running = false;
// 'check' while a batch's names are asked about, 'upload' while bytes go.
let phase = '';
let nextId = 1;
let mounted = null;

// On sign-out the next person at this browser must not see the queue.
export function forget() {
    for (const item of queue) item.abort?.();
    queue.length = 0;
    for (const key of Object.keys(meta)) meta[key] = '';
}

// Files that systems leave in folders for themselves, not for the catalogue:
// anything whose name or folder starts with a dot, and Windows' thumbnail caches.
const SYSTEM_FILES = new Set(['thumbs.db', 'ehthumbs.db', 'desktop.ini']);

export function hiddenFile(name) {
    const parts = name.split('/');
    return parts.some((p) => p.startsWith('.')) || SYSTEM_FILES.has(parts[parts.length - 1].toLowerCase());
}

// Takes Files, or {file, name} pairs whose name is the path inside a picked or
// dropped folder ("sub/dir/file.txt"). Hidden files of folders are left out
// and said so; returns how many were queued.
function addFiles(files) {
    let added = 0;
    const skipped = [];
    for (const entry of files) {
        const file = entry instanceof File ? entry : entry.file;
        const name = entry instanceof File ? file.name : entry.name;
        if (!(entry instanceof File) && hiddenFile(name)) {
            skipped.push(name);
            continue;
        }
        queue.push({id: nextId++, file, name, status: 'queued', loaded: 0, total: file.size, speed: 0, message: ''});
        added++;
    }
    if (skipped.length) {
        mounted?.note(`已跳过 ${skipped.length} 个隐藏文件：${skipped.join('、')}`);
        toast(`已跳过 ${skipped.length} 个隐藏文件`, 'info', 3000);
    }
    if (added) mounted?.refresh();
    return added;
}

// A picked folder's files carry their path from the folder itself on
// ("photos/2024/a.jpg"); the catalogue names them from inside it ("2024/a.jpg").
function folderFiles(files) {
    return [...files].map((file) => {
        const path = file.webkitRelativePath || file.name;
        return {file, name: path.includes('/') ? path.slice(path.indexOf('/') + 1) : path};
    });
}

// Reads what a drop brought: plain files as they are, folders walked to the
// bottom, each file named by its path inside the dropped folder. The entries
// must be taken while the drop event runs; the walk happens after.
function droppedEntries(dataTransfer) {
    const entries = [...(dataTransfer.items || [])]
        .filter((item) => item.kind === 'file')
        .map((item) => item.webkitGetAsEntry?.())
        .filter(Boolean);
    if (!entries.some((e) => e.isDirectory)) return null;
    const readAll = (reader) => new Promise((resolve, reject) => {
        const all = [];
        const next = () => reader.readEntries((batch) => {
            if (!batch.length) {
                resolve(all);
                return;
            }
            all.push(...batch);
            next();
        }, reject);
        next();
    });
    const fileOf = (entry) => new Promise((resolve, reject) => entry.file(resolve, reject));
    async function walk(entry, base, out) {
        if (entry.isFile) {
            out.push({file: await fileOf(entry), name: entry.fullPath.slice(base.length)});
        } else if (entry.isDirectory) {
            for (const child of await readAll(entry.createReader())) await walk(child, base, out);
        }
    }
    return (async () => {
        const out = [];
        for (const entry of entries) {
            if (entry.isFile) {
                out.push(await fileOf(entry));
            } else {
                await walk(entry, `${entry.fullPath}/`, out);
            }
        }
        return out;
    })();
}

function percent(item) {
    if (item.status === 'done') return 100;
    if (!item.total) return 0;
    return Math.min(100, Math.floor((item.loaded / item.total) * 100));
}

async function runQueue() {
    if (running) return;
    running = true;
    mounted?.stopped('');
    const fields = {...meta};
    let good = 0;
    let bad = 0;
    let skipped = 0;
    // Files added while a batch runs form the next batch, checked on their own.
    const taken = new Set();
    batches: for (;;) {
        const batch = queue.filter((i) => i.status === 'queued' && !taken.has(i));
        if (!batch.length) break;
        for (const item of batch) taken.add(item);
        phase = 'check';
        mounted?.refresh();
        const decided = await planBatch(batch);
        if (!decided.go) {
            if (!loginGone(decided.answer)) {
                mounted?.stopped(decided.message, decided.kind === 'cancel' ? 'warn' : 'error');
                toast(decided.message, decided.kind === 'cancel' ? 'warn' : 'error');
            }
            break;
        }
        phase = 'upload';
        mounted?.refresh();
        for (const item of batch) {
            // Removed from the list while the names were checked.
            if (item.status !== 'queued' || !queue.includes(item)) continue;
            const step = decided.plan.get(item);
            item.note = step.note;
            if (step.action === 'skip') {
                item.status = 'skipped';
                skipped++;
                item.update?.();
                continue;
            }
            if (step.name !== item.name) {
                item.original = item.name;
                item.name = step.name;
            }
            const answer = await uploadOne(item, fields);
            if (ok(answer)) good++;
            else bad++;
            if (ok(answer)) mounted?.refreshRecent();
            if (loginGone(answer)) {
                // The rest would fail the same way; they stay queued for later.
                break batches;
            }
        }
    }
    running = false;
    phase = '';
    mounted?.refresh();
    if (good || bad || skipped) {
        const skippedText = skipped ? `，跳过 ${skipped} 个` : '';
        if (bad) toast(`上传结束：成功 ${good} 个，失败 ${bad} 个${skippedText}`, 'error');
        else if (good) toast(`上传完成：成功 ${good} 个文件${skippedText}`, 'success');
        else toast(`没有上传文件：跳过 ${skipped} 个同名文件`, 'info');
    }
}

async function uploadOne(item, fields) {
    item.status = 'uploading';
    item.started = performance.now();
    item.update?.();
    const progress = (loaded, total, sent) => {
        item.loaded = loaded;
        item.total = total;
        const seconds = (performance.now() - item.started) / 1000;
        if (seconds > 0) item.speed = loaded / seconds;
        item.status = sent ? 'processing' : 'uploading';
        item.update?.();
    };
    // Large files resume after a dropped connection; the bar keeps its place meanwhile.
    const handle = item.file.size > RESUMABLE_FROM
        ? resumableUpload(fields, item.file, progress, () => {
            item.status = 'retrying';
            item.update?.();
        }, item.name)
        : uploadFile(fields, item.file, progress, item.name);
    item.abort = handle.abort;
    const answer = await handle.promise;
    item.abort = null;
    item.message = answer.message || '';
    if (ok(answer)) {
        item.status = 'done';
        item.loaded = item.total;
    } else {
        item.status = 'failed';
    }
    item.update?.();
    return answer;
}

function queueItem(item) {
    const bar = h('div', {class: 'bar-fill'});
    const progress = h('div', {class: 'bar', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100',
        'aria-label': `${item.name} 上传进度`}, bar);
    const pct = h('span', {class: 'pct'});
    const speed = h('span', {class: 'speed'});
    const status = h('span', {class: 'status'});
    const message = h('span', {class: 'msg'});
    const remove = h('button', {type: 'button', class: 'icon-btn', onclick: () => {
        if (item.abort) {
            item.abort();
            return;
        }
        queue.splice(queue.indexOf(item), 1);
        mounted?.refresh();
    }});
    const name = h('span', {class: 'qi-name'});
    const li = h('li', {class: 'queue-item'},
        h('div', {class: 'qi-head'},
            name,
            h('span', {class: 'qi-size', text: formatBytes(item.file.size)}),
            remove),
        progress,
        h('div', {class: 'qi-foot'}, status, pct, speed, message));
    item.update = () => {
        const p = percent(item);
        li.className = `queue-item ${item.status}`;
        // A renamed file is shown, and found, under the name it is sent with.
        li.dataset.name = item.name;
        if (item.original) li.dataset.original = item.original;
        name.textContent = item.name;
        name.title = item.original ? `${item.name}（原名 ${item.original}）` : item.name;
        bar.style.width = `${p}%`;
        progress.setAttribute('aria-valuenow', String(p));
        pct.textContent = item.status === 'queued' ? '' : `${p}%`;
        speed.textContent = item.status === 'uploading' || item.status === 'processing' || item.status === 'done'
            ? formatSpeed(item.speed || 0) : '';
        // Finished items show what the service answered.
        status.textContent = item.status === 'done' ? item.message || STATUS_TEXT.done : STATUS_TEXT[item.status];
        message.textContent = item.status === 'failed' ? item.message : item.note || '';
        progress.hidden = item.status === 'skipped';
        remove.textContent = item.abort ? '取消' : '×';
        remove.className = item.abort ? 'btn small ghost' : 'icon-btn';
        remove.setAttribute('aria-label', item.abort ? `取消上传 ${item.name}` : `从列表移除 ${item.name}`);
        remove.hidden = item.status === 'processing';
        mounted?.overall();
    };
    item.update();
    return li;
}

export function render(container) {
    const inputs = {};
    const metaFields = META.map((m) => {
        let input;
        if (m.multiline) {
            input = h('textarea', {name: m.key, rows: '3', value: meta[m.key]});
        } else {
            input = h('input', {type: 'text', name: m.key, value: meta[m.key], placeholder: m.placeholder || null,
                list: m.list ? `list-${m.key}` : null});
        }
        input.id = `up-${m.key}`;
        input.addEventListener('input', () => {
            meta[m.key] = input.value;
        });
        inputs[m.key] = input;
        return field(m.label, input, {wide: m.multiline || m.key === 'svnpath'});
    });
    const datalists = META.filter((m) => m.list).map((m) =>
        h('datalist', {id: `list-${m.key}`}, m.list.map((v) => h('option', {value: v}))));

    const picker = h('input', {type: 'file', multiple: true, id: 'up-files', class: 'sr-only', tabindex: '-1',
        'aria-hidden': 'true'});
    picker.addEventListener('change', () => {
        addFiles(picker.files);
        picker.value = '';
    });
    const pick = h('button', {type: 'button', class: 'btn', text: '选择文件', onclick: () => picker.click()});
    const folderPicker = h('input', {type: 'file', multiple: true, webkitdirectory: true, id: 'up-folder',
        class: 'sr-only', tabindex: '-1', 'aria-hidden': 'true'});
    folderPicker.addEventListener('change', () => {
        const n = addFiles(folderFiles(folderPicker.files));
        if (n) toast(`已加入文件夹中的 ${n} 个文件`, 'info', 2000);
        folderPicker.value = '';
    });
    const pickFolder = h('button', {type: 'button', class: 'btn', id: 'pick-folder', text: '选择文件夹',
        onclick: () => folderPicker.click()});
    const drop = h('div', {class: 'dropzone', id: 'dropzone'},
        h('div', {class: 'dz-icon', 'aria-hidden': 'true', text: '⇪'}),
        h('p', {class: 'dz-text'}, '把文件或文件夹拖到这里，或 ', pick, ' ', pickFolder),
        h('p', {class: 'muted small-text', text: '可一次选择多个文件，它们使用同一组文件信息；文件夹中的文件以其在文件夹内的路径命名，隐藏文件不上传。'}),
        picker, folderPicker);
    const stop = (e) => {
        e.preventDefault();
        e.stopPropagation();
    };
    drop.addEventListener('dragenter', (e) => {
        stop(e);
        drop.classList.add('over');
    });
    drop.addEventListener('dragover', (e) => {
        stop(e);
        e.dataTransfer.dropEffect = 'copy';
        drop.classList.add('over');
    });
    drop.addEventListener('dragleave', (e) => {
        if (!drop.contains(e.relatedTarget)) drop.classList.remove('over');
    });
    drop.addEventListener('drop', async (e) => {
        stop(e);
        drop.classList.remove('over');
        // Both are read while the event runs: the drop's data is gone after it.
        let files = [...e.dataTransfer.files];
        const walking = droppedEntries(e.dataTransfer);
        if (walking) {
            try {
                files = await walking;
            } catch {
                toast('无法读取拖入的文件夹', 'error');
                return;
            }
        }
        const n = addFiles(files);
        if (n) toast(`已加入 ${n} 个文件`, 'info', 2000);
    });
    // A file dropped beside the zone must not make the browser leave the page.
    const guard = (e) => {
        if (e.dataTransfer && [...e.dataTransfer.types].includes('Files')) e.preventDefault();
    };
    window.addEventListener('dragover', guard);
    window.addEventListener('drop', guard);

    const list = h('ul', {class: 'queue', 'aria-label': '上传队列', 'aria-live': 'polite'});
    const note = h('p', {class: 'muted small-text queue-note', id: 'queue-note', hidden: true});
    // Why a batch was not sent (no room left, the check refused or was cancelled).
    const stoppedNote = h('p', {class: 'notice error', id: 'upload-stopped', role: 'alert', hidden: true});
    // All files of the queue together: what a folder upload is waiting for.
    const overallFill = h('div', {class: 'bar-fill'});
    const overallBar = h('div', {class: 'bar', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100',
        'aria-label': '总进度'}, overallFill);
    const overallText = h('span', {class: 'overall-text'});
    const overallBox = h('div', {class: 'overall', id: 'overall', hidden: true}, overallText, overallBar);
    const start = h('button', {type: 'submit', class: 'btn primary', id: 'start-upload'});
    const clearDone = h('button', {type: 'button', class: 'btn', text: '清除已完成', onclick: () => {
        for (let i = queue.length - 1; i >= 0; i--) {
            if (['done', 'failed', 'skipped'].includes(queue[i].status)) queue.splice(i, 1);
        }
        refresh();
    }});
    const form = h('form', {class: 'upload-form', novalidate: true},
        h('fieldset', {class: 'card form-grid'}, h('legend', {text: '文件信息'}), metaFields, datalists),
        h('div', {class: 'card'}, drop, note, stoppedNote, overallBox, list,
            h('div', {class: 'form-actions'}, clearDone, start)));
    form.addEventListener('submit', (e) => {
        e.preventDefault();
        if (!queue.some((i) => i.status === 'queued')) {
            toast('请先选择要上传的文件', 'warn');
            pick.focus();
            return;
        }
        runQueue();
    });

    // Uploads a reload (or a closed tab) left unfinished: picking the same
    // file again resumes it; otherwise it can be given up here.
    const unfinished = h('div', {class: 'card resume-offer', id: 'resume-offer', hidden: true, 'aria-live': 'polite'});
    async function offerResume() {
        const items = unfinishedUploads().filter((u) => !queue.some((q) => q.name === u.name && q.status !== 'failed'));
        clear(unfinished);
        unfinished.hidden = items.length === 0;
        if (!items.length) return;
        const list = h('ul', {class: 'resume-list'});
        unfinished.append(
            h('h2', {text: '未完成的上传'}),
            h('p', {class: 'muted small-text', text: '重新选择同一文件，上传会从中断处继续。'}),
            list,
            h('div', {class: 'form-actions'}, h('button', {type: 'button', class: 'btn primary', text: '选择文件继续',
                onclick: () => picker.click()})));
        for (const item of items) {
            const done = h('span', {class: 'muted', text: '…'});
            const li = h('li', {dataset: {name: item.name}},
                h('span', {class: 'qi-name', text: item.name}), ' ', h('span', {class: 'qi-size', text: formatBytes(item.size)}), ' ', done, ' ',
                h('button', {type: 'button', class: 'btn small ghost', text: '放弃', onclick: async () => {
                    await discardUpload(item);
                    offerResume();
                }}));
            list.append(li);
            uploadedSoFar(item).then((offset) => {
                if (offset === null) {
                    li.remove();
                    if (!list.children.length) unfinished.hidden = true;
                    return;
                }
                done.textContent = `已上传 ${item.size ? Math.floor((offset / item.size) * 100) : 0}%`;
            });
        }
    }

    const recent = h('div', {class: 'recent'});
    container.append(h('section', {class: 'page'},
        h('div', {class: 'page-head'},
            h('h1', {tabindex: '-1', text: '上传文件'}),
            h('a', {class: 'btn', href: '#/files', text: '查看文件目录'})),
        unfinished,
        form,
        h('section', {class: 'recent-box', 'aria-labelledby': 'recent-title'},
            h('h2', {id: 'recent-title', text: '最近上传'}), recent)));

    function refresh() {
        clear(list);
        for (const item of queue) list.appendChild(queueItem(item));
        const waiting = queue.filter((i) => i.status === 'queued').length;
        if (running) {
            setBusy(start, true, phase === 'check' ? '正在检查同名文件…' : '正在上传…');
        } else {
            setBusy(start, false);
            start.textContent = waiting ? `开始上传（${waiting} 个文件）` : '开始上传';
        }
        clearDone.hidden = !queue.some((i) => ['done', 'failed', 'skipped'].includes(i.status));
        overall();
        if (!unfinished.hidden) offerResume();
    }

    async function refreshRecent() {
        const answer = await api.search('', 1, 5);
        if (!recent.isConnected) return;
        if (!ok(answer)) {
            if (!loginGone(answer)) clear(recent).append(h('p', {class: 'muted', text: `无法获取最近上传：${answer.message}`}));
            return;
        }
        rememberRows(answer.rows || []);
        clear(recent).append(hitsTable(answer.rows || [], {caption: '最近上传的文件', onChanged: refreshRecent}));
    }

    function overall() {
        const counted = queue.filter((i) => i.status !== 'skipped');
        const items = counted.filter((i) => i.status !== 'failed');
        overallBox.hidden = queue.length < 2;
        if (overallBox.hidden) return;
        const total = items.reduce((n, i) => n + (i.total || 0), 0);
        const loaded = items.reduce((n, i) => n + (i.status === 'done' ? i.total || 0 : i.loaded || 0), 0);
        const done = counted.filter((i) => i.status === 'done').length;
        const p = total ? Math.min(100, Math.floor((loaded / total) * 100)) : (done === counted.length ? 100 : 0);
        overallFill.style.width = `${p}%`;
        overallBar.setAttribute('aria-valuenow', String(p));
        overallText.textContent = `总进度 ${p}%：已完成 ${done} / ${counted.length} 个文件，${formatBytes(loaded)} / ${formatBytes(total)}`;
    }

    function showNote(text) {
        note.textContent = text;
        note.hidden = !text;
    }

    function showStopped(text, kind = 'error') {
        stoppedNote.textContent = text;
        stoppedNote.className = `notice ${kind}`;
        stoppedNote.hidden = !text;
    }

    mounted = {refresh, refreshRecent, overall, note: showNote, stopped: showStopped};
    refresh();
    refreshRecent();
    offerResume();

    return () => {
        mounted = null;
        for (const item of queue) item.update = null;
        window.removeEventListener('dragover', guard);
        window.removeEventListener('drop', guard);
    };
}
