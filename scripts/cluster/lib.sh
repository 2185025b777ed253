# Shared by scripts/cluster/{up,down,status,test}: the layout of one cluster
# working directory and the start/stop of its parts. Sourced, not run.
# shellcheck shell=bash
#
# DIR/
#   cluster.env          ports, chosen once on the first `up`
#   secrets/             passwords (0600): db, check, admin
#   bin/varnelo          the service binary the instances run (a copy)
#   storage/             the one storage root both instances share
#   db/nodeN/            my.cnf, data/, mariadbd.sock, mariadbd.pid, error.log
#   haproxy/             haproxy.cfg, galera-check, check.cnf, haproxy.log
#   appN/                the working directory of instance N: conf/, logs/,
#                        html/ and the storage root name as a link to storage/
#
# Everything listens on 127.0.0.1 only.

readonly CL_NODES=(1 2 3)
readonly CL_APPS=(1 2)
readonly CL_DB_NAME=varnelo
readonly CL_DB_USER=varnelo
readonly CL_CHECK_USER=haproxy_check
readonly CL_ADMIN=admin
source "$(dirname "${BASH_SOURCE[0]}")/../lib/storage.sh"
readonly CL_STORAGE_NAME=$VARNELO_STORAGE_DIR
readonly CL_GALERA=/usr/lib/galera/libgalera_smm.so
# The account the database nodes run as. As root, the packaged "mysql": the
# rsync state transfer runs an rsync daemon as the node's user, and a daemon
# started by root drops to "nobody", which cannot enter a data directory.
if [[ $(id -u) == 0 ]] && id mysql >/dev/null 2>&1; then
    CL_DB_OS_USER=mysql
else
    CL_DB_OS_USER=$(id -un)
fi
readonly CL_DB_OS_USER
# Each instance's readiness (a database round trip; 503 while it stops), on
# its operations listener: the balancer sends traffic only where it is 200.
readonly CL_READY_PATH=/readyz
# How long a stopping instance lets requests in flight finish.
readonly CL_STOP_TIMEOUT=30

CL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

cl_say() { printf 'cluster: %s\n' "$*" >&2; }
cl_die() {
    cl_say "$*"
    exit 1
}

# Sets CL_DIR (absolute) and loads the ports when they exist.
cl_paths() {
    mkdir -p "$1"
    CL_DIR=$(cd "$1" && pwd)
    if [[ -f "$CL_DIR/cluster.env" ]]; then
        # shellcheck disable=SC1091
        source "$CL_DIR/cluster.env"
    fi
    local sock="$CL_DIR/db/node1/mariadbd.sock"
    ((${#sock} <= 107)) || cl_die "socket path too long (${#sock} > 107 bytes); use a shorter DIR"
}

cl_port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Chooses every port once and keeps them in cluster.env, so a second `up`
# after `down` comes back on the same addresses.
cl_choose_ports() {
    local names=() n missing=()
    for n in "${CL_NODES[@]}"; do
        names+=("DB${n}_PORT" "GCOMM${n}_PORT" "IST${n}_PORT" "SST${n}_PORT")
    done
    names+=(LB_DB_PORT LB_WEB_PORT LB_STATS_PORT)
    # Each instance's public port and its operations port (health, metrics).
    for n in "${CL_APPS[@]}"; do names+=("APP${n}_PORT" "OPS${n}_PORT"); done
    if [[ -f "$CL_DIR/cluster.env" ]]; then
        # A cluster made before a port was added gets only the missing ones.
        # shellcheck disable=SC1091
        source "$CL_DIR/cluster.env"
        for n in "${names[@]}"; do [[ -n "${!n:-}" ]] || missing+=("$n"); done
        ((${#missing[@]} > 0)) || return 0
        names=("${missing[@]}")
    fi
    # Below the ephemeral range: a port in it that is free now can be taken
    # later as the local end of some outgoing connection, and a node that
    # restarts then cannot listen for its state transfer.
    local low=10000 high=32767 ephemeral
    ephemeral=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true)
    [[ "$ephemeral" =~ ^[0-9]+$ ]] && ((ephemeral > low + 1000)) && high=$((ephemeral - 1))
    local taken=" " name port tries
    if [[ -f "$CL_DIR/cluster.env" ]]; then
        taken+="$(cut -d= -f2 "$CL_DIR/cluster.env" | tr '\n' ' ')"
        cp "$CL_DIR/cluster.env" "$CL_DIR/cluster.env.tmp"
    else
        : >"$CL_DIR/cluster.env.tmp"
    fi
    for name in "${names[@]}"; do
        for ((tries = 0; ; tries++)); do
            ((tries < 500)) || cl_die "no free ports found"
            port=$((low + RANDOM % (high - low + 1)))
            [[ "$taken" == *" $port "* ]] && continue
            cl_port_free "$port" || continue
            break
        done
        taken+="$port "
        printf '%s=%s\n' "$name" "$port" >>"$CL_DIR/cluster.env.tmp"
    done
    mv "$CL_DIR/cluster.env.tmp" "$CL_DIR/cluster.env"
    # shellcheck disable=SC1091
    source "$CL_DIR/cluster.env"
}

cl_var() { eval "printf '%s' \"\${$1}\""; }

cl_random_text() {
    local out=""
    while ((${#out} < $1)); do out+=$(head -c 64 /dev/urandom | tr -dc 'A-Za-z0-9'); done
    printf '%s' "${out:0:$1}"
}

# A secret of DIR/secrets, made on first use.
cl_secret() {
    local file="$CL_DIR/secrets/$1"
    if [[ ! -s "$file" ]]; then
        (umask 077 && mkdir -p "$CL_DIR/secrets" && printf '%s\n' "${2:-$(cl_random_text 24)}" >"$file")
    fi
    cat "$file"
}

# Runs a command detached (own session, no inherited descriptors) and writes
# its pid to a file before it starts, so the pid is exactly the program's.
cl_spawn() {
    local pidfile=$1 log=$2
    shift 2
    rm -f "$pidfile"
    # shellcheck disable=SC2016 # expanded by the inner shell
    setsid bash -c 'echo $$ >"$0.tmp" && mv "$0.tmp" "$0" && exec "$@"' "$pidfile" "$@" \
        </dev/null >>"$log" 2>&1 &
    local waited=0
    until [[ -s "$pidfile" ]]; do
        ((waited < 100)) || cl_die "could not start $1"
        sleep 0.05
        waited=$((waited + 1))
    done
}

# Sets CL_PID when the pid file names a live process whose command line holds
# `needle` (a stale pid file may name an unrelated process by now).
cl_alive() {
    local pidfile=$1 needle=$2 pid
    CL_PID=""
    [[ -s "$pidfile" ]] || return 1
    read -r pid <"$pidfile" || return 1
    [[ "$pid" =~ ^[0-9]+$ ]] || return 1
    [[ -r "/proc/$pid/cmdline" ]] || return 1
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$needle" || return 1
    CL_PID=$pid
}

# Ends a process we started: TERM, then KILL after `grace` seconds.
cl_stop_pid() {
    local pid=$1 grace=${2:-60} waited=0
    kill "$pid" 2>/dev/null || return 0
    while kill -0 "$pid" 2>/dev/null; do
        if ((waited >= grace * 10)); then
            cl_say "pid $pid did not end within ${grace} s; killing it"
            kill -KILL "$pid" 2>/dev/null || true
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
}

# ---------------------------------------------------------------- database

cl_node_dir() { printf '%s/db/node%s' "$CL_DIR" "$1"; }
cl_node_cnf() { printf '%s/db/node%s/my.cnf' "$CL_DIR" "$1"; }
cl_node_running() { cl_alive "$(cl_node_dir "$1")/node.pid" "--defaults-file=$(cl_node_cnf "$1")"; }

cl_sql() {
    local n=$1
    shift
    mariadb --no-defaults --socket="$(cl_node_dir "$n")/mariadbd.sock" -uroot \
        --default-character-set=utf8mb4 "$@"
}

cl_node_status() {
    cl_sql "$1" -N -B -e "SHOW GLOBAL STATUS LIKE '$2'" 2>/dev/null | cut -f2
}

cl_write_node_cnf() {
    local n=$1 dir gcomm="" m
    dir=$(cl_node_dir "$n")
    for m in "${CL_NODES[@]}"; do gcomm+="${gcomm:+,}127.0.0.1:$(cl_var "GCOMM${m}_PORT")"; done
    cat >"$dir/my.cnf" <<CNF
# Node $n of the catalogue database cluster (written by scripts/cluster/up).
[mariadbd]
user = $CL_DB_OS_USER
datadir = $dir/data
socket = $dir/mariadbd.sock
pid-file = $dir/mariadbd.pid
log-error = $dir/error.log
port = $(cl_var "DB${n}_PORT")
bind-address = 127.0.0.1
skip-name-resolve
character-set-server = utf8mb4
collation-server = utf8mb4_general_ci
# Each instance's pool opens up to 500 connections, all of them to the node
# that takes the writes; room beyond that for the balancer's checks and root.
max-connections = $((500 * ${#CL_APPS[@]} + 100))
# What Galera needs: row events, InnoDB, interleaved auto-increment locks.
binlog_format = ROW
default_storage_engine = InnoDB
innodb_autoinc_lock_mode = 2
# Durability comes from the other nodes holding every commit; a local fsync per
# commit adds nothing but latency.
innodb_flush_log_at_trx_commit = 2
# Small footprints: three servers share one machine.
innodb_buffer_pool_size = 64M
innodb_log_file_size = 48M
performance_schema = OFF

wsrep_on = ON
wsrep_provider = $CL_GALERA
wsrep_cluster_name = varnelo
wsrep_cluster_address = gcomm://$gcomm
wsrep_node_name = node$n
wsrep_node_address = 127.0.0.1:$(cl_var "GCOMM${n}_PORT")
wsrep_node_incoming_address = 127.0.0.1:$(cl_var "DB${n}_PORT")
wsrep_provider_options = "gmcast.listen_addr=tcp://127.0.0.1:$(cl_var "GCOMM${n}_PORT");ist.recv_addr=127.0.0.1:$(cl_var "IST${n}_PORT");gcache.size=64M"
wsrep_sst_method = rsync
wsrep_sst_receive_address = 127.0.0.1:$(cl_var "SST${n}_PORT")
wsrep_slave_threads = 2
CNF
}

cl_node_init() {
    local n=$1 dir
    dir=$(cl_node_dir "$n")
    mkdir -p "$dir"
    cl_write_node_cnf "$n"
    touch "$dir/error.log"
    chown "$CL_DB_OS_USER" "$dir" "$dir/error.log"
    [[ -d "$dir/data" ]] && return
    rm -rf "$dir/data.init"
    # A joiner's data directory is replaced by the state transfer; it still
    # gets the system tables so that it can start on its own.
    if ! mariadb-install-db --no-defaults --user="$CL_DB_OS_USER" --datadir="$dir/data.init" \
        --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1; then
        tail -n 20 "$dir/install.log" >&2
        cl_die "mariadb-install-db failed for node $n"
    fi
    mv "$dir/data.init" "$dir/data"
}

# Starts node n; "new" bootstraps a new cluster (or restarts the last one).
cl_node_start() {
    local n=$1 mode=${2:-join} dir extra=()
    dir=$(cl_node_dir "$n")
    if cl_node_running "$n"; then
        return 0
    fi
    if [[ "$mode" == new ]]; then
        extra+=(--wsrep-new-cluster)
    else
        # A node that was killed knows its position only from its InnoDB logs;
        # told it, it can catch up by IST from a donor's cache instead of a
        # full copy.
        local position
        position=$(cl_node_position "$n")
        [[ "$position" == *:-1 || -z "$position" ]] || extra+=("--wsrep-start-position=$position")
    fi
    cl_say "starting database node $n on 127.0.0.1:$(cl_var "DB${n}_PORT") (${mode})"
    rm -f "$dir/mariadbd.sock"
    cl_spawn "$dir/node.pid" "$dir/error.log" mariadbd --defaults-file="$dir/my.cnf" "${extra[@]}"
}

# Waits until node n is Synced (wsrep_local_state 4) and in the primary
# component.
cl_node_wait_synced() {
    local n=$1 timeout=${2:-180} waited=0 state status
    while :; do
        state=$(cl_node_status "$n" wsrep_local_state || true)
        status=$(cl_node_status "$n" wsrep_cluster_status || true)
        [[ "$state" == 4 && "$status" == Primary ]] && return 0
        if ((waited >= timeout * 10)); then
            tail -n 30 "$(cl_node_dir "$n")/error.log" >&2
            cl_die "database node $n not synced within ${timeout} s (state '${state}', status '${status}')"
        fi
        if ! cl_node_running "$n"; then
            tail -n 30 "$(cl_node_dir "$n")/error.log" >&2
            cl_die "database node $n exited during start-up"
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
}

# The committed position (uuid:seqno) of a stopped node: from grastate.dat,
# or, after a crash (seqno -1), recovered from its InnoDB logs. Empty when
# the node has none.
cl_node_position() {
    local n=$1 dir uuid seqno
    dir=$(cl_node_dir "$n")
    [[ -f "$dir/data/grastate.dat" ]] || return 0
    uuid=$(sed -n 's/^uuid:[[:space:]]*//p' "$dir/data/grastate.dat")
    seqno=$(sed -n 's/^seqno:[[:space:]]*//p' "$dir/data/grastate.dat")
    if [[ -z "$seqno" || "$seqno" == -1 ]]; then
        rm -f "$dir/recover.log"
        mariadbd --defaults-file="$dir/my.cnf" --wsrep-recover --log-error="$dir/recover.log" \
            </dev/null >/dev/null 2>&1 || true
        sed -n 's/.*WSREP: Recovered position: \([0-9a-f-]*:-\{0,1\}[0-9]*\).*/\1/p' \
            "$dir/recover.log" 2>/dev/null | tail -n 1
        return 0
    fi
    printf '%s:%s' "$uuid" "$seqno"
}

# The node to bootstrap from when none is running: the one marked safe, else
# the most advanced one.
cl_bootstrap_node() {
    local n best="" best_seqno=-2 seqno
    for n in "${CL_NODES[@]}"; do
        if grep -q '^safe_to_bootstrap: 1' "$(cl_node_dir "$n")/data/grastate.dat" 2>/dev/null; then
            printf '%s' "$n"
            return
        fi
    done
    for n in "${CL_NODES[@]}"; do
        seqno=$(cl_node_position "$n")
        seqno=${seqno##*:}
        [[ "$seqno" =~ ^-?[0-9]+$ ]] || continue
        if ((seqno > best_seqno)); then
            best=$n
            best_seqno=$seqno
        fi
    done
    if [[ -z "$best" ]]; then
        printf '1'
        return
    fi
    cl_say "no node was shut down last; bootstrapping node $best (seqno $best_seqno)"
    sed -i 's/^safe_to_bootstrap:.*/safe_to_bootstrap: 1/' "$(cl_node_dir "$best")/data/grastate.dat"
    printf '%s' "$best"
}

cl_db_up() {
    local n any=""
    mkdir -p "$CL_DIR/db"
    if [[ "$CL_DB_OS_USER" != "$(id -un)" ]]; then
        # The nodes' account must pass through DIR (mktemp makes it 0700);
        # secrets and configurations keep their own 0600/0700.
        chmod o+x "$CL_DIR" "$CL_DIR/db"
    fi
    for n in "${CL_NODES[@]}"; do cl_node_init "$n"; done
    for n in "${CL_NODES[@]}"; do
        if cl_node_running "$n"; then any=$n; fi
    done
    if [[ -z "$any" ]]; then
        any=$(cl_bootstrap_node)
        cl_node_start "$any" new
        cl_node_wait_synced "$any"
    fi
    # Joiners one at a time: each takes a state transfer from a donor.
    for n in "${CL_NODES[@]}"; do
        if ! cl_node_running "$n"; then
            cl_node_start "$n" join
            cl_node_wait_synced "$n"
        fi
    done
    for n in "${CL_NODES[@]}"; do cl_node_wait_synced "$n" 60; done
    local size
    size=$(cl_node_status "${CL_NODES[0]}" wsrep_cluster_size)
    [[ "$size" == "${#CL_NODES[@]}" ]] || cl_die "cluster size is '$size', expected ${#CL_NODES[@]}"
    cl_say "database cluster: ${size} nodes synced"
}

# Users and schema, once, through one node: DDL and account statements
# replicate to the others.
cl_db_provision() {
    local n=$1 password check admin
    [[ -f "$CL_DIR/db/provisioned" ]] && return 0
    password=$(cl_secret db-password)
    check=$(cl_secret check-password)
    cl_sql "$n" <<SQL || cl_die "creating the database and users failed"
CREATE DATABASE IF NOT EXISTS \`$CL_DB_NAME\` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
CREATE USER IF NOT EXISTS '$CL_DB_USER'@'127.0.0.1' IDENTIFIED BY '$password';
CREATE USER IF NOT EXISTS '$CL_DB_USER'@'localhost' IDENTIFIED BY '$password';
GRANT ALL ON \`$CL_DB_NAME\`.* TO '$CL_DB_USER'@'127.0.0.1';
GRANT ALL ON \`$CL_DB_NAME\`.* TO '$CL_DB_USER'@'localhost';
CREATE USER IF NOT EXISTS '$CL_CHECK_USER'@'127.0.0.1' IDENTIFIED BY '$check';
SQL
    local f
    for f in "$CL_SRC"/db/*.sql; do
        cl_say "loading db/${f##*/} through node $n"
        cl_sql "$n" "$CL_DB_NAME" <"$f" || cl_die "loading $f failed"
    done
    local exists
    exists=$(cl_sql "$n" -N -B "$CL_DB_NAME" -e \
        "SELECT COUNT(*) FROM users WHERE account = '$CL_ADMIN'") || cl_die "cannot read users"
    if [[ "$exists" == 0 ]]; then
        admin=$(cl_secret admin-password "${VARNELO_ADMIN_PASSWORD:-$(cl_random_text 16)}")
        local hex code
        hex=$(printf '%s' "$admin" | od -An -v -tx1 | tr -d ' \n')
        code=$(cl_sql "$n" -N -B "$CL_DB_NAME" -e \
            "CALL p_sys_bootstrap_admin('$CL_ADMIN', CONVERT(UNHEX('$hex') USING utf8mb4))") ||
            cl_die "creating the first administrator failed"
        [[ "$code" == 0 ]] || cl_die "creating the first administrator failed (code $code)"
        printf 'first administrator: %s / %s\n' "$CL_ADMIN" "$admin"
    fi
    touch "$CL_DIR/db/provisioned"
}

# ---------------------------------------------------------------- balancer

cl_lb_dir() { printf '%s/haproxy' "$CL_DIR"; }
cl_lb_running() { cl_alive "$(cl_lb_dir)/haproxy.pid" "$(cl_lb_dir)/haproxy.cfg"; }

cl_write_lb() {
    local dir n
    dir=$(cl_lb_dir)
    mkdir -p "$dir"
    (umask 077 && cat >"$dir/check.cnf" <<CNF
[client]
host = 127.0.0.1
user = $CL_CHECK_USER
password = $(cl_secret check-password)
connect-timeout = 2
CNF
    )
    # A node is usable only when it is Synced with the primary component: a
    # node that is up but cut off, joining or donating answers but must not
    # take writes.
    cat >"$dir/galera-check" <<CHECK
#!/bin/sh
# HAProxy external check: \$3 and \$4 are the server's address and port.
state=\$(mariadb --defaults-file='$dir/check.cnf' -h "\$3" -P "\$4" -N -B -e \
    "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME IN ('WSREP_LOCAL_STATE', 'WSREP_CLUSTER_STATUS') ORDER BY VARIABLE_NAME" 2>/dev/null | tr '\n' ' ')
[ "\$state" = "Primary 4 " ]
CHECK
    chmod 755 "$dir/galera-check"
    {
        cat <<CFG
# Written by scripts/cluster/up.
global
    maxconn 4000
    log stdout format raw local0
    # The Galera check runs a client per probe.
    insecure-fork-wanted
    external-check

defaults
    log global
    timeout connect 2s
    timeout check 3s
    timeout queue 10s

# The catalogue database: one node takes every connection, the other two are
# standbys. The procedures rely on row locks and duplicate-key retries that
# hold on one node but become certification failures across nodes.
listen db
    bind 127.0.0.1:$LB_DB_PORT
    mode tcp
    option tcplog
    # A refused connection (a node that died before its check noticed) is
    # tried again, and after the node is marked down, on the next server.
    retries 3
    option redispatch 1
    # Pooled connections may idle for long; the pool notices closed ones.
    timeout client 8h
    timeout server 8h
    option external-check
    external-check path "/usr/bin:/bin"
    external-check command $dir/galera-check
    default-server inter 1s fall 2 rise 3 on-marked-down shutdown-sessions on-marked-up shutdown-backup-sessions
CFG
        for n in "${CL_NODES[@]}"; do
            if ((n == CL_NODES[0])); then
                printf '    server node%s 127.0.0.1:%s check\n' "$n" "$(cl_var "DB${n}_PORT")"
            else
                printf '    server node%s 127.0.0.1:%s check backup\n' "$n" "$(cl_var "DB${n}_PORT")"
            fi
        done
        cat <<CFG

# The service instances: any instance serves any request (sessions are signed
# cookies, files are on the shared storage root).
listen web
    bind 127.0.0.1:$LB_WEB_PORT
    mode http
    option httplog
    # The request log names the first X-Forwarded-For address as the client:
    # only the balancer may set it.
    http-request del-header X-Forwarded-For
    http-request del-header X-Real-Ip
    option forwardfor
    balance roundrobin
    timeout client 5m
    timeout server 5m
    timeout http-request 60s
    # A request that never reached an instance (refused connection) goes to
    # another one; a request an instance has seen is never sent twice.
    retries 2
    option redispatch 1
    retry-on conn-failure
    # Readiness on each instance's operations port (not in its request
    # log): every 2 s while up, every second once a probe failed. A stopping
    # instance answers 503 and refuses new connections at once, which the
    # retries above send to the other one, so marking it down is no race.
    # Three failures, not two: readiness includes a database round trip, and
    # while the database balancer moves to another node (about 2 s) both
    # instances would otherwise be down and every request, even for a static
    # file, answered 503 by the balancer.
    option httpchk GET $CL_READY_PATH
    http-check expect status 200
    default-server inter 2s fastinter 1s fall 3 rise 2
CFG
        for n in "${CL_APPS[@]}"; do
            printf '    server app%s 127.0.0.1:%s check port %s\n' "$n" "$(cl_var "APP${n}_PORT")" \
                "$(cl_var "OPS${n}_PORT")"
        done
        cat <<CFG

listen stats
    bind 127.0.0.1:$LB_STATS_PORT
    mode http
    no log
    timeout client 30s
    timeout server 30s
    stats enable
    stats uri /stats
    stats refresh 2s
CFG
    } >"$dir/haproxy.cfg"
    haproxy -c -q -f "$dir/haproxy.cfg" || cl_die "haproxy rejects $dir/haproxy.cfg"
}

cl_lb_start() {
    cl_write_lb
    if cl_lb_running; then
        return 0
    fi
    local dir
    dir=$(cl_lb_dir)
    cl_say "starting haproxy: database on 127.0.0.1:$LB_DB_PORT, web on 127.0.0.1:$LB_WEB_PORT, stats on http://127.0.0.1:$LB_STATS_PORT/stats"
    cl_spawn "$dir/haproxy.pid" "$dir/haproxy.log" haproxy -db -f "$dir/haproxy.cfg"
    local waited=0
    until ! cl_port_free "$LB_WEB_PORT"; do
        ((waited < 100)) || cl_die "haproxy did not start (see $dir/haproxy.log)"
        sleep 0.1
        waited=$((waited + 1))
    done
}

# Server states as "proxy/server STATUS" lines, from the stats page.
cl_lb_states() {
    curl -fsS --max-time 3 "http://127.0.0.1:$LB_STATS_PORT/stats;csv" 2>/dev/null |
        awk -F, '$1 !~ /^#/ && $2 != "FRONTEND" && $2 != "BACKEND" && $1 != "stats" {print $1 "/" $2 " " $18}'
}

cl_lb_wait_state() {
    local server=$1 want=$2 timeout=${3:-30} waited=0
    until cl_lb_states | grep -qx "$server $want"; do
        ((waited < timeout * 10)) || cl_die "haproxy: $server is not $want within ${timeout} s"
        sleep 0.1
        waited=$((waited + 1))
    done
}

# ---------------------------------------------------------------- service

cl_app_dir() { printf '%s/app%s' "$CL_DIR" "$1"; }
cl_app_running() { cl_alive "$(cl_app_dir "$1")/varnelo.pid" "$CL_DIR/bin/varnelo"; }

# The binary the instances run, and CL_SRC, the tree whose db/ and html/ go
# with it. VARNELO_BIN names a ready binary (db/ and html/ then come from this
# checkout). Otherwise a release build of a commit (VARNELO_CLUSTER_REV,
# default HEAD), exported with git archive into build/cluster/src, so that
# uncommitted work of whoever shares this tree never reaches the cluster;
# files are synced by content, so a new commit rebuilds only what changed.
# The binary is copied into DIR, so a rebuild never changes a running file.
cl_binary() {
    local bin=${VARNELO_BIN:-} rev commit build="$CL_ROOT/build/cluster"
    CL_SRC=$CL_ROOT
    if [[ -z "$bin" ]]; then
        rev=${VARNELO_CLUSTER_REV:-HEAD}
        commit=$(git -C "$CL_ROOT" rev-parse --verify --quiet "$rev^{commit}") ||
            cl_die "no such commit: $rev"
        cl_say "building the release binary of ${commit:0:12} in build/cluster"
        rm -rf "$build/export"
        mkdir -p "$build/export" "$build/src"
        git -C "$CL_ROOT" archive "$commit" | tar -x -C "$build/export" ||
            cl_die "exporting $commit failed"
        rsync -rc --delete "$build/export/" "$build/src/" || cl_die "syncing the export failed"
        rm -rf "$build/export"
        cmake -S "$build/src" -B "$build/out" -G Ninja -DCMAKE_BUILD_TYPE=Release \
            -DVARNELO_TESTS=OFF >"$build/cmake.log" 2>&1 ||
            { tail -n 20 "$build/cmake.log" >&2; cl_die "cmake failed"; }
        nice ninja -C "$build/out" -j "${VARNELO_JOBS:-2}" varnelo >"$build/ninja.log" 2>&1 ||
            { tail -n 30 "$build/ninja.log" >&2; cl_die "building varnelo failed"; }
        bin="$build/out/varnelo"
        CL_SRC="$build/src"
        printf '%s\n' "$commit" >"$CL_DIR/commit"
    else
        printf 'binary %s\n' "$bin" >"$CL_DIR/commit"
    fi
    [[ -x "$bin" ]] || cl_die "no service binary at $bin"
    mkdir -p "$CL_DIR/bin"
    if ! cmp -s "$bin" "$CL_DIR/bin/varnelo"; then
        cp "$bin" "$CL_DIR/bin/varnelo.new"
        mv "$CL_DIR/bin/varnelo.new" "$CL_DIR/bin/varnelo"
    fi
}

cl_app_setup() {
    local n=$1 dir key password
    dir=$(cl_app_dir "$n")
    key=$(cl_secret session-key "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')")
    password=$(cl_secret db-password)
    mkdir -p "$dir/conf" "$dir/logs" "$CL_DIR/storage"
    # Every instance sees the one storage root under the fixed name: uploads
    # are staged inside it and renamed into place, so it must be one file system.
    if [[ ! -L "$dir/$CL_STORAGE_NAME" ]]; then
        rm -rf "${dir:?}/$CL_STORAGE_NAME"
        ln -s "$CL_DIR/storage" "$dir/$CL_STORAGE_NAME"
    fi
    rm -rf "$dir/html"
    cp -r "$CL_SRC/html" "$dir/html"
    (umask 077 && cat >"$dir/conf/config.json" <<JSON
{
    "Host": "127.0.0.1",
    "Port": "$(cl_var "APP${n}_PORT")",
    "LogFile": "./logs/varnelo.log",
    "Db": {
        "Host": "127.0.0.1",
        "Port": "$LB_DB_PORT",
        "User": "$CL_DB_USER",
        "Password": "$password",
        "Db": "$CL_DB_NAME"
    },
    "SessionKey": "$key",
    "OpsAddress": "127.0.0.1:$(cl_var "OPS${n}_PORT")",
    "StopTimeout": "$CL_STOP_TIMEOUT",
    "TrustedProxies": "127.0.0.1"
}
JSON
    )
}

cl_app_start() {
    local n=$1 dir port
    dir=$(cl_app_dir "$n")
    port=$(cl_var "APP${n}_PORT")
    cl_app_running "$n" && return 0
    cl_app_setup "$n"
    cl_say "starting service instance $n on 127.0.0.1:$port (working directory $dir)"
    (cd "$dir" && cl_spawn "$dir/varnelo.pid" "$dir/stdout.log" "$CL_DIR/bin/varnelo")
    local waited=0
    until curl -fsS -o /dev/null --max-time 2 "http://127.0.0.1:$(cl_var "OPS${n}_PORT")$CL_READY_PATH" 2>/dev/null; do
        if ((waited >= 300)) || { ((waited > 5)) && ! cl_app_running "$n"; }; then
            tail -n 20 "$dir/stdout.log" >&2
            cl_die "service instance $n did not start"
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
}

# A stop as the service expects one: SIGTERM lets requests in flight finish
# (up to StopTimeout), so KILL only comes after that.
cl_app_stop() {
    if cl_app_running "$1"; then
        cl_say "stopping service instance $1 (pid $CL_PID)"
        cl_stop_pid "$CL_PID" $((CL_STOP_TIMEOUT + 5))
    fi
}

cl_lb_stop() {
    if cl_lb_running; then
        cl_say "stopping haproxy (pid $CL_PID)"
        cl_stop_pid "$CL_PID" 10
    fi
}

cl_node_stop() {
    if cl_node_running "$1"; then
        cl_say "stopping database node $1 (pid $CL_PID)"
        cl_stop_pid "$CL_PID" 120
    fi
}
