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
    return settle(await readEnvelope(res));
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
};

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
