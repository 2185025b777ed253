#!/usr/bin/env bash
# The narrowed-search round: p50 and p99 of single calls of p_web_page_filter
# (one at a time, timed inside the server) on a catalogue of N entries made
# by bench/scale_seed.sql, for filter-only and words+filter searches
# (bench/filters.sql), and the cost of adding the filter objects
# (db/07_search_filters.sql) to an existing catalogue (its indexes and
# counts) and to an upload (p_web_upload's database time with and without
# the counting triggers, 300 calls each, one session).
#
#   bench/filters.sh [--entries N] [--rounds R] [--dir DIR] [--reuse]
#
# N defaults to 1,000,000 (seeding and building the search index take about
# 20 minutes on a shared 2-core machine), R (calls per kind of search) to
# 200. DIR (default bench/out/filters-db) holds a private MariaDB on a spare
# port; --reuse keeps a catalogue seeded by an earlier run. Not part of the
# test command.
set -euo pipefail
cd "$(dirname "$0")/.."

ENTRIES=1000000
ROUNDS=200
DIR=bench/out/filters-db
REUSE=0
while (($#)); do
    case $1 in
        --entries) ENTRIES=$2; shift 2 ;;
        --rounds) ROUNDS=$2; shift 2 ;;
        --dir) DIR=$2; shift 2 ;;
        --reuse) REUSE=1; shift ;;
        *) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
    esac
done

say() { printf 'bench/filters: %s\n' "$*" >&2; }
now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }
sql() { scripts/db sql "$DIR" "$@"; }

fresh=1
if ((REUSE == 1)) && [[ -f "$DIR/seeded" ]]; then fresh=0; fi
if ((fresh == 1)); then
    scripts/db stop "$DIR" >/dev/null 2>&1 || true
    rm -rf "$DIR"
fi
mkdir -p "$DIR"
scripts/db start "$DIR" 2>"$DIR/start.log" || { cat "$DIR/start.log" >&2; exit 1; }
sql -e "SET GLOBAL innodb_buffer_pool_size = 4 * 1024 * 1024 * 1024"

if ((fresh == 1)); then
    say "seeding $ENTRIES entries (load: $(cut -d' ' -f1-3 /proc/loadavg))"
    t0=$(now)
    sed "s/@ENTRIES@/$ENTRIES/g" bench/scale_seed.sql | sql >/dev/null
    seed_s=$(calc "$(now) - $t0" 0)
    say "seeded in $seed_s s; building the search index (load: $(cut -d' ' -f1-3 /proc/loadavg))"
    t0=$(now)
    sql -e "CALL p_search_index_build()"
    index_s=$(calc "$(now) - $t0" 0)
    # The filter objects as an existing catalogue meets them: no indexes, no counts.
    sql -e "ALTER TABLE files DROP KEY ix_files_type, DROP KEY ix_files_uploader, DROP KEY ix_files_mtime;
            UPDATE search_facet_state SET built = 0; DELETE FROM search_facet;"
    say "search index in $index_s s; adding the filter objects (load: $(cut -d' ' -f1-3 /proc/loadavg))"
    t0=$(now)
    scripts/db load "$DIR" db/07_search_filters.sql 2>/dev/null
    filters_s=$(calc "$(now) - $t0" 0)
    sql -e "ANALYZE TABLE files, files_search, search_facet" >/dev/null
    printf 'seed_s=%s index_s=%s filters_s=%s\n' "$seed_s" "$index_s" "$filters_s" >"$DIR/seeded"
else
    say "reusing the catalogue in $DIR"
    scripts/db load "$DIR" db/*.sql 2>/dev/null
fi
say "$(cat "$DIR/seeded")"
sql -N -e "SELECT 'entries', COUNT(*) FROM files;
           SELECT 'filter indexes MiB', ROUND(SUM(stat_value) * @@innodb_page_size / 1048576)
               FROM mysql.innodb_index_stats
               WHERE database_name = 'varnelo' AND table_name = 'files' AND stat_name = 'size'
                 AND index_name IN ('ix_files_type', 'ix_files_product', 'ix_files_uploader', 'ix_files_mtime');
           SELECT 'search_facet rows', COUNT(*) FROM search_facet;"

# Warm the pages every plan reads, as a catalogue in use has them.
sql -N -e "SELECT COUNT(*) FROM files FORCE INDEX (ix_files_type); SELECT COUNT(*) FROM files FORCE INDEX (ix_files_product);
           SELECT COUNT(*) FROM files FORCE INDEX (ix_files_uploader); SELECT COUNT(*) FROM files FORCE INDEX (ix_files_mtime);
           SELECT COUNT(*) FROM search_gram_count; SELECT SUM(LENGTH(hay)) FROM files_search;" >/dev/null

sql -e "SET @rounds = $ROUNDS; source bench/filters.sql;" >/dev/null
say "timing $ROUNDS calls per kind (load before: $(cut -d' ' -f1-3 /proc/loadavg))"
t0=$(now)
sql -N -B -e "CALL bench_filter_run()" >/dev/null
say "done in $(calc "$(now) - $t0" 0) s (load after: $(cut -d' ' -f1-3 /proc/loadavg))"
sql -t -e "
SELECT IF(kind LIKE 'words%', 'words+filter', 'filter only') AS plan, kind, COUNT(*) AS calls,
       ROUND(MAX(IF(rn = CEIL(0.5 * cnt), us, NULL)) / 1000, 1) AS p50_ms,
       ROUND(MAX(IF(rn = CEIL(0.99 * cnt), us, NULL)) / 1000, 1) AS p99_ms,
       ROUND(MAX(us) / 1000, 1) AS max_ms
FROM (SELECT kind, us, ROW_NUMBER() OVER (PARTITION BY kind ORDER BY us) AS rn,
             COUNT(*) OVER (PARTITION BY kind) AS cnt
      FROM bench_filter_times) AS x
GROUP BY kind ORDER BY plan, kind;
SELECT plan, COUNT(*) AS calls,
       ROUND(MAX(IF(rn = CEIL(0.5 * cnt), us, NULL)) / 1000, 1) AS p50_ms,
       ROUND(MAX(IF(rn = CEIL(0.99 * cnt), us, NULL)) / 1000, 1) AS p99_ms
FROM (SELECT IF(kind LIKE 'words%', 'words+filter', 'filter only') AS plan, us,
             ROW_NUMBER() OVER (PARTITION BY IF(kind LIKE 'words%', 1, 0) ORDER BY us) AS rn,
             COUNT(*) OVER (PARTITION BY IF(kind LIKE 'words%', 1, 0)) AS cnt
      FROM bench_filter_times) AS x
GROUP BY plan;
SELECT 'suggestions' AS what, COUNT(*) AS rows_ FROM search_facet;"
say "the same word lists without filters, p_web_page at first sight (load: $(cut -d' ' -f1-3 /proc/loadavg))"
sql -N -B -e "CALL bench_words_run()" >/dev/null
sql -t -e "
SELECT 'words alone (p_web_page, no kept answer)' AS plan, COUNT(*) AS calls,
       ROUND(MAX(IF(rn = CEIL(0.5 * cnt), us, NULL)) / 1000, 1) AS p50_ms,
       ROUND(MAX(IF(rn = CEIL(0.99 * cnt), us, NULL)) / 1000, 1) AS p99_ms
FROM (SELECT us, ROW_NUMBER() OVER (ORDER BY us) AS rn, COUNT(*) OVER () AS cnt
      FROM bench_words_times) AS x;"
t0=$(now)
for _ in 1 2 3 4 5 6 7 8 9 10; do sql -N -e "CALL p_web_search_facets('bench0002')" >/dev/null; done
say "suggestions: 10 calls (each with a client start) in $(calc "$(now) - $t0" 2) s"

upload_db_ms() { # tag count
    local tag=$1 count=$2 q i
    q="SET @t = NOW(6);"
    for ((i = 0; i < count; i++)); do
        q+="CALL p_web_upload('bench0002', 'timed-$tag-$$-$i.bin', './x/$tag-$$-$i', '/timed/$tag/$$/$i',
              'timed upload $i 测试报告 kalon', 'firmware', 'atlas-$((i % 100))', 'router',
              'v1.$((i % 20)).$i', 'svn://x', '测试员$((i % 200))', 'pesin 发布 ticket-$i');"
    done
    q+="SELECT TIMESTAMPDIFF(MICROSECOND, @t, NOW(6)) / 1000 / $count;"
    sql -N -e "$q" | tail -n 1
}
on1=$(upload_db_ms on1 300)
sql -e "DROP TRIGGER t_files_facet_insert; DROP TRIGGER t_files_facet_update; DROP TRIGGER t_files_facet_delete;"
off=$(upload_db_ms off 300)
sql -e "UPDATE search_facet_state SET built = 0"
scripts/db load "$DIR" db/07_search_filters.sql 2>/dev/null
on2=$(upload_db_ms on2 300)
say "p_web_upload database time per call: with the counting triggers $on1 ms, without $off ms, with again $on2 ms (load: $(cut -d' ' -f1-3 /proc/loadavg))"
