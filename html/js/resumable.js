// Large files go through the resumable upload routes (/api/tus/) with
// tus-js-client (html/vendor/, copied by scripts/vendor-tus): a dropped
// connection costs only what was in flight, the client retries by itself
// with growing pauses, and an upload left unfinished by a reload goes on
// from where it stopped when the same file is picked again.

import {failure, settle} from './api.js';

// Files larger than this are uploaded resumably.
export const RESUMABLE_FROM = 8 * 1024 * 1024;
// Each request carries at most this much: what a dropped connection can cost
// again, against a few hundred microseconds of bookkeeping per request.
const CHUNK = 32 * 1024 * 1024;
// Pauses before the retries, in milliseconds; a connection that comes back
// within about two minutes picks the upload up again.
const RETRY_DELAYS = [0, 1000, 2000, 4000, 8000, 15000, 30000, 30000, 30000];
const ENDPOINT = '/api/tus/';

function decodeResult(header) {
    try {
        return JSON.parse(decodeURIComponent(header));
    } catch {
        return null;
    }
}

function answerOf(err) {
    const res = err && err.originalResponse;
    if (res) {
        const fromHeader = res.getHeader('Varnelo-Result');
        const answer = (fromHeader && decodeResult(fromHeader)) || (() => {
            try {
                return JSON.parse(res.getBody());
            } catch {
                return null;
            }
        })();
        if (answer && answer.message) return answer;
        if (res.getStatus() === 403) return failure('请重新登录');
        return failure(`上传失败（HTTP ${res.getStatus()}）：${res.getBody() || ''}`.trim());
    }
    return failure('网络错误，上传中断');
}

// Same shape as uploadFile: {promise, abort}; the promise resolves to an
// envelope. onProgress(loaded, total, sent) never goes backwards, and
// onRetry(attempt) tells that the connection dropped and a retry is due.
export function resumableUpload(fields, file, onProgress, onRetry, name = file.name) {
    let upload = null;
    let cancelled = false;
    let best = 0;
    let finish = () => {};
    const promise = new Promise((resolve) => {
        finish = resolve;
        if (!window.tus || !window.tus.isSupported) {
            resolve(failure('此浏览器不支持断点续传'));
            return;
        }
        upload = new window.tus.Upload(file, {
            endpoint: ENDPOINT,
            chunkSize: CHUNK,
            retryDelays: RETRY_DELAYS,
            metadata: {filename: name, ...fields},
            // The name is part of what identifies an upload to resume: two
            // files of a folder may share size, date and base name.
            fingerprint: (f, options) => Promise.resolve(
                ['tus-br', name, f.type, f.size, f.lastModified, options.endpoint].join('-')),
            storeFingerprintForResuming: true,
            removeFingerprintOnSuccess: true,
            onProgress: (sent, total) => {
                best = Math.max(best, sent);
                onProgress(best, total, best === total);
            },
            onShouldRetry: (err, attempt, options) => {
                const status = err.originalResponse ? err.originalResponse.getStatus() : 0;
                const retry = !cancelled && (status === 0 || status >= 500 || status === 409 || status === 423) &&
                    attempt < options.retryDelays.length;
                if (retry) onRetry?.(attempt + 1);
                return retry;
            },
            onSuccess: (payload) => {
                const res = payload && payload.lastResponse;
                const answer = res && decodeResult(res.getHeader('Varnelo-Result'));
                resolve(settle(answer || failure('服务器响应异常')));
            },
            onError: (err) => resolve(settle(cancelled ? failure('已取消') : answerOf(err))),
        });
        upload.findPreviousUploads().then((previous) => {
            if (previous.length) upload.resumeFromPreviousUpload(previous[0]);
            if (!cancelled) upload.start();
        });
    });
    return {
        promise,
        abort: () => {
            cancelled = true;
            // Cancelling keeps the bytes for later: the same file picked again resumes.
            upload?.abort();
            finish(failure('已取消'));
        },
    };
}

// Uploads this browser left unfinished: [{name, size, url, key}], newest first.
export function unfinishedUploads() {
    const out = [];
    for (let i = 0; i < localStorage.length; i++) {
        const key = localStorage.key(i);
        if (!key || !key.startsWith('tus::')) continue;
        try {
            const item = JSON.parse(localStorage.getItem(key));
            if (item && item.uploadUrl && item.metadata && item.metadata.filename) {
                out.push({key, name: item.metadata.filename, size: item.size, url: item.uploadUrl,
                    created: item.creationTime || ''});
            }
        } catch {
            // Not one of ours.
        }
    }
    return out.sort((a, b) => String(b.created).localeCompare(String(a.created)));
}

// How far an unfinished upload got, or null when the service no longer has it
// (then its note is dropped).
export async function uploadedSoFar(item) {
    try {
        const res = await fetch(item.url, {method: 'HEAD', headers: {'Tus-Resumable': '1.0.0'}, cache: 'no-store'});
        if (res.ok) return Number(res.headers.get('Upload-Offset'));
        if (res.status === 404 || res.status === 410) localStorage.removeItem(item.key);
    } catch {
        // Offline: say nothing now.
    }
    return null;
}

// Gives up an unfinished upload: the service removes its bytes.
export async function discardUpload(item) {
    localStorage.removeItem(item.key);
    try {
        await fetch(item.url, {method: 'DELETE', headers: {'Tus-Resumable': '1.0.0'}});
    } catch {
        // It expires on the service in any case.
    }
}
