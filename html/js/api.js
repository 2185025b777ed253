// Calls of the service's JSON API. Every answer is a result envelope
// {state, code, message, ...}; failures come back as envelopes too, so the
// callers only ever look at `ok(answer)` and `answer.message`.

const LOGIN_GONE = new Set(['请重新登录', '未登录或会话超时']);

let goneHandler = () => {};

// Called whenever the service says the login is no longer valid.
export function onLoginGone(fn) {
    goneHandler = fn;
}

export function ok(answer) {
    return Boolean(answer) && answer.state === '成功';
}

export function loginGone(answer) {
    return Boolean(answer) && LOGIN_GONE.has(answer.message);
}

export function failure(message) {
    return {state: '失败', code: '失败', message};
}

export function settle(answer) {
    if (loginGone(answer)) goneHandler(answer.message);
    return answer;
}

async function readEnvelope(res) {
    // The search answers a body it cannot read with status 400 and still
    // sends the envelope, so the body counts, not the status.
    const text = await res.text();
    try {
        const answer = JSON.parse(text);
        if (answer && typeof answer === 'object') return answer;
    } catch {
        // fall through
    }
    return failure(`服务器响应异常（HTTP ${res.status}）`);
}

async function send(url, init) {
    let res;
    try {
        res = await fetch(url, {credentials: 'same-origin', cache: 'no-store', ...init});
    } catch {
        return failure('网络错误，请检查连接后重试');
    }
    const answer = await readEnvelope(res);
    // Not part of the envelope: only for telling a missing route from a refusal.
    Object.defineProperty(answer, 'httpStatus', {value: res.status, enumerable: false});
    return settle(answer);
}

// Form posts always carry their fields in the body, never in the URL.
export function postForm(url, fields = {}) {
    return send(url, {
        method: 'POST',
        headers: {'Content-Type': 'application/x-www-form-urlencoded;charset=UTF-8'},
        body: new URLSearchParams(fields),
    });
}

export function postJSON(url, data) {
    return send(url, {
        method: 'POST',
        headers: {'Content-Type': 'application/json'},
        body: JSON.stringify(data),
    });
}

export const api = {
    login: (username, password, requiredName, requiredPwd) =>
        postForm('/api/login', {username, password, requiredName, requiredPwd}),
    logout: () => postForm('/api/logout'),
    // Marks this browser as one that proved the account, so somebody else's
    // failed sign-ins from the same network do not slow its next sign-in.
    rememberDevice: () => postForm('/api/login/device'),
    // Filter members go only when they narrow, so a plain search stays plain.
    search: (query, pageid, pagesize, filter = {}) => {
        const body = {query, pageid, pagesize};
        for (const [key, value] of Object.entries(filter)) if (value) body[key] = value;
        return postJSON('/search', body);
    },
    searchFacets: () => postForm('/api/search-facets'),
    fileInfo: (id) => postForm('/api/get-file-info', {id}),
    // The SHA-256 recorded when the file arrived; asked here rather than
    // read off a download, which would count as one.
    fileDigest: (id) => postForm('/api/file-digest', {id}),
    // An administrator takes a damaged file's bytes, as they are now, as the file's.
    acceptStoredFile: (id) => postForm('/api/storage/accept', {id}),
    damagedFiles: () => postForm('/api/storage/damaged'),
    // Whether a download link would serve, so that a refusal is told on the
    // page instead of the browser saving its text as the file.
    downloadCheck: (link) => postForm('/api/download-check', {link}),
    modifyFile: (fields) => postForm('/api/mod-file-info', fields),
    removeFile: (id) => postForm('/api/delfile', {id}),
    removeFiles: (ids) => postForm('/api/delfiles', ids.map((id) => ['id', id])),
    listUsers: (pageid, pagesize) =>
        postForm('/api/get-user-info/list', {pageid: String(pageid), pagesize: String(pagesize)}),
    myInfo: () => postForm('/api/get-user-info/me', {pageid: '1', pagesize: '1'}),
    addUser: (fields) => postForm('/api/add-user', fields),
    modifyUser: (fields) => postForm('/api/mod-user-info', fields),
    // What a batch of names would meet before any byte is sent: the entries
    // already there (their owner, whether this user may replace them) and
    // whether the batch fits the user's quota.
    uploadCheck: (names, sizes) => optional(postForm('/api/upload/check',
        sizes ? {names: JSON.stringify(names), sizes: JSON.stringify(sizes)} : {names: JSON.stringify(names)})),
    versions: (id) => optional(postForm('/api/versions/list', {id: String(id)})),
    restoreVersion: (id) => postForm('/api/versions/restore', {id: String(id)}),
    deleteVersion: (id) => postForm('/api/versions/delete', {id: String(id)}),
    trash: (all, pageid, pagesize) => optional(postForm('/api/trash/list', {all: all ? '1' : '0', pageid, pagesize})),
    restoreFromTrash: (id, name) => postForm('/api/trash/restore', name ? {id: String(id), name} : {id: String(id)}),
    deleteFromTrash: (id) => postForm('/api/trash/delete', {id: String(id)}),
    emptyTrash: (all) => postForm('/api/trash/empty', {all: all ? '1' : '0'}),
    mySpace: () => optional(postForm('/api/space/mine')),
    usersSpace: () => optional(postForm('/api/space/users')),
    setQuota: (account, bytes) => postForm('/api/users/quota', {account, bytes: String(bytes)}),
};

export function versionDownloadLink(id) {
    return `/api/versions/download?id=${encodeURIComponent(id)}`;
}

// A service (or its database) without the routes answers 404 or 501; the
// answer then says `unavailable`, and the page leaves that feature out.
async function optional(pending) {
    const answer = await pending;
    if (!ok(answer) && [404, 501].includes(answer.httpStatus)) return {...answer, unavailable: true};
    return answer;
}

// One file with its metadata as a multipart form. XMLHttpRequest rather than
// fetch, because only it reports upload progress. Returns {promise, abort};
// the promise resolves to an envelope and never rejects. `name` is the name
// the catalogue keeps (a folder's files keep their relative path).
export function uploadFile(fields, file, onProgress, name = file.name) {
    const xhr = new XMLHttpRequest();
    const promise = new Promise((resolve) => {
        const form = new FormData();
        for (const [key, value] of Object.entries(fields)) form.append(key, value);
        form.append('file', file, name);
        xhr.open('POST', '/api/upload');
        xhr.responseType = 'text';
        xhr.upload.addEventListener('progress', (e) => {
            if (e.lengthComputable) onProgress(e.loaded, e.total);
        });
        xhr.upload.addEventListener('load', () => onProgress(file.size, file.size, true));
        xhr.addEventListener('load', () => {
            let answer;
            try {
                answer = JSON.parse(xhr.responseText);
            } catch {
                answer = failure(`服务器响应异常（HTTP ${xhr.status}）`);
            }
            resolve(settle(answer));
        });
        xhr.addEventListener('error', () => resolve(failure('网络错误，上传中断')));
        xhr.addEventListener('abort', () => resolve(failure('已取消')));
        xhr.send(form);
    });
    return {promise, abort: () => xhr.abort()};
}
