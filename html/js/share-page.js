// The public page of a password-protected share link. The password goes to
// the link itself in a POST body (never into the address); the right one
// earns a cookie for that link, and loading the link again then downloads
// the file.

const form = document.getElementById('share-form');
const input = document.getElementById('share-password');
const message = document.getElementById('share-message');
const submit = document.getElementById('share-submit');

function show(text, kind = 'error') {
    message.textContent = text;
    message.className = `form-message ${kind}`;
    message.hidden = !text;
}

form.addEventListener('submit', async (e) => {
    e.preventDefault();
    if (!input.value) {
        show('请输入密码');
        return;
    }
    submit.disabled = true;
    show('');
    let answer = null;
    let status = 0;
    try {
        const res = await fetch(location.pathname, {
            method: 'POST',
            credentials: 'same-origin',
            cache: 'no-store',
            headers: {'Content-Type': 'application/x-www-form-urlencoded;charset=UTF-8'},
            body: new URLSearchParams({password: input.value}),
        });
        status = res.status;
        answer = await res.json().catch(() => null);
    } catch {
        show('网络错误，请检查连接后重试');
        submit.disabled = false;
        return;
    }
    submit.disabled = false;
    if (answer && answer.state === '成功') {
        input.value = '';
        show('密码正确，开始下载…', 'success');
        // The answer is an attachment: the browser saves it and stays here.
        location.assign(location.pathname);
        return;
    }
    show(answer?.message || `下载失败（HTTP ${status}）`);
    input.select();
});
