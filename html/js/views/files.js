// The catalogue: search, narrowed by a filter bar, one page of hits, paging.

import {api, loginGone, ok} from '../api.js';
import {downloadArchive, removeEntries} from '../bulk.js';
import {hitsTable, rememberRows} from '../catalogue.js';
import {clear, h} from '../dom.js';
import {pager, pageSizeSelect} from '../ui.js';

const PAGE_SIZES = [10, 15, 20, 50, 100];
// Filter members of the search body, and their keys in the page's address.
const FILTERS = [
    ['type', 'ft'], ['product', 'fp'], ['uploader', 'fu'], ['from', 'ff'], ['to', 'fe'],
];
const DEFAULT_SIZE = 15;

function positive(text, fallback) {
    const n = Number.parseInt(text, 10);
    return Number.isFinite(n) && n > 0 ? n : fallback;
}

export function render(container, {params}) {
    const state = {
        query: params.get('q') || '',
        page: positive(params.get('p'), 1),
        size: positive(params.get('s'), DEFAULT_SIZE),
        filter: Object.fromEntries(FILTERS.map(([key, short]) => [key, params.get(short) || ''])),
    };
    let loadSeq = 0;

    const input = h('input', {type: 'search', name: 'q', value: state.query, placeholder: '文件名、标题、产品、类型、版本…',
        'aria-label': '搜索关键字', enterkeyhint: 'search', autocomplete: 'off'});
    const sizes = PAGE_SIZES.includes(state.size) ? PAGE_SIZES : [...PAGE_SIZES, state.size].sort((a, b) => a - b);
    const sizeSelect = pageSizeSelect(state.size, sizes, (n) => {
        state.size = n;
        state.page = 1;
        load();
    });
    const form = h('form', {class: 'toolbar', role: 'search'},
        h('div', {class: 'search-box'}, input, h('button', {type: 'submit', class: 'btn primary', text: '搜索'})),
        sizeSelect);
    // The filter bar: values suggested from the catalogue (most used first).
    const typeList = h('datalist', {id: 'filter-types'});
    const productList = h('datalist', {id: 'filter-products'});
    const uploaderList = h('datalist', {id: 'filter-uploaders'});
    const fields = {
        type: h('input', {type: 'text', name: 'type', list: 'filter-types', value: state.filter.type,
            placeholder: '全部类型', autocomplete: 'off', 'aria-label': '按类型筛选'}),
        product: h('input', {type: 'text', name: 'product', list: 'filter-products', value: state.filter.product,
            placeholder: '全部产品', autocomplete: 'off', 'aria-label': '按产品筛选'}),
        uploader: h('input', {type: 'text', name: 'uploader', list: 'filter-uploaders', value: state.filter.uploader,
            placeholder: '上传者账号', autocomplete: 'off', 'aria-label': '按上传者筛选'}),
        from: h('input', {type: 'date', name: 'from', value: state.filter.from, 'aria-label': '上传日期从'}),
        to: h('input', {type: 'date', name: 'to', value: state.filter.to, 'aria-label': '上传日期到'}),
    };
    const resetFilters = h('button', {type: 'button', class: 'btn small ghost', text: '清除筛选', onclick: () => {
        for (const el of Object.values(fields)) el.value = '';
        form.requestSubmit();
    }});
    const filterBar = h('div', {class: 'filter-bar', role: 'group', 'aria-label': '筛选'},
        h('label', {}, h('span', {text: '类型'}), fields.type),
        h('label', {}, h('span', {text: '产品'}), fields.product),
        h('label', {}, h('span', {text: '上传者'}), fields.uploader),
        h('label', {}, h('span', {text: '上传日期'}), fields.from),
        h('label', {}, h('span', {text: '至'}), fields.to),
        resetFilters, typeList, productList, uploaderList);
    form.append(filterBar);
    api.searchFacets().then((answer) => {
        // A catalogue without filters: the plain search form alone.
        if (!ok(answer)) {
            if (!Object.values(state.filter).some(Boolean)) filterBar.hidden = true;
            return;
        }
        for (const [list, values] of [[typeList, answer.types], [productList, answer.products],
            [uploaderList, answer.uploaders]]) {
            for (const v of values || []) list.append(h('option', {value: v.value, label: `${v.value}（${v.count}）`}));
        }
    });
    form.addEventListener('submit', (e) => {
        e.preventDefault();
        state.query = input.value.trim();
        for (const [key] of FILTERS) state.filter[key] = fields[key].value.trim();
        state.page = 1;
        load();
    });

    // Kept across pages and searches until used or cleared.
    const selection = new Map();
    let lastTotal = 0;
    const selCount = h('span', {class: 'sel-count', id: 'sel-count'});
    const archiveBtn = h('button', {type: 'button', class: 'btn small', id: 'archive-selected', text: '打包下载所选',
        onclick: () => downloadArchive({ids: [...selection.keys()]})});
    const removeBtn = h('button', {type: 'button', class: 'btn small danger-text', id: 'remove-selected', text: '删除所选',
        onclick: async () => {
            const answer = await removeEntries([...selection].map(([id, name]) => ({id, name})));
            if (!answer) return;
            for (const item of answer.removed || []) selection.delete(String(item.id));
            load();
        }});
    const clearBtn = h('button', {type: 'button', class: 'btn small ghost', text: '清除选择', onclick: () => {
        selection.clear();
        load();
    }});
    const archiveAll = h('button', {type: 'button', class: 'btn small', id: 'archive-all', text: '打包下载全部结果',
        title: '把当前搜索的全部结果下载为一个 ZIP 压缩包',
        onclick: () => downloadArchive({query: state.query, filter: state.filter})});
    const bulkBar = h('div', {class: 'bulk-bar', role: 'group', 'aria-label': '批量操作'},
        selCount, archiveBtn, removeBtn, clearBtn, archiveAll);
    function selectionChanged() {
        const n = selection.size;
        selCount.textContent = n ? `已选 ${n} 个文件` : '未选择文件';
        archiveBtn.disabled = removeBtn.disabled = clearBtn.disabled = n === 0;
        archiveAll.disabled = lastTotal === 0;
    }
    selectionChanged();

    const summary = h('p', {class: 'summary', 'aria-live': 'polite'});
    const results = h('div', {class: 'results'});
    const pagerBox = h('div', {class: 'pager-box'});

    container.append(h('section', {class: 'page'},
        h('div', {class: 'page-head'},
            h('h1', {tabindex: '-1', text: '文件目录'}),
            h('a', {class: 'btn primary', href: '#/upload', text: '上传文件'})),
        form, summary, bulkBar, results, pagerBox));

    async function load() {
        const seq = ++loadSeq;
        const qs = new URLSearchParams();
        if (state.query) qs.set('q', state.query);
        if (state.page > 1) qs.set('p', String(state.page));
        if (state.size !== DEFAULT_SIZE) qs.set('s', String(state.size));
        for (const [key, short] of FILTERS) if (state.filter[key]) qs.set(short, state.filter[key]);
        const hash = `#/files${qs.toString() ? `?${qs}` : ''}`;
        if (location.hash !== hash) history.replaceState(null, '', hash);

        results.setAttribute('aria-busy', 'true');
        summary.textContent = '正在加载…';
        const answer = await api.search(state.query, state.page, state.size, state.filter);
        if (seq !== loadSeq || !container.isConnected) return;
        results.removeAttribute('aria-busy');
        if (!ok(answer)) {
            if (loginGone(answer)) return;
            summary.textContent = '';
            clear(results).append(h('p', {class: 'notice error', role: 'alert', text: `查询失败：${answer.message || '未知错误'}`}));
            clear(pagerBox);
            return;
        }
        const rows = Array.isArray(answer.rows) ? answer.rows : [];
        // A deletion may leave the last page empty; show the one before it.
        if (!rows.length && state.page > 1 && answer.totalPage >= 1 && state.page > answer.totalPage) {
            state.page = answer.totalPage;
            load();
            return;
        }
        rememberRows(rows);
        state.page = answer.pageid || state.page;
        const totalPage = Math.max(answer.totalPage || 0, 1);
        const narrowed = Object.values(state.filter).some(Boolean) ? '（已筛选）' : '';
        summary.textContent = `${state.query ? `“${state.query}” 的搜索结果：` : ''}共 ${answer.totalRows} 个文件${narrowed}，第 ${state.page} / ${totalPage} 页`;
        lastTotal = answer.totalRows || 0;
        clear(results).append(hitsTable(rows, {caption: '文件列表', onChanged: load, selection,
            onSelect: selectionChanged}));
        selectionChanged();
        const pagerHadFocus = pagerBox.contains(document.activeElement);
        clear(pagerBox).append(pager({
            page: state.page,
            totalPage,
            label: '文件列表分页',
            onPage: (p) => {
                state.page = p;
                load();
                summary.scrollIntoView({block: 'nearest'});
            },
        }));
        if (pagerHadFocus) pagerBox.querySelector('.pg.current')?.focus();
    }

    load();
}
