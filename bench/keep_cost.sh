#!/usr/bin/env bash
# What keeping versions and the trash costs, in the database and on disk.
#
#   bench/keep_cost.sh [--only db,disk] [--reps N] [--files N] [--mib M] [--keep]
#
#   --only   the parts to run (default both)
#   --reps   calls per timed procedure; the table gives median and range (default 5)
#   --files  entries uploaded and re-uploaded by the disk part (default 20)
#   --mib    their size in MiB (default 1)
#   --keep   leave the databases running afterwards
#
# db: a fresh private MariaDB (bench/out/keep/db, the settings of scripts/db)
#   seeded with the 100,000 entries of bench/seed.sql and sizes for them
#   (bench/keep_digests.sql). It times the space procedures, then adds
#   versions and the trash as the service writes them (bench/keep_seed.sql:
#   30 % of entries with 1-5 versions, 5 % of entries in the trash), measures
#   what file_versions, file_authors and trash take (information_schema after
#   ANALYZE, and the .ibd files), times the procedures that read and purge
#   them, records from the slow log how every statement inside them read
#   its rows, keeps EXPLAIN of the same statements (bench/keep_explain.sql),
#   and times two rewrites of the slowest as plain SELECTs (db/ unchanged).
# disk: the service binary (VARNELO_BIN, or the release build) on a fresh
#   small database: uploads --files entries, re-uploads each with other bytes
#   of the same size, then removes them to the trash; after each step it
#   compares `du` of the storage root and checks that the kept blob is the
#   very file that was stored (same inode, one link, same SHA-256).
#
# Everything goes to bench/out/keep/ (the tables to report.md there). A run
# takes about 3 minutes on 2 cores, plus the release build when VARNELO_BIN
# is not given.
set -euo pipefail

ONLY=db,disk
REPS=5
FILES=20
MIB=1
KEEP=0
while (($# > 0)); do
    case "$1" in
        --only) ONLY=${2:?--only needs db, disk or both}; shift ;;
        --reps) REPS=${2:?--reps needs a number}; shift ;;
        --files) FILES=${2:?--files needs a number}; shift ;;
        --mib) MIB=${2:?--mib needs a number}; shift ;;
        --keep) KEEP=1 ;;
        -h | --help) sed -n '2,30p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "bench/keep_cost.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
[[ "$REPS" =~ ^[1-9][0-9]?$ && "$FILES" =~ ^[1-9][0-9]{0,2}$ && "$MIB" =~ ^[1-9][0-9]{0,2}$ ]] ||
    { echo "bench/keep_cost.sh: --reps, --files and --mib take small whole numbers" >&2; exit 2; }

cd "$(dirname "$0")/.."
ROOT=$PWD
OUT=$ROOT/bench/out/keep
source "$ROOT/scripts/lib/storage.sh"
STORAGE=$VARNELO_STORAGE_DIR
mkdir -p "$OUT"

say() { printf '\033[1mbench keep:\033[0m %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }
now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }
wants() { [[ ",$ONLY," == *",$1,"* ]]; }

DBS=()
SVC_PID=""
cleanup() {
    local status=$?
    [[ -z "$SVC_PID" ]] || { kill "$SVC_PID" 2>/dev/null || true; wait "$SVC_PID" 2>/dev/null || true; }
    if ((KEEP == 0)); then
        local d
        for d in "${DBS[@]}"; do scripts/db stop "$d" >/dev/null 2>&1 || true; done
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fresh_db() { # dir
    scripts/db stop "$1" >/dev/null 2>&1 || true
    rm -rf "$1"
    mkdir -p "$1"
    DBS+=("$1")
    scripts/db start "$1" 2>"$1.start.log" || { cat "$1.start.log" >&2; die "database start failed"; }
}

REPORT=$OUT/report.md
: >"$REPORT"
emit() { printf '%s\n' "$@" >>"$REPORT"; }

# ---------------------------------------------------------------- database
DB=$OUT/db
sql() { scripts/db sql "$DB" "$@"; }

# Times REPS calls of a statement in one session, on the server's clock (the
# result sets are read and thrown away by the client, as the service reads
# them): "median min max" in milliseconds.
timed() { # label statement [reps]
    local label=$1 stmt=$2 reps=${3:-$REPS} script="" i
    for ((i = 1; i <= reps; i++)); do
        script+="SET @t = NOW(6); $stmt
                 INSERT INTO bench_timings VALUES ('$label', $i, TIMESTAMPDIFF(MICROSECOND, @t, NOW(6)));"
    done
    sql -N -B -e "DELETE FROM bench_timings WHERE label = '$label'; $script" >/dev/null
    sql -N -B -e "SELECT us FROM bench_timings WHERE label = '$label' ORDER BY us" |
        awk '{ v[NR] = $1 / 1000 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
                                         printf "%.2f %.2f %.2f\n", m, v[1], v[NR] }'
}
fmt_timed() { # "median min max" -> text
    local m lo hi
    read -r m lo hi <<<"$1"
    if [[ "$lo" == "$hi" ]]; then echo "$m"; else echo "$m ($lo–$hi)"; fi
}

# Calls a purge procedure until it hands back fewer than a batch, as the
# service's retention does: "calls blobs total_ms max_ms".
purge_loop() { # statement
    local calls=0 blobs=0 total=0 max=0 out n us
    while :; do
        out=$(sql -N -B -e "SET @t = NOW(6); $1 SELECT 'elapsed', TIMESTAMPDIFF(MICROSECOND, @t, NOW(6));")
        us=$(sed -n 's/^elapsed\t//p' <<<"$out")
        n=$(grep -vc '^elapsed' <<<"$out" || true)
        calls=$((calls + 1)) blobs=$((blobs + n)) total=$((total + us))
        ((us > max)) && max=$us
        ((n < 500)) && break
    done
    echo "$calls $blobs $(calc "$total / 1000" 1) $(calc "$max / 1000" 1)"
}

table_sizes() { # -> markdown rows: table, rows, data, index, per row, .ibd
    local t rows data index ibd alloc
    for t in "$@"; do
        rows=$(sql -N -e "SELECT COUNT(*) FROM \`$t\`")
        read -r data index < <(sql -N -e "SELECT data_length, index_length FROM information_schema.tables
                                          WHERE table_schema = 'varnelo' AND table_name = '$t'")
        ibd=$(stat -c %s "$DB/data/varnelo/$t.ibd")
        alloc=$(du -k "$DB/data/varnelo/$t.ibd" | cut -f1)
        printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$t" "$rows" \
            "$(calc "$data / 1048576" 2)" "$(calc "$index / 1048576" 2)" \
            "$( ((rows > 0)) && calc "($data + $index) / $rows" 0 || echo —)" \
            "$(calc "$ibd / 1048576" 2) ($(calc "$alloc / 1024" 2) allocated)" \
            "$( ((rows > 0)) && calc "$ibd / $rows" 0 || echo —)"
    done
}

# Logs every statement, inside procedures too, while `stmt` runs once, with
# how the server read it (the plans the procedures really get: their
# variables are constants by then).
plans() { # label statement
    local log=$OUT/slow-$1.log
    rm -f "$log"
    sql -e "SET GLOBAL slow_query_log_file = '$log', GLOBAL long_query_time = 0,
            GLOBAL log_slow_verbosity = 'query_plan,explain', GLOBAL log_slow_disabled_statements = '',
            GLOBAL slow_query_log = 1"
    sql -N -B -e "$2" >/dev/null
    sql -e "SET GLOBAL slow_query_log = 0, GLOBAL long_query_time = 10,
            GLOBAL log_slow_disabled_statements = 'sp'"
    # One line per statement that examined rows: the procedure it ran in,
    # whether the server read a whole table or index for it, the rows it
    # examined, and the statement.
    awk -v label="$1" '
        function flush() {
            gsub(/[ \t]+/, " ", stmt)
            sub(/^ /, "", stmt)
            if (examined > 0 && stmt !~ /^CALL /)
                printf "%s\t%s\t%s\t%s\t%s\n", label, routine, full ? "whole" : "index", examined, substr(stmt, 1, 240)
        }
        /^# User@Host:/ { if (seen) flush(); seen = 1; full = 0; examined = 0; stmt = ""; routine = "(top)"; next }
        /^# Stored_routine:/ { routine = $3; sub(/^varnelo\./, "", routine) }
        /Full_scan: Yes|Full_join: Yes/ { full = 1 }
        /Rows_examined:/ { match($0, /Rows_examined: [0-9]+/); examined = substr($0, RSTART + 15, RLENGTH - 15) + 0 }
        /^#/ || /^(SET timestamp|use )/ || !seen { next }
        { stmt = stmt " " $0 }
        END { if (seen) flush() }
    ' "$log"
}

db_part() {
    say "database: a fresh MariaDB under $DB, seeding 100,000 entries (bench/seed.sql)"
    fresh_db "$DB"
    local t0
    t0=$(now)
    sql <bench/seed.sql >/dev/null
    sql <bench/keep_digests.sql >/dev/null
    say "seeded with sizes in $(calc "$(now) - $t0" 1) s"
    sql -e "CREATE TABLE bench_timings (label VARCHAR(64), rep INT, us BIGINT) ENGINE = InnoDB"

    local user=bench0002 admin=bench0100
    local space_mine0 space_users0 space_totals0
    space_mine0=$(timed space_mine0 "CALL p_web_space_mine('$user');")
    space_users0=$(timed space_users0 "CALL p_web_space_users('$admin');")
    space_totals0=$(timed space_totals0 "CALL p_sys_space_totals();")

    say "adding versions, authors and the trash (bench/keep_seed.sql)"
    t0=$(now)
    sql <bench/keep_seed.sql >/dev/null
    local seed_s
    seed_s=$(calc "$(now) - $t0" 1)
    # Pages written by the seed reach the .ibd files before they are measured.
    sql -e "SET GLOBAL innodb_max_dirty_pages_pct = 0" && sleep 5
    sql -e "SET GLOBAL innodb_max_dirty_pages_pct = 90"

    local counts
    counts=$(sql -N -B -e "SELECT (SELECT COUNT(*) FROM files), (SELECT COUNT(*) FROM file_versions),
        (SELECT COUNT(DISTINCT file_id) FROM file_versions),
        (SELECT COUNT(*) FROM file_versions v JOIN trash t ON t.file_id = v.file_id),
        (SELECT COUNT(*) FROM trash), (SELECT COUNT(*) FROM file_authors),
        (SELECT ROUND(SUM(size) / POW(1024, 3), 1) FROM file_digests),
        (SELECT ROUND(SUM(size) / POW(1024, 3), 1) FROM file_versions),
        (SELECT ROUND(SUM(size) / POW(1024, 3), 1) FROM trash)")
    local n_files n_versions n_kept_entries n_trash_versions n_trash n_authors gib_cur gib_ver gib_trash
    read -r n_files n_versions n_kept_entries n_trash_versions n_trash n_authors gib_cur gib_ver gib_trash <<<"$counts"

    # The entry with the most versions, a user's trash of the usual size, the
    # last page of everyone's trash.
    local entry user_trash last_page
    entry=$(sql -N -e "SELECT file_id FROM file_versions v JOIN files f ON f.id = v.file_id
                       GROUP BY file_id ORDER BY COUNT(*) DESC, file_id LIMIT 1")
    user_trash=$(sql -N -e "SELECT COUNT(*) FROM trash WHERE uploader = '$user'")
    last_page=$(((n_trash + 14) / 15))

    local r_versions r_list_user r_list_admin r_list_last r_blobs r_thin0 r_purge0 r_mine r_users r_totals
    r_versions=$(timed versions "CALL p_web_versions('$user', '$entry');")
    r_list_user=$(timed list_user "CALL p_web_trash_list('$user', '', '1', '15');")
    r_list_admin=$(timed list_admin "CALL p_web_trash_list('$admin', '1', '1', '15');")
    r_list_last=$(timed list_last "CALL p_web_trash_list('$admin', '1', '$last_page', '15');")
    r_blobs=$(timed blobs "CALL p_sys_kept_blobs();")
    r_thin0=$(timed thin0 "CALL p_sys_versions_thin(10, 30, 500);")
    r_purge0=$(timed purge0 "CALL p_sys_trash_purge(60, 500);")
    r_mine=$(timed space_mine "CALL p_web_space_mine('$user');")
    r_users=$(timed space_users "CALL p_web_space_users('$admin');")
    r_totals=$(timed space_totals "CALL p_sys_space_totals();")

    say "plans of every statement inside the procedures"
    {
        plans versions "CALL p_web_versions('$user', '$entry');"
        plans list_user "CALL p_web_trash_list('$user', '', '1', '15');"
        plans list_admin "CALL p_web_trash_list('$admin', '1', '1', '15');"
        plans blobs "CALL p_sys_kept_blobs();"
        plans thin "CALL p_sys_versions_thin(10, 30, 500);"
        plans purge "CALL p_sys_trash_purge(60, 500);"
        plans space_mine "CALL p_web_space_mine('$user');"
        plans space_users "CALL p_web_space_users('$admin');"
    } >"$OUT/plans.txt"

    say "sizes"
    sql -e "ANALYZE TABLE file_versions, file_authors, trash, files, file_digests" >/dev/null
    local sizes
    sizes=$(table_sizes file_versions file_authors trash files file_digests)
    local schema_mib
    schema_mib=$(sql -N -e "SELECT ROUND(SUM(data_length + index_length) / 1048576, 1)
                            FROM information_schema.tables WHERE table_schema = 'varnelo'")

    say "the plans as EXPLAIN shows them (bench/keep_explain.sql)"
    sql -t -v <bench/keep_explain.sql >"$OUT/explain.txt"

    say "two rewrites, timed as plain SELECTs (db/ is left as it is)"
    local window="ROW_NUMBER() OVER (PARTITION BY v.file_id ORDER BY id DESC) AS newest,
        ROW_NUMBER() OVER (PARTITION BY v.file_id, DATE(replaced_at) ORDER BY id DESC) AS of_day"
    local due="newest > 10 AND (replaced_at < NOW() - INTERVAL 30 DAY
        OR (replaced_at < NOW() - INTERVAL 1 DAY AND of_day > 1)) ORDER BY id LIMIT 500"
    local r_thin_as_is r_thin_many r_ver_as_is r_ver_split
    r_thin_as_is=$(timed thin_as_is "SELECT COUNT(*) FROM (SELECT id FROM (SELECT id, replaced_at, $window
        FROM file_versions v) v WHERE $due) x;")
    r_thin_many=$(timed thin_many "SELECT COUNT(*) FROM (SELECT id FROM (SELECT id, replaced_at, $window
        FROM (SELECT file_id FROM file_versions GROUP BY file_id HAVING COUNT(*) > 10) m
        JOIN file_versions v ON v.file_id = m.file_id) v WHERE $due) x;")
    r_ver_as_is=$(timed ver_as_is "SELECT COUNT(*) FROM (SELECT o.uploader, SUM(v.size)
        FROM (SELECT id AS file_id, uploader FROM files UNION ALL SELECT file_id, uploader FROM trash) AS o
        JOIN file_versions v ON v.file_id = o.file_id GROUP BY o.uploader) x;")
    r_ver_split=$(timed ver_split "SELECT COUNT(*) FROM (SELECT uploader, SUM(s) FROM (
        SELECT f.uploader, SUM(v.size) AS s FROM file_versions v JOIN files f ON f.id = v.file_id GROUP BY f.uploader
        UNION ALL
        SELECT t.uploader, SUM(v.size) FROM file_versions v JOIN trash t ON t.file_id = v.file_id GROUP BY t.uploader
        ) y GROUP BY uploader) x;")

    say "purging a tenth: versions (keep 3, 120 days), then the trash (30 days)"
    sql -e "CREATE TABLE bench_versions_saved LIKE file_versions;
            INSERT INTO bench_versions_saved SELECT * FROM file_versions;
            CREATE TABLE bench_trash_saved LIKE trash;
            INSERT INTO bench_trash_saved SELECT * FROM trash"
    local restore="DELETE FROM file_versions; INSERT INTO file_versions SELECT * FROM bench_versions_saved;
                   DELETE FROM trash; INSERT INTO trash SELECT * FROM bench_trash_saved;"
    local due_versions due_trash r_thin r_purge
    due_versions=$(sql -N -e "SELECT COUNT(*) FROM (SELECT replaced_at,
        ROW_NUMBER() OVER (PARTITION BY file_id ORDER BY id DESC) AS newest,
        ROW_NUMBER() OVER (PARTITION BY file_id, DATE(replaced_at) ORDER BY id DESC) AS of_day
        FROM file_versions) v WHERE newest > 3 AND (replaced_at < NOW() - INTERVAL 120 DAY
        OR (replaced_at < NOW() - INTERVAL 1 DAY AND of_day > 1))")
    r_thin=$(purge_loop "CALL p_sys_versions_thin(3, 120, 500);")
    sql -e "$restore"
    due_trash=$(sql -N -e "SELECT COUNT(*) FROM trash WHERE removed_at < NOW() - INTERVAL 30 DAY")
    r_purge=$(purge_loop "CALL p_sys_trash_purge(30, 500);")
    sql -e "$restore"
    {
        plans thin_due "CALL p_sys_versions_thin(3, 120, 500);"
        sql -e "$restore"
        plans purge_due "CALL p_sys_trash_purge(30, 500);"
        sql -e "$restore"
    } >>"$OUT/plans.txt"

    local calls blobs total max
    {
        emit "### Database: 100,000-entry catalogue"
        emit ""
        emit "Catalogue after bench/keep_seed.sql (added in $seed_s s): $n_files current entries, $n_versions versions of $n_kept_entries entries ($n_trash_versions of them belong to entries in the trash), $n_trash entries in the trash, $n_authors file_authors rows; recorded bytes $gib_cur GiB current, $gib_ver GiB in versions, $gib_trash GiB in the trash. Whole schema: $schema_mib MiB (information_schema)."
        emit ""
        emit "| Table | Rows | Data (MiB) | Index (MiB) | Bytes per row (data + index) | .ibd file (MiB) | .ibd bytes per row |"
        emit "|---|---|---|---|---|---|---|"
        emit "$sizes"
        emit ""
        emit "| Call | Without versions (ms) | With versions (ms) |"
        emit "|---|---|---|"
        emit "| p_web_versions, entry $entry ($(sql -N -e "SELECT COUNT(*) FROM file_versions WHERE file_id = $entry") versions) | — | $(fmt_timed "$r_versions") |"
        emit "| p_web_trash_list page 1, $user ($user_trash entries in the trash) | — | $(fmt_timed "$r_list_user") |"
        emit "| p_web_trash_list page 1, $admin all=1 ($n_trash entries) | — | $(fmt_timed "$r_list_admin") |"
        emit "| p_web_trash_list page $last_page (the last), $admin all=1 | — | $(fmt_timed "$r_list_last") |"
        emit "| p_sys_kept_blobs ($((n_versions + n_trash)) blobs sent) | — | $(fmt_timed "$r_blobs") |"
        emit "| p_sys_versions_thin(10, 30, 500), nothing due | — | $(fmt_timed "$r_thin0") |"
        emit "| p_sys_trash_purge(60, 500), nothing due | — | $(fmt_timed "$r_purge0") |"
        emit "| p_web_space_mine, $user | $(fmt_timed "$space_mine0") | $(fmt_timed "$r_mine") |"
        emit "| p_web_space_users, $admin | $(fmt_timed "$space_users0") | $(fmt_timed "$r_users") |"
        emit "| p_sys_space_totals (p_web_space_users ends with it) | $(fmt_timed "$space_totals0") | $(fmt_timed "$r_totals") |"
        read -r calls blobs total max <<<"$r_thin"
        emit "| p_sys_versions_thin(3, 120, 500) until done: $due_versions due ($(calc "100 * $due_versions / $n_versions" 1) % of versions) | — | $total in all: $calls calls, $blobs blobs, slowest call $max |"
        read -r calls blobs total max <<<"$r_purge"
        emit "| p_sys_trash_purge(30, 500) until done: $due_trash due ($(calc "100 * $due_trash / $n_trash" 1) % of the trash) | — | $total in all: $calls calls, $blobs blobs (entries and their versions), slowest call $max |"
        emit ""
        emit "Median of $REPS calls in one session on the server's clock (range in brackets); the purges until done ran once."
        emit ""
        emit "Two rewrites, timed as plain SELECTs over the same rows (not made in db/):"
        emit ""
        emit "| Statement | As it is (ms) | Rewritten (ms) |"
        emit "|---|---|---|"
        emit "| p_sys_versions_thin's selection, keep 10 / 30 days (nothing due); rewritten: rank only the entries with more than 10 versions | $(fmt_timed "$r_thin_as_is") | $(fmt_timed "$r_thin_many") |"
        emit "| p_web_space_users' versions per account; rewritten: sum per branch (current entries, trash) through the primary keys, then add | $(fmt_timed "$r_ver_as_is") | $(fmt_timed "$r_ver_split") |"
        emit ""
        emit "Every statement that examined rows, inside the procedures too, from the slow log (long_query_time 0, statements in procedures logged), one call each; \"whole\" is the server's Full_scan/Full_join flag (a whole table or index read, though a LIMIT may stop it early: see the rows examined). Raw lines in bench/out/keep/plans.txt."
        emit ""
        emit "| Call | In | Read | Rows examined | Statement |"
        emit "|---|---|---|---|---|"
        emit "$(awk -F'\t' '{ s = $5; gsub(/\|/, "\\|", s); printf "| %s | %s | %s | %s | `%s` |\n", $1, $2, $3, $4, s }' "$OUT/plans.txt")"
        emit ""
    }
}

# ---------------------------------------------------------------- disk
disk_part() {
    local dir=$OUT/db-disk svc=$OUT/svc
    local bin=${VARNELO_BIN:-}
    if [[ -z "$bin" ]]; then
        say "building the release binary"
        cmake --preset release >"$OUT/cmake.log" 2>&1 || { cat "$OUT/cmake.log" >&2; die "cmake failed"; }
        cmake --build --preset release >"$OUT/build.log" 2>&1 || { tail -n 30 "$OUT/build.log" >&2; die "build failed"; }
        bin=$ROOT/build/release/varnelo
    fi
    say "disk: $bin on a fresh small database"
    fresh_db "$dir"
    scripts/db sql "$dir" -e "INSERT INTO users (account, name, depart, role, status, salt, password)
        VALUES ('bench0002', 'bench', '研发部', 'user', '100', MD5('salt2'),
                SHA2(CONCAT(MD5('salt2'), MD5('bench-pass')), 256))"
    rm -rf "$svc"
    mkdir -p "$svc/conf" "$svc/logs" "$svc/$STORAGE" "$OUT/files"
    cp -r html "$svc/html"
    local port
    port=$(python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])')
    cat >"$svc/conf/config.json" <<JSON
{"Host": "127.0.0.1", "Port": "$port", "LogFile": "./logs/varnelo.log",
 "SessionKey": "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')",
 "Db": {"Host": "127.0.0.1", "Port": "$(<"$dir/port")", "User": "varnelo",
        "Password": "$(<"$dir/password")", "Db": "varnelo"}}
JSON
    (cd "$svc" && exec "$bin") >"$svc/stdout.log" 2>"$svc/stderr.log" &
    SVC_PID=$!
    local url=http://127.0.0.1:$port i
    for ((i = 0; i < 100; i++)); do
        curl -s -o /dev/null "$url/" && break
        sleep 0.1
    done
    local cookie
    cookie=$(curl -s -D - -o "$OUT/login.json" --data "username=bench0002&password=bench-pass" "$url/api/login" |
        sed -n 's/^Set-Cookie: mysession=\([^;]*\);.*/\1/Ip' | tr -d '\r')
    [[ -n "$cookie" ]] || die "sign-in failed: $(cat "$OUT/login.json")"

    local root=$svc/$STORAGE
    upload() { # name file
        curl -s -o "$OUT/upload.json" -b "mysession=$cookie" -F title="kept $1" -F type=firmware \
            -F product=atlas-1 -F product-type=router -F version=v1.0.0 -F svnpath=none \
            -F tester=测试员1 -F text="keep cost" -F "file=@$2;filename=$1" "$url/api/upload"
        grep -q '"state":"成功"' "$OUT/upload.json" || die "upload of $1 failed: $(cat "$OUT/upload.json")"
    }
    usage() { du -sb "$root" | cut -f1; }
    blocks() { du -sk "$root" | cut -f1; }
    stored() { # name -> path of its stored file
        local p
        p=$(scripts/db sql "$dir" -N -e "SELECT path FROM files WHERE name = '$1'")
        echo "$svc/${p#./}"
    }

    local bytes=$((MIB * 1048576)) u0 b0 u1 b1 u2 b2 u3 b3 name
    u0=$(usage) b0=$(blocks)
    for ((i = 1; i <= FILES; i++)); do
        head -c "$bytes" /dev/urandom >"$OUT/files/a$i"
        upload "keep-$i.bin" "$OUT/files/a$i"
    done
    u1=$(usage) b1=$(blocks)
    declare -A inode sum
    for ((i = 1; i <= FILES; i++)); do
        name=keep-$i.bin
        inode[$i]=$(stat -c %i "$(stored "$name")")
        sum[$i]=$(sha256sum <"$OUT/files/a$i" | cut -d' ' -f1)
    done
    local t0 t_reupload
    t0=$(now)
    for ((i = 1; i <= FILES; i++)); do
        head -c "$bytes" /dev/urandom >"$OUT/files/b$i"
        upload "keep-$i.bin" "$OUT/files/b$i"
    done
    t_reupload=$(calc "($(now) - $t0) / $FILES * 1000" 1)
    u2=$(usage) b2=$(blocks)
    local same=0 links=0 sums=0 fresh=0 blob path id
    for ((i = 1; i <= FILES; i++)); do
        name=keep-$i.bin
        id=$(scripts/db sql "$dir" -N -e "SELECT id FROM files WHERE name = '$name'")
        blob=$(scripts/db sql "$dir" -N -e "SELECT \`blob\` FROM file_versions WHERE file_id = $id")
        path=$root/.kept/$blob
        [[ "$(stat -c %i "$path")" == "${inode[$i]}" ]] && same=$((same + 1))
        [[ "$(stat -c %h "$path")" == 1 ]] && links=$((links + 1))
        [[ "$(sha256sum <"$path" | cut -d' ' -f1)" == "${sum[$i]}" ]] && sums=$((sums + 1))
        [[ "$(stat -c %i "$(stored "$name")")" != "${inode[$i]}" ]] && fresh=$((fresh + 1))
        inode[$i]=$(stat -c %i "$(stored "$name")")
        curl -s -o "$OUT/remove.json" -b "mysession=$cookie" --data "id=$id" "$url/api/delfile"
        grep -q '"state":"成功"' "$OUT/remove.json" || die "removal of $name failed: $(cat "$OUT/remove.json")"
    done
    u3=$(usage) b3=$(blocks)
    local tsame=0
    while read -r id blob; do
        i=${id#*-}
        [[ "$(stat -c %i "$root/.kept/$blob")" == "${inode[$i]}" ]] && tsame=$((tsame + 1))
    done < <(scripts/db sql "$dir" -N -B -e "SELECT SUBSTRING_INDEX(name, '.', 1), \`blob\` FROM trash")
    kill "$SVC_PID" 2>/dev/null || true
    wait "$SVC_PID" 2>/dev/null || true
    SVC_PID=""

    emit "### Disk: $FILES entries of $MIB MiB through the service"
    emit ""
    emit "| Step | du -sb of the storage root (bytes) | Change | du -sk (KiB) | Change |"
    emit "|---|---|---|---|---|"
    emit "| empty | $u0 | | $b0 | |"
    emit "| $FILES uploads | $u1 | +$((u1 - u0)) | $b1 | +$((b1 - b0)) |"
    emit "| each re-uploaded with other bytes of the same size | $u2 | +$((u2 - u1)) | $b2 | +$((b2 - b1)) |"
    emit "| each removed to the trash | $u3 | +$((u3 - u2)) | $b3 | +$((b3 - b2)) |"
    emit ""
    emit "Bytes uploaded per step: $((FILES * bytes)). After the re-uploads, of $FILES versions: $same kept blobs are the inode the entry's bytes were stored under, $links have one link, $sums hold the first upload's SHA-256, $fresh entries have a new inode for their current bytes. After the removals: $tsame of $FILES trash blobs are the inode of the entry's current bytes. A re-upload took $t_reupload ms on average (client to answer)."
    emit ""
}

if wants db; then db_part; fi
if wants disk; then disk_part; fi
emit "$(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) cores ($(sed -n 's/^model name\t*: //p' /proc/cpuinfo | head -n 1)), $(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo) memory; $(sed -n 's/^PRETTY_NAME="\(.*\)"/\1/p' /etc/os-release); load average at the end: $(cut -d' ' -f1-3 /proc/loadavg); bench/keep_cost.sh --only $ONLY --reps $REPS --files $FILES --mib $MIB"
cat "$REPORT"
