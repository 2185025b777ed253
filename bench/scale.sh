#!/usr/bin/env bash
# The `scale` round of the benchmark: searching a large catalogue while files
# keep arriving. Run through `bench/run --only scale [--entries N[,N...]]`, or
# directly:
#
#   bench/scale.sh [--entries N[,N...]] [--seconds S] [--rounds R] [--reuse] [--keep]
#
#   --entries  catalogue sizes, one after the other (default 100000,1000000)
#   --seconds  length of one timed run (default 20)
#   --rounds   alternating rounds of service and raw calls per size (default 2)
#   --reuse    keep a catalogue seeded by an earlier run (bench/out/scale/db-N)
#              instead of seeding it again (seeding 1,000,000 entries and
#              building their index takes about 15 minutes)
#   --keep     leave the databases running afterwards
#   --baseline REF  measure the procedures of git revision REF instead (the
#              search before the index: db/02_procedures.sql of REF, loaded
#              over a catalogue seeded earlier, so use it with --reuse; no
#              warm-up, since nothing kept survives an upload), then load db/
#              back
#
# For each size N it starts a private MariaDB under bench/out/scale/db-N
# (buffer pool 8 GiB, redo log 1 GiB), seeds N entries with
# bench/scale_seed.sql (the server makes them), times p_web_upload with the
# index switched off, builds the index by loading db/ again (the migration of
# an existing catalogue; timed), times p_web_upload again, draws the search mix
# with bench/scale_queries.sql (about 3,500 distinct word lists and pages),
# starts the release binary, and then, with a steady stream of uploads through
# the service (6 a second: each one changes the catalogue's generation, so
# answers kept from before are never valid as they are):
#   first sight  raw p_web_page calls, 32 connections, each word list for the
#                first time (nothing kept: the index alone)
#   search       POST /search from 32 connections (bench/http_client)  vs
#                p_web_page calls from 32 connections (bench/raw_client), the
#                same mix, alternating rounds; both clients are built alike
#                (a thread per connection, every latency kept), since wrk's
#                p99 here disagreed with its own rate and median
# and prints a table: rates, p50 and p99, the ratio, the database's CPU time
# per search, the growth from the first size to the last, the index's size on
# disk against the tables', the build time, and the uploads' database time
# with and without the index. Everything goes to bench/out/scale/ (the table
# to report.md there).
set -euo pipefail

ENTRIES=100000,1000000
SECS=20
ROUNDS=2
REUSE=0
KEEP=0
BASELINE=""
UPLOADS_PER_SECOND=6
STREAMS=4
while (($# > 0)); do
    case "$1" in
        --entries) ENTRIES=${2:?--entries needs a number}; shift ;;
        --seconds) SECS=${2:?--seconds needs a number}; shift ;;
        --rounds) ROUNDS=${2:?--rounds needs a number}; shift ;;
        --reuse) REUSE=1 ;;
        --keep) KEEP=1 ;;
        --baseline) BASELINE=${2:?--baseline needs a git revision}; shift ;;
        -h | --help) sed -n '2,35p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "bench/scale.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
[[ "$ENTRIES" =~ ^[1-9][0-9]*(,[1-9][0-9]*)*$ ]] || { echo "bench/scale.sh: --entries takes numbers, comma-separated" >&2; exit 2; }

cd "$(dirname "$0")/.."
ROOT=$PWD
OUT=$ROOT/bench/out/scale
BIN_DIR=$OUT/bin
ACCOUNT=bench0002
PASSWORD=bench-pass
source "$ROOT/scripts/lib/storage.sh"
STORAGE=$VARNELO_STORAGE_DIR
mkdir -p "$OUT" "$BIN_DIR"

say() { printf '\033[1mbench scale:\033[0m %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }
now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }
field() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
TICK_US=$((1000000 / $(getconf CLK_TCK)))
ticks() {
    local pid sum=0 stat f
    for pid in "$@"; do
        stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
        stat=${stat##*) }
        read -r -a f <<<"$stat"
        sum=$((sum + f[11] + f[12]))
    done
    echo "$sum"
}
free_port() {
    python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

SVC_PID=""
STREAM_PIDS=()
DBS=()
stop_streams() {
    local pid
    for pid in "${STREAM_PIDS[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    STREAM_PIDS=()
}
cleanup() {
    local status=$?
    stop_streams
    [[ -z "$SVC_PID" ]] || { kill "$SVC_PID" 2>/dev/null || true; wait "$SVC_PID" 2>/dev/null || true; }
    if ((KEEP == 0)); then
        local d
        for d in "${DBS[@]}"; do scripts/db stop "$d" >/dev/null 2>&1 || true; done
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

scripts/deps bench
say "building the release binary and the raw client"
cmake --preset release >"$OUT/cmake.log" 2>&1 || { cat "$OUT/cmake.log" >&2; die "cmake failed"; }
cmake --build --preset release >"$OUT/build.log" 2>&1 || { tail -n 30 "$OUT/build.log" >&2; die "build failed"; }
# VARNELO_BIN measures another build of the service (one with extra probes, say).
BIN=${VARNELO_BIN:-$ROOT/build/release/varnelo}
# shellcheck disable=SC2046
g++ -std=c++20 -O2 -pthread -o "$BIN_DIR/raw_client" bench/raw_client.cpp \
    $(pkg-config --cflags --libs libmariadb) -lcrypto
g++ -std=c++20 -O2 -Wall -Wextra -Werror -pthread -o "$BIN_DIR/http_client" bench/http_client.cpp

# The database's time for COUNT calls of p_web_upload, one after the other in
# one session (new entries of the catalogue's kind): milliseconds per call.
upload_db_ms() { # db-dir tag count
    local dir=$1 tag=$2 count=$3 sql i
    sql="SET @t = NOW(6);"
    for ((i = 0; i < count; i++)); do
        sql+="CALL p_web_upload('$ACCOUNT', 'timed-$tag-$i.bin', './x/$tag-$i', '/timed/$tag/$i',
              'timed upload $i 测试报告 kalon', 'firmware', 'atlas-$((i % 100))', 'router',
              'v1.$((i % 20)).$i', 'svn://x', '测试员$((i % 200))', 'pesin 发布 ticket-$i');"
    done
    sql+="SELECT TIMESTAMPDIFF(MICROSECOND, @t, NOW(6)) / 1000 / $count;"
    scripts/db sql "$dir" -N -e "$sql" | tail -n 1
}

table_mib() { # db-dir table...
    local dir=$1 list
    shift
    list=$(printf "'%s'," "$@")
    scripts/db sql "$dir" -N -e "SELECT ROUND(SUM(data_length + index_length) / 1048576, 1)
        FROM information_schema.tables WHERE table_schema = 'varnelo' AND table_name IN (${list%,})"
}

# Uploads through the service at a steady rate (of STREAMS such loops
# together: an upload may take longer than the gap between two) until killed;
# one line per upload: seconds taken and the answer's state.
upload_stream() { # url cookie log stream
    local url=$1 cookie=$2 log=$3 k=$4 i=0 next t
    head -c 2000 /dev/urandom >"$OUT/stream.bin"
    next=$(calc "$(now) + $k / $UPLOADS_PER_SECOND" 3)
    while true; do
        i=$((i + 1))
        t=$(curl -s -o "$OUT/stream-$k.json" -w '%{time_total}' -b "mysession=$cookie" \
            -F title="stream $i 测试报告 $((i % 97))" -F type=firmware -F product="atlas-$((i % 100))" \
            -F product-type=router -F version="v2.$((i % 20)).$((i % 200))" -F svnpath=none \
            -F tester="测试员$((i % 200))" -F text="stream upload kalon ticket-$i" \
            -F "file=@$OUT/stream.bin;filename=stream-$$-$k-$i.bin" "$url/api/upload" || echo fail)
        if grep -q '"state":"成功"' "$OUT/stream-$k.json" 2>/dev/null; then echo "$t ok"; else echo "$t failed"; fi >>"$log"
        next=$(calc "$next + $STREAMS / $UPLOADS_PER_SECOND" 3)
        t=$(calc "$next - $(now)" 3)
        if awk "BEGIN { exit !($t > 0) }"; then sleep "$t"; fi
    done
}

SUMMARY=()  # per size: "N|svc_rate|svc_p50|svc_p99|raw_rate|raw_p50|raw_p99|cost_us|cold_rate|cold_p50|cold_p99|..."
run_size() {
    local n=$1
    local dir=$OUT/db-$n
    DBS+=("$dir")
    local fresh=1
    if ((REUSE == 1)) && [[ -f "$dir/seeded" ]]; then fresh=0; fi
    if ((fresh == 1)); then
        scripts/db stop "$dir" >/dev/null 2>&1 || true
        rm -rf "$dir"
    fi
    mkdir -p "$dir"
    scripts/db start "$dir" 2>"$OUT/db-start-$n.log" || { cat "$OUT/db-start-$n.log" >&2; die "database start failed"; }
    # Room for the catalogue and its index; a redo log that a build does not outrun.
    scripts/db sql "$dir" -e "SET GLOBAL innodb_buffer_pool_size = 8 * 1024 * 1024 * 1024;
                              SET GLOBAL innodb_log_file_size = 1024 * 1024 * 1024;"
    local seed_s="" build_s="" up_off="" up_on=""
    if ((fresh == 1)); then
        say "$n entries: seeding"
        local t0
        t0=$(now)
        sed "s/@ENTRIES@/$n/g" bench/scale_seed.sql | scripts/db sql "$dir" >/dev/null
        seed_s=$(calc "$(now) - $t0" 0)
        say "$n entries: seeded in $seed_s s; timing uploads without the index"
        up_off=$(upload_db_ms "$dir" off 300)
        say "$n entries: building the index by loading db/ again (the migration)"
        t0=$(now)
        scripts/db load "$dir" db/*.sql 2>/dev/null
        build_s=$(calc "$(now) - $t0" 0)
        say "$n entries: index built in $build_s s; timing uploads with the index"
        up_on=$(upload_db_ms "$dir" on 300)
        printf 'seed_s=%s build_s=%s upload_off_ms=%s upload_on_ms=%s\n' "$seed_s" "$build_s" "$up_off" "$up_on" >"$dir/seeded"
    else
        say "$n entries: reusing the catalogue of an earlier run; warming its pages"
        scripts/db sql "$dir" -N -e "SELECT COUNT(*) FROM search_gram; SELECT SUM(LENGTH(hay)) FROM files_search;
                                     SELECT COUNT(*) FROM files WHERE LENGTH(name) > 0;" >/dev/null
        # The procedures of this tree, not those the catalogue was seeded with
        # (loading db/ again is what an upgrade does).
        scripts/db load "$dir" db/*.sql >/dev/null
        # Kept answers of the earlier run would make the first sight look better than it is.
        scripts/db sql "$dir" -e "DELETE FROM search_cache"
    fi
    if [[ -n "$BASELINE" ]]; then
        say "$n entries: loading db/02_procedures.sql of $BASELINE (the search before the index)"
        git show "$BASELINE:db/02_procedures.sql" >"$OUT/baseline-02.sql"
        scripts/db load "$dir" "$OUT/baseline-02.sql" 2>/dev/null
        scripts/db sql "$dir" -e "DELETE FROM search_cache"
    fi
    local seeded
    seeded=$(<"$dir/seeded")
    seed_s=$(field "$seeded" seed_s) build_s=$(field "$seeded" build_s)
    up_off=$(field "$seeded" upload_off_ms) up_on=$(field "$seeded" upload_on_ms)
    local entries
    entries=$(scripts/db sql "$dir" -N -e "SELECT COUNT(*) FROM files")

    local queries=$OUT/queries-$n.tsv
    scripts/db sql "$dir" -N -B -r <bench/scale_queries.sql >"$queries"
    local lists
    lists=$(cut -f1 "$queries" | sort -u | wc -l)

    # The service.
    local svc=$OUT/svc-$n port url cookie
    rm -rf "$svc"
    mkdir -p "$svc/conf" "$svc/logs" "$svc/$STORAGE"
    cp -r html "$svc/html"
    port=$(free_port)
    cat >"$svc/conf/config.json" <<JSON
{"Host": "127.0.0.1", "Port": "$port", "LogFile": "./logs/varnelo.log",
 "SessionKey": "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')",
 "Db": {"Host": "127.0.0.1", "Port": "$(<"$dir/port")", "User": "varnelo",
        "Password": "$(<"$dir/password")", "Db": "varnelo"}}
JSON
    (cd "$svc" && exec "$BIN") >"$svc/stdout.log" 2>"$svc/stderr.log" &
    SVC_PID=$!
    url=http://127.0.0.1:$port
    local i
    for ((i = 0; i < 100; i++)); do
        curl -s -o /dev/null "$url/" && break
        sleep 0.1
    done
    cookie=$(curl -s -D - -o "$OUT/login.json" --data "username=$ACCOUNT&password=$PASSWORD" "$url/api/login" |
        sed -n 's/^Set-Cookie: mysession=\([^;]*\);.*/\1/Ip' | tr -d '\r')
    [[ -n "$cookie" ]] || die "sign-in failed: $(cat "$OUT/login.json")"

    local dbpid
    dbpid=$(<"$dir/mariadbd.pid")
    local stream_log=$OUT/uploads-$n.log
    : >"$stream_log"
    local k stream_t0
    stream_t0=$(now)
    for ((k = 0; k < STREAMS; k++)); do
        upload_stream "$url" "$cookie" "$stream_log" "$k" &
        STREAM_PIDS+=($!)
    done
    sleep 1

    raw_run() { # seconds -> RESULT line with db_us (database CPU per call)
        local before after line
        before=$(ticks "$dbpid")
        line=$("$BIN_DIR/raw_client" search --port "$(<"$dir/port")" --password-file "$dir/password" \
            --conns 32 --seconds "$1" --queries "$queries" --account "$ACCOUNT" | grep '^RESULT') ||
            die "raw_client failed"
        after=$(ticks "$dbpid")
        echo "$line db_us=$(calc "($after - $before) * $TICK_US / ($(field "$line" calls) > 0 ? $(field "$line" calls) : 1)" 0)"
    }
    svc_run() { # seconds -> RESULT line of http_client with db_us
        local before after line
        before=$(ticks "$dbpid")
        line=$("$BIN_DIR/http_client" search --port "$port" --cookie "$cookie" \
            --queries "$queries" --conns 32 --seconds "$1" | grep '^RESULT') ||
            die "http_client failed"
        after=$(ticks "$dbpid")
        echo "$line db_us=$(calc "($after - $before) * $TICK_US / ($(field "$line" requests) > 0 ? $(field "$line" requests) : 1)" 0)"
    }

    say "$n entries: first sight of every word list (raw calls, 32 connections, ${SECS} s)"
    local cold
    cold=$(raw_run "$SECS")
    echo "$n first-sight $cold" >>"$OUT/rounds.txt"
    # Then every line of the mix once, from two sessions: what a team has
    # asked before, whose answers are kept (and brought forward through the
    # uploads that keep streaming).
    local warm_s=- warm_db_ms=-
    if [[ -z "$BASELINE" ]]; then
    say "$n entries: every line of the mix once (two sessions), as a team would have asked them before"
    local half warm_t0 warm_ticks
    half=$((($(wc -l <"$queries") + 1) / 2))
    sed -e 's/\\/\\\\/g' -e "s/'/''/g" "$queries" |
        awk -F'\t' -v a="$ACCOUNT" '{ printf "CALL p_web_page(\x27%s\x27, \x27%s\x27, %s, %s);\n", a, $1, $2, $3 }' \
        >"$OUT/warm-$n.sql"
    split -l "$half" "$OUT/warm-$n.sql" "$OUT/warm-$n.part."
    warm_t0=$(now)
    warm_ticks=$(ticks "$dbpid")
    local part wpids=()
    for part in "$OUT/warm-$n.part."*; do
        scripts/db sql "$dir" -N -f <"$part" >/dev/null 2>>"$OUT/warm-errors.log" &
        wpids+=($!)
    done
    wait "${wpids[@]}"
    warm_s=$(calc "$(now) - $warm_t0" 0)
    warm_db_ms=$(calc "($(ticks "$dbpid") - $warm_ticks) * $TICK_US / 1000 / $(wc -l <"$queries")" 1)
    rm -f "$OUT/warm-$n.part."*
    say "$n entries: the whole mix once in $warm_s s, $warm_db_ms ms of database CPU per search"
    fi
    local svc_rates=() svc_p50=() svc_p99=() raw_rates=() raw_p50=() raw_p99=() ratios=() costs=() r line s_rate r_rate
    for ((r = 1; r <= ROUNDS; r++)); do
        say "$n entries: round $r of $ROUNDS (service and raw, ${SECS} s each, uploads streaming)"
        if ((r % 2 == 1)); then
            line=$(svc_run "$SECS"); echo "$n svc $line" >>"$OUT/rounds.txt"; local sl=$line
            line=$(raw_run "$SECS"); echo "$n raw $line" >>"$OUT/rounds.txt"; local rl=$line
        else
            line=$(raw_run "$SECS"); echo "$n raw $line" >>"$OUT/rounds.txt"; local rl=$line
            line=$(svc_run "$SECS"); echo "$n svc $line" >>"$OUT/rounds.txt"; local sl=$line
        fi
        s_rate=$(calc "$(field "$sl" requests) / ($(field "$sl" duration_us) / 1e6)" 1)
        r_rate=$(field "$rl" rate)
        svc_rates+=("$s_rate") raw_rates+=("$r_rate")
        svc_p50+=("$(calc "$(field "$sl" p50_us) / 1000" 2)") svc_p99+=("$(calc "$(field "$sl" p99_us) / 1000" 2)")
        raw_p50+=("$(field "$rl" p50_ms)") raw_p99+=("$(field "$rl" p99_ms)")
        ratios+=("$(calc "$s_rate / ($r_rate > 0 ? $r_rate : 1)" 3)")
        costs+=("$(field "$rl" db_us)")
    done
    stop_streams
    local stream_s
    stream_s=$(calc "$(now) - $stream_t0" 1)
    kill "$SVC_PID" 2>/dev/null || true
    wait "$SVC_PID" 2>/dev/null || true
    SVC_PID=""

    local ups upfail uprate up50
    ups=$(grep -c ' ok$' "$stream_log" || true)
    upfail=$(grep -vc ' ok$' "$stream_log" || true)
    up50=$(awk '{ print $1 * 1000 }' "$stream_log" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
    uprate=$(calc "$ups / $stream_s" 1)
    local idx tbl logsize
    idx=$(table_mib "$dir" search_gram search_gram_count search_num)
    logsize=$(table_mib "$dir" search_log search_cache)
    tbl=$(table_mib "$dir" files files_search)

    SUMMARY+=("n=$n entries=$entries lists=$lists svc_rate=$(median "${svc_rates[@]}") svc_p50=$(median "${svc_p50[@]}") svc_p99=$(median "${svc_p99[@]}") raw_rate=$(median "${raw_rates[@]}") raw_p50=$(median "${raw_p50[@]}") raw_p99=$(median "${raw_p99[@]}") ratio=$(median "${ratios[@]}") db_us=$(median "${costs[@]}") cold_rate=$(field "$cold" rate) cold_p50=$(field "$cold" p50_ms) cold_p99=$(field "$cold" p99_ms) cold_db_us=$(field "$cold" db_us) warm_s=$warm_s warm_db_ms=$warm_db_ms idx_mib=$idx log_mib=$logsize table_mib=$tbl seed_s=$seed_s build_s=$build_s up_off=$up_off up_on=$up_on uploads=$ups upload_failures=$upfail upload_rate=$uprate upload_p50_ms=$up50")
    say "$n entries: ${SUMMARY[-1]}"
    if [[ -n "$BASELINE" ]]; then
        say "$n entries: loading db/ back"
        scripts/db load "$dir" db/*.sql 2>/dev/null
        scripts/db sql "$dir" -e "DELETE FROM search_cache"
    fi
    if ((KEEP == 0)); then scripts/db stop "$dir" >/dev/null 2>&1 || true; fi
}

: >"$OUT/rounds.txt"
for n in ${ENTRIES//,/ }; do
    run_size "$n"
done

# The table.
{
    echo "| Entries | Search rate, service (req/s) | p50 / p99 (ms) | Raw p_web_page rate (calls/s) | p50 / p99 (ms) | Ratio | DB CPU per search (µs) | First sight, 32 conns: rate, p50 / p99 (ms), DB CPU per search (µs) | The whole mix once, 2 sessions: s, DB CPU per search (ms) |"
    echo "|---|---|---|---|---|---|---|---|---|"
    for s in "${SUMMARY[@]}"; do
        echo "| $(field "$s" entries) | $(field "$s" svc_rate) | $(field "$s" svc_p50) / $(field "$s" svc_p99) | $(field "$s" raw_rate) | $(field "$s" raw_p50) / $(field "$s" raw_p99) | $(field "$s" ratio) | $(field "$s" db_us) | $(field "$s" cold_rate), $(field "$s" cold_p50) / $(field "$s" cold_p99), $(field "$s" cold_db_us) | $(field "$s" warm_s), $(field "$s" warm_db_ms) |"
    done
    echo
    echo "| Entries | Index on disk (MiB) | Log and kept answers (MiB) | files + files_search (MiB) | Seed (s) | Index build = migration (s) | p_web_upload DB time without / with the index (ms) | Uploads during the runs: done, failed, rate (/s), p50 (ms) |"
    echo "|---|---|---|---|---|---|---|---|"
    for s in "${SUMMARY[@]}"; do
        echo "| $(field "$s" entries) | $(field "$s" idx_mib) | $(field "$s" log_mib) | $(field "$s" table_mib) | $(field "$s" seed_s) | $(field "$s" build_s) | $(field "$s" up_off) / $(field "$s" up_on) | $(field "$s" uploads), $(field "$s" upload_failures), $(field "$s" upload_rate), $(field "$s" upload_p50_ms) |"
    done
    if ((${#SUMMARY[@]} > 1)); then
        first=${SUMMARY[0]} last=${SUMMARY[-1]}
        echo
        echo "Growth from $(field "$first" entries) to $(field "$last" entries) entries: DB CPU per search ×$(calc "$(field "$last" db_us) / $(field "$first" db_us)" 2) (first sight ×$(calc "$(field "$last" cold_db_us) / $(field "$first" cold_db_us)" 2)); raw rate ×$(calc "$(field "$last" raw_rate) / $(field "$first" raw_rate)" 2); service p99 ×$(calc "$(field "$last" svc_p99) / $(field "$first" svc_p99)" 2)."
    fi
    echo
    echo "$(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) cores; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg); bench/scale.sh --entries $ENTRIES --seconds $SECS --rounds $ROUNDS; per-round lines in bench/out/scale/rounds.txt"
} >"$OUT/report.md"
cat "$OUT/report.md"
