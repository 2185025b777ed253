#!/usr/bin/env bash
# Every stored procedure of db/ against a real MariaDB: the shape of each
# result set (column counts), the result codes, the permission rules, paging
# and the search semantics.
#
#   VARNELO_TEST_DB=DIR tests/db/procedures_test.sh   use a server started by scripts/db start DIR
#   tests/db/procedures_test.sh                       start a throwaway server and stop it after
#   VERBOSE=1 ...                                     also list the checks that pass
#
# Accounts and search words carry a token unique to the run, so the test can
# run again on the same database; what it created is removed at the end.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$ROOT/scripts/lib/storage.sh"
DB="$ROOT/scripts/db"
PASSED=0
FAILED=0
OWN_DIR=""

cleanup_server() {
    if [[ -n "$OWN_DIR" ]]; then
        "$DB" stop "$OWN_DIR" || true
        rm -rf "$OWN_DIR"
    fi
}
trap cleanup_server EXIT

if [[ -n "${VARNELO_TEST_DB:-}" ]]; then
    DIR=$VARNELO_TEST_DB
else
    OWN_DIR=$(mktemp -d /tmp/varnelo-dbtest.XXXXXX)
    DIR=$OWN_DIR
    "$DB" start "$DIR" || {
        echo "could not start a database in $DIR" >&2
        exit 1
    }
fi

# ---------------------------------------------------------------------------
# Helpers

pass() {
    PASSED=$((PASSED + 1))
    [[ -z "${VERBOSE:-}" ]] || printf 'ok      %s\n' "$1"
}

fail() {
    FAILED=$((FAILED + 1))
    printf 'FAILED  %s\n' "$1"
    shift
    local line
    for line in "$@"; do
        printf '        %s\n' "$line"
    done
}

# check NAME ACTUAL EXPECTED
check() {
    if [[ "$2" == "$3" ]]; then
        pass "$1"
    else
        fail "$1" "expected: $3" "actual:   $2" "after:    $LAST_SQL"
    fi
}

# check_settled NAME ACTUAL_FUNCTION EXPECTED_FUNCTION: for checks against the
# whole database, which other tests may change at the same time: the two
# sides are taken again (a few times) until they agree.
check_settled() {
    local actual expected _
    for _ in 1 2 3 4 5; do
        actual=$("$2")
        expected=$("$3")
        [[ "$actual" == "$expected" ]] && break
        sleep 0.3
    done
    check "$1" "$actual" "$expected"
}

# check_match NAME ACTUAL REGEX
check_match() {
    if [[ "$2" =~ $3 ]]; then
        pass "$1"
    else
        fail "$1" "expected to match: $3" "actual: $2" "after:  $LAST_SQL"
    fi
}

# An SQL text literal for any value.
q() {
    local v=${1//\\/\\\\}
    v=${v//\'/\'\'}
    printf "'%s'" "$v"
}

md5() { printf '%s' "$1" | md5sum | cut -d' ' -f1; }

# The client as root on DIR's socket, as `scripts/db sql DIR` runs it.
client() {
    mariadb --no-defaults --socket="$DIR/mariadbd.sock" -uroot --default-character-set=utf8mb4 \
        varnelo "$@"
}

# One client session serves the whole test (starting a client per statement
# would take most of its time). It prints every result set in table form
# with its column metadata, goes on after errors and prints them in line.
# Like a pooled connection of the service, it keeps its session state
# (temporary tables of the search) from one call to the next.
coproc DBC { client -n -f -t --column-type-info 2>&1; }
# Plain descriptors, so that command substitutions can use the session too;
# the coprocess's own ones are closed so that closing 7 ends the client.
DB_CLIENT_PID=$DBC_PID
exec 7>&"${DBC[1]}" 8<&"${DBC[0]}"
eval "exec ${DBC[1]}>&- ${DBC[0]}<&-"

# run SQL: runs statements (usually one CALL) and keeps their result sets in
# OUT_LINES as lines "R<set>\t<col1>\t<col2>..." per row and "C<set>\t<n>" per
# set (n = number of columns, known from the metadata even when a set is
# empty). RC is 1 when the statements failed, with ERR the error text.
# Parsed in bash: on a busy machine a fork costs more than the call itself.
run() {
    LAST_SQL=$1
    local statements=$1 raw line
    statements=${statements%"${statements##*[![:space:];]}"}
    # A marker row ends the answer: read up to its control character, then the
    # rest of its line and the border below it.
    printf '%s;\nSELECT CONCAT('"'"'END'"'"', CHAR(4 USING utf8mb4)) AS mark;\n' "$statements" >&7
    if ! IFS= read -r -d $'\x04' -t 300 -u 8 raw || ! read -r -t 300 -u 8 line ||
        ! read -r -t 300 -u 8 line; then
        echo "no answer from the database to: $LAST_SQL" >&2
        exit 2
    fi

    local lines=() set=0 border=0 n cells=() cell row i
    local -a ncols=()
    OUT_LINES=()
    ERR=""
    mapfile -t lines <<<"$raw"
    for line in "${lines[@]}"; do
        case $line in
            'Field '*)
                # "Field   1:  `name`"; a name may run over several lines.
                [[ "$line" =~ ^Field\ +([0-9]+): ]] || continue
                n=${BASH_REMATCH[1]}
                if ((n == 1)); then
                    # shellcheck disable=SC2016 # backquotes as the client prints them
                    [[ "$line" == *' `mark`' ]] && break
                    set=$((set + 1))
                    border=0
                fi
                ncols[set]=$n
                ;;
            '+'*) border=$((border + 1)) ;;
            '|'*)
                ((border == 2)) || continue
                line=${line#| }
                line=${line% |}
                IFS=$'\x1f' read -r -a cells <<<"${line// | /$'\x1f'}"
                row="R$set"
                for ((i = 0; i < ncols[set]; i++)); do
                    cell=${cells[i]:-}
                    cell=${cell#"${cell%%[! ]*}"}
                    cell=${cell%"${cell##*[! ]}"}
                    row+=$'\t'$cell
                done
                OUT_LINES+=("$row")
                ;;
            'ERROR '*) ERR+=$line ;;
        esac
    done
    for ((i = 1; i <= set; i++)); do
        OUT_LINES+=("C$i"$'\t'"${ncols[i]}")
    done
    if [[ -n "$ERR" ]]; then RC=1; else RC=0; fi
}

# Plain statements: their rows, cells separated by tabs.
sql() {
    run "$1"
    local l
    for l in "${OUT_LINES[@]}"; do
        [[ "$l" == R* ]] && printf '%s\n' "${l#*$'\t'}"
    done
    return "$RC"
}

# Column counts of all result sets of the last run, e.g. "4 3 1".
shape() {
    local l out=""
    for l in "${OUT_LINES[@]}"; do
        [[ "$l" == C* ]] && out+="${out:+ }${l#*$'\t'}"
    done
    printf '%s' "$out"
}
# The rows of set S, one per line, cells separated by tabs.
rows_of() {
    local l
    for l in "${OUT_LINES[@]}"; do
        [[ "$l" == "R$1"$'\t'* ]] && printf '%s\n' "${l#*$'\t'}"
    done
}
# Number of rows of set S.
nrows() {
    local l n=0
    for l in "${OUT_LINES[@]}"; do
        [[ "$l" == "R$1"$'\t'* ]] && n=$((n + 1))
    done
    printf '%s' "$n"
}
# cell S ROW COL (1-based).
cell() {
    local l n=0 f=()
    for l in "${OUT_LINES[@]}"; do
        [[ "$l" == "R$1"$'\t'* ]] || continue
        n=$((n + 1))
        if ((n == $2)); then
            IFS=$'\x1f' read -r -a f <<<"${l//$'\t'/$'\x1f'}"
            printf '%s' "${f[$3]:-}"
            return
        fi
    done
}
# column S COL: that column of every row of set S, space-separated.
column() {
    local l out="" sep="" f=()
    for l in "${OUT_LINES[@]}"; do
        [[ "$l" == "R$1"$'\t'* ]] || continue
        IFS=$'\x1f' read -r -a f <<<"${l//$'\t'/$'\x1f'}"
        out+="$sep${f[$2]:-}"
        sep=" "
    done
    printf '%s' "$out"
}
# The first row of set 1, columns joined by "|".
row1() {
    local l
    for l in "${OUT_LINES[@]}"; do
        if [[ "$l" == R1$'\t'* ]]; then
            l=${l#R1$'\t'}
            printf '%s' "${l//$'\t'/|}"
            return
        fi
    done
}
code() { cell 1 1 1; }
# has LIST WORD: "yes" when the space-separated LIST holds WORD, else "no".
has() { if [[ " $1 " == *" $2 "* ]]; then printf yes; else printf no; fi; }

# ---------------------------------------------------------------------------
# Fixtures: one administrator and three users, unique to this run.

T="t$(date +%s)$((RANDOM % 1000))"
ADM="${T}adm"
U1="${T}u1"
U2="${T}u2"
U3="${T}u3"
PW_ADM="adm-secret-1"
PW_U1="u1-secret-1"
PW_U2="u2-secret-1"
PW_U3="u3-secret-1"
NOBODY="${T}nobody"

cleanup_data() {
    sql "DELETE FROM files WHERE uploader IN ($(q "$ADM"), $(q "$U1"), $(q "$U2"), $(q "$U3"));
         DELETE FROM users WHERE account LIKE $(q "${T}%");" >/dev/null 2>&1 || true
}
trap 'cleanup_data; exec 7>&- 8<&-; wait "$DB_CLIENT_PID" 2>/dev/null; cleanup_server' EXIT

echo "== setup (run token $T)"
# On a server of its own, the test also sees scripts/db create the first
# administrator with the given password, once.
if [[ -n "$OWN_DIR" ]]; then
    first=$(VARNELO_ADMIN_PASSWORD="first admin pw" "$DB" admin "$DIR")
    check "scripts/db admin prints the new administrator once" "$first" \
        "first administrator: admin / first admin pw"
    check "scripts/db admin prints nothing the second time" "$(VARNELO_ADMIN_PASSWORD=x "$DB" admin "$DIR")" ""
    run "CALL p_sys_login('admin', $(q "$(printf '%s' "first admin pw" | md5sum | cut -d' ' -f1)"))"
    check "the first administrator signs in with that password" "$(row1)" "0|管理员|admin|"
fi
run "CALL p_sys_bootstrap_admin($(q "$ADM"), $(q "$PW_ADM"))"
check "bootstrap creates an administrator" "$(shape):$(code)" "1:0"
run "CALL p_sys_bootstrap_admin($(q "$ADM"), 'other')"
check "bootstrap leaves an existing account alone" "$(code)" "2"
check "bootstrap admin is an active admin" \
    "$(sql "SELECT role, status FROM users WHERE account = $(q "$ADM")")" $'admin\t100'

# ---------------------------------------------------------------------------
echo "== p_sys_add_user"

add_user() { # signed account name depart password role
    run "CALL p_sys_add_user($(q "$1"), $(q "$2"), $(q "$3"), $(q "$4"), $(q "$5"), $(q "$6"))"
}

add_user "$ADM" "$U1" "用户一" "研发部" "$PW_U1" "user"
check "admin adds a user: one set of one column, code 0" "$(shape):$(code)" "1:0"
add_user "$ADM" "$U2" "User Two" "QA" "$PW_U2" ""
check "admin adds a user with empty role" "$(code)" "0"
check "empty role becomes user" "$(sql "SELECT role FROM users WHERE account = $(q "$U2")")" "user"
add_user "$ADM" "$U3" "User Three" "" "$PW_U3" "user"
check "admin adds a third user" "$(code)" "0"

# signed-in, account, password, role -> expected code
while IFS=';' read -r label signed account password role expected; do
    add_user "$signed" "$account" "name" "dep" "$password" "$role"
    check "add user: $label" "$(shape):$(code)" "1:$expected"
done <<EOF
duplicate account;$ADM;$U1;secret-123;user;2
duplicate account in other case;$ADM;${U1^^};secret-123;user;2
by a non-admin;$U1;${T}x1;secret-123;user;1
by an unknown account;$NOBODY;${T}x2;secret-123;user;1
unknown role;$ADM;${T}x3;secret-123;root;3
empty account;$ADM;;secret-123;user;4
empty password;$ADM;${T}x4;;user;4
account with a trailing blank;$ADM;${T}x5 ;secret-123;user;4
EOF
check "refused additions created nothing" \
    "$(sql "SELECT COUNT(*) FROM users WHERE account IN ($(q "${T}x1"), $(q "${T}x2"), $(q "${T}x3"), $(q "${T}x4"))")" "0"
check "the password is stored salted, not in clear or as plain MD5" \
    "$(sql "SELECT password = SHA2(CONCAT(salt, MD5($(q "$PW_U1"))), 256) AND password <> MD5($(q "$PW_U1"))
            AND LENGTH(salt) = 32 AS ok FROM users WHERE account = $(q "$U1")")" "1"

# ---------------------------------------------------------------------------
echo "== p_sys_login"

login() { run "CALL p_sys_login($(q "$1"), $(q "$(md5 "$2")"))"; }

login "$U1" "$PW_U1"
check "login ok: sets of 4, 3 and 1 columns" "$(shape)" "4 3 1"
check "login ok: code, name, role, icon" "$(row1)" "0|用户一|user|"
check "login ok: user menus in order" "$(column 2 1)" "files upload shares trash me"
check "login ok: menu urls" "$(column 2 3)" "/#/files /#/upload /#/shares /#/trash /#/me"
check "login ok: role rows" "$(column 3 1)" "user"
login "$ADM" "$PW_ADM"
check "admin login: the users menu is there" "$(column 2 3)" "/#/files /#/upload /#/users /#/shares /#/trash /#/activity /#/me"
check "admin login: role" "$(column 3 1)" "admin"
login "${U1^^}" "$PW_U1"
check "login with the account in other letter case" "$(code)" "0"
run "CALL p_sys_login($(q "$U1"), $(q "$(md5 "$PW_U1" | tr a-f A-F)"))"
check "login accepts an upper-case hex MD5" "$(code)" "0"

while IFS=';' read -r label account password; do
    login "$account" "$password"
    check "login refused: $label" "$(shape):$(row1)" "4 3 1:1|||"
    check "login refused: $label, no menus or roles" "$(nrows 2)/$(nrows 3)" "0/0"
done <<EOF
wrong password;$U1;wrong-password
unknown account;$NOBODY;$PW_U1
empty password;$U1;
EOF
run "CALL p_sys_login($(q "$U1"), $(q "$PW_U1"))"
check "login refused: clear text instead of the MD5" "$(code)" "1"

# ---------------------------------------------------------------------------
echo "== p_sys_change_user"

change() { # signed account name password depart status role
    run "CALL p_sys_change_user($(q "$1"), $(q "$2"), $(q "$3"), '', $(q "$4"), $(q "$5"), $(q "$6"), $(q "$7"))"
}
change_pw() { # signed account password
    run "CALL p_sys_change_user($(q "$1"), $(q "$2"), NULL, NULL, $(q "$3"), NULL, NULL, NULL)"
}
user_row() { sql "SELECT name, depart, role, status FROM users WHERE account = $(q "$1")" | tr '\t' '|'; }

change "$U1" "$U1" "New Name" "" "" "100" ""
check "user changes own name: one set of one column, code 0" "$(shape):$(code)" "1:0"
check "own name changed, empty depart keeps the old one" "$(user_row "$U1")" "New Name|研发部|user|100"
change "$U1" "" "" "" "Ops" "100" ""
check "empty account means oneself" "$(code):$(user_row "$U1")" "0:New Name|Ops|user|100"
change "$U1" "$U1" "" "" "" "0" "admin"
check "user's own role and status are ignored" "$(code):$(user_row "$U1")" "0:New Name|Ops|user|100"
change "$U1" "$U2" "Hacked" "" "" "100" ""
check "user changing another user is refused" "$(code):$(user_row "$U2")" "1:User Two|QA|user|100"
change "$U1" "$NOBODY" "X" "" "" "100" ""
check "user changing an unknown account is refused alike" "$(code)" "1"
change "$ADM" "$U2" "Second" "" "Sales" "100" "admin"
check "admin changes another user's data and role" "$(code):$(user_row "$U2")" "0:Second|Sales|admin|100"
change "$ADM" "$U2" "" "" "" "100" "user"
check "admin changes the role back, empty texts keep data" "$(code):$(user_row "$U2")" "0:Second|Sales|user|100"
change "$ADM" "$ADM" "" "" "" "0" "user"
check "admin's own role and status are ignored" "$(code):$(user_row "$ADM" | cut -d'|' -f3-)" "0:admin|100"
change "$ADM" "$NOBODY" "X" "" "" "100" ""
check "admin changing an unknown account" "$(code)" "2"
change "$ADM" "$U2" "" "" "" "" "root"
check "admin setting an unknown role" "$(code):$(user_row "$U2")" "3:Second|Sales|user|100"
change "$NOBODY" "$NOBODY" "X" "" "" "100" ""
check "unknown signed-in account" "$(code)" "1"

change_pw "$U1" "$U1" "u1-new-pass"
check "password-only form: one set, code 0" "$(shape):$(code)" "1:0"
check "password-only form keeps the data" "$(user_row "$U1")" "New Name|Ops|user|100"
login "$U1" "$PW_U1"
check "old password no longer works" "$(code)" "1"
login "$U1" "u1-new-pass"
check "new password works" "$(code)" "0"
PW_U1="u1-new-pass"
change_pw "$U1" "$U2" "stolen-pass"
check "user changing another user's password is refused" "$(code)" "1"
login "$U2" "stolen-pass"
check "refused password change changed nothing" "$(code)" "1"
change_pw "$ADM" "$U2" "reset-by-admin"
check "admin resets another user's password" "$(code)" "0"
login "$U2" "reset-by-admin"
check "reset password works" "$(code)" "0"
PW_U2="reset-by-admin"
change_pw "$U1" "$U1" "密码是中文"
login "$U1" "密码是中文"
check "a non-ASCII password is hashed over its UTF-8 bytes" "$(code)" "0"
PW_U1="密码是中文"

# U3 becomes disabled: it can no longer sign in or do anything.
change "$ADM" "$U3" "" "" "" "0" ""
check "admin disables a user" "$(code):$(user_row "$U3" | cut -d'|' -f4)" "0:0"
login "$U3" "$PW_U3"
check "a disabled user cannot sign in" "$(code)" "1"
change "$U3" "$U3" "Back" "" "" "100" ""
check "a disabled user cannot change itself" "$(code):$(user_row "$U3" | cut -d'|' -f1)" "1:User Three"

# ---------------------------------------------------------------------------
echo "== p_sys_get_user_info"

users() { run "CALL p_sys_get_user_info($(q "$1"), $(q "$2"), $(q "$3"), $(q "$4"))"; }
all_users() { sql "SELECT COUNT(*) FROM users"; }

users "$ADM" "" "0" "0"
check "admin list: sets of 4 and 6 columns" "$(shape)" "4 6"
admin_first_page() { users "$ADM" "" "0" "0" && row1; }
all_users_page_15() { local n; n=$(all_users) && printf '1|15|%s|%s' $(((n + 14) / 15)) "$n"; }
check_settled "admin list: page 1, size 15, totals of all users" admin_first_page all_users_page_15
admin_whole_list() { users "$ADM" "" "1" "500" && column 2 1; }
all_accounts() { sql "SELECT account FROM users ORDER BY id" | tr '\n' ' ' | sed 's/ $//'; }
check_settled "admin list holds every user in order of creation" admin_whole_list all_accounts
admin_second_page() { users "$ADM" "" "2" "2" && printf '%s:%s' "$(row1)" "$(nrows 2)"; }
all_users_page_2() { local n; n=$(all_users) && printf '2|2|%s|%s:2' $(((n + 1) / 2)) "$n"; }
check_settled "admin list, page 2 of size 2" admin_second_page all_users_page_2

# pageid, pagesize as sent -> pageid, pagesize used
while IFS=';' read -r label page size want_page want_size; do
    users "$ADM" "" "$page" "$size"
    check "paging texts: $label" "$(cell 1 1 1)|$(cell 1 1 2)" "$want_page|$want_size"
done <<EOF
not numbers;abc;x15;1;15
negative;-3;-1;1;15
signs and blanks; +2 ; +4 ;2;4
too large a size;1;100000;1;500
leading zeros;007;0010;7;10
fractions;1.5;2.5;1;15
far too many digits;999999999999999999999999;5;999999999999999999;5
EOF
users "$ADM" "" "999999999999999999999999" "5"
check "a page far past the end has no rows" "$(nrows 2)" "0"

users "$U1" "" "0" "0"
check "user list shows only the user" "$(row1):$(column 2 1)" "1|15|1|1:$U1"
check "user row: account, name, role, depart, status" \
    "$(cell 2 1 1)|$(cell 2 1 2)|$(cell 2 1 3)|$(cell 2 1 4)|$(cell 2 1 5)" "$U1|New Name|user|Ops|100"
check_match "user row: time" "$(cell 2 1 6)" '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}$'
users "$U1" "$U2" "1" "10"
check "user asking for another user gets nothing" "$(shape):$(row1):$(nrows 2)" "4 6:1|10|0|0:0"
users "$U1" "$U1" "1" "10"
check "user asking for itself" "$(row1):$(column 2 1)" "1|10|1|1:$U1"
users "$ADM" "$U2" "1" "10"
check "admin asking for one user" "$(row1):$(column 2 1)" "1|10|1|1:$U2"
users "$ADM" "$NOBODY" "1" "10"
check "admin asking for an unknown user" "$(row1):$(nrows 2)" "1|10|0|0:0"
users "$NOBODY" "" "1" "10"
check "unknown signed-in account sees nothing" "$(shape):$(row1):$(nrows 2)" "4 6:1|10|0|0:0"
users "$U3" "" "1" "10"
check "disabled signed-in account sees nothing" "$(row1):$(nrows 2)" "1|10|0|0:0"

# ---------------------------------------------------------------------------
echo "== p_web_upload and p_web_get_link_file"

YEAR=$(md5 "$(date +%Y)")
# upload SIGNED NAME TITLE TYPE PRODUCT PTYPE VERSION SVNPATH TESTER TEXT
upload() {
    local h
    h=$(md5 "$2")
    run "CALL p_web_upload($(q "$1"), $(q "$2"), $(q "./$VARNELO_STORAGE_DIR/$YEAR/$h"),
        $(q "/9c1f7a3e0b6d4825e7f0c3a9b1d56e42/$YEAR/$h"), $(q "$3"), $(q "$4"), $(q "$5"), $(q "$6"),
        $(q "$7"), $(q "$8"), $(q "$9"), $(q "${10}"))"
}
link_of() { printf '/9c1f7a3e0b6d4825e7f0c3a9b1d56e42/%s/%s' "$YEAR" "$(md5 "$1")"; }
file_row() { sql "SELECT title, \`type\`, product, uploader FROM files WHERE id = $1" | tr '\t' '|'; }

F1="${T}-report.docx"
upload "$U1" "$F1" "First Title" "doc" "${T}prodA" "server" "v1" "svn://a" "tester1" "text one"
check "upload: one set of two columns, code 0" "$(shape):$(code)" "2:0"
ID1=$(cell 1 1 2)
check_match "upload returns the new id" "$ID1" '^[1-9][0-9]*$'
check "upload stored the entry" "$(file_row "$ID1")" "First Title|doc|${T}prodA|$U1"
check "upload stored the path" "$(sql "SELECT path FROM files WHERE id = $ID1")" \
    "./$VARNELO_STORAGE_DIR/$YEAR/$(md5 "$F1")"

upload "$U2" "$F1" "Overwrite" "bin" "" "" "" "" "" ""
check "another user re-uploading the same link is refused" "$(code):$(cell 1 1 2)" "1:0"
check "refused re-upload changed nothing" "$(file_row "$ID1")" "First Title|doc|${T}prodA|$U1"
upload "$U1" "$F1" "Second Title" "" "" "" "v2" "" "" ""
check "owner re-upload updates the same entry" "$(code):$(cell 1 1 2)" "0:$ID1"
check "re-upload: new values set, empty texts keep the old ones" "$(file_row "$ID1")" \
    "Second Title|doc|${T}prodA|$U1"
upload "$ADM" "$F1" "Admin Title" "" "" "" "" "" "" ""
check "admin re-upload updates, the uploader stays" "$(code):$(cell 1 1 2):$(file_row "$ID1")" \
    "0:$ID1:Admin Title|doc|${T}prodA|$U1"
check "one entry per link" "$(sql "SELECT COUNT(*) FROM files WHERE link = $(q "$(link_of "$F1")")")" "1"

upload "$U3" "${T}-disabled.txt" "" "" "" "" "" "" "" ""
check "a disabled user cannot upload" "$(code)" "1"
upload "$NOBODY" "${T}-nobody.txt" "" "" "" "" "" "" "" ""
check "an unknown account cannot upload" "$(code)" "1"
# The longest values the columns hold, in four-byte characters: still one
# search row (the text is the longest field).
long_text=$(printf '😀%.0s' {1..8000})
upload "$U1" "${T}-longest.txt" "$(printf '题%.0s' {1..1024})" "" "" "" "" "" "" "$long_text"
check "an upload at the longest lengths succeeds" "$RC:$(code)" "0:0"
upload "$U1" "${T}-too-long.txt" "" "" "" "" "" "" "" "${long_text}😀"
check "a text longer than 8000 characters fails the call" "$RC" "1"
run "CALL p_web_upload($(q "$U1"), 'x', 'p', '', '', '', '', '', '', '', '', '')"
check "upload with an empty link" "$(code)" "4"
upload "$U1" "${T}-long.txt" "$(printf 'x%.0s' {1..1025})" "" "" "" "" "" "" ""
check "a title longer than its column fails the call" "$RC" "1"
check "the failed upload left no entry" \
    "$(sql "SELECT COUNT(*) FROM files WHERE name = $(q "${T}-long.txt")")" "0"
check "the failed upload left no transaction open" \
    "$(sql "SELECT COUNT(*) FROM information_schema.innodb_trx WHERE trx_mysql_thread_id = CONNECTION_ID()")" "0"
check "the failed upload left no search row" \
    "$(sql "SELECT COUNT(*) FROM files_search s LEFT JOIN files f ON f.id = s.id WHERE f.id IS NULL")" "0"

run "CALL p_web_get_link_file($(q "$(link_of "$F1")"))"
check "link lookup: one set of two columns with id and name" "$(shape):$(row1)" "2:$ID1|$F1"
run "CALL p_web_get_link_file($(q "$(link_of "${T}-missing")"))"
check "link lookup of an unknown link: no row" "$(shape):$(nrows 1)" "2:0"

# ---------------------------------------------------------------------------
echo "== p_web_get_finfo"

run "CALL p_web_get_finfo($(q "$U2"), $(q "$ID1"))"
check "details: sets of 12 and 2 columns" "$(shape)" "12 2"
check "details: name, path, title, type, product, uploader" \
    "$(row1 | cut -d'|' -f1-6)" \
    "$F1|./$VARNELO_STORAGE_DIR/$YEAR/$(md5 "$F1")|Admin Title|doc|${T}prodA|$U1"
check_match "details: mtime" "$(cell 1 1 7)" '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}$'
check "details: ptype, version, svnpath, tester, text" "$(row1 | cut -d'|' -f8-)" \
    "server|v2|svn://a|tester1|text one"
check "details: no other entries of the product yet" "$(nrows 2)" "0"

# 32 more entries of the same product, some without a title.
for i in $(seq 1 32); do
    if ((i % 2)); then title="${T} related $i"; else title=""; fi
    upload "$U2" "${T}-rel-$i.bin" "$title" "bin" "${T}prodA" "" "" "" "" ""
done
LAST_REL=$(cell 1 1 2)
run "CALL p_web_get_finfo($(q "$U1"), $(q "$ID1"))"
check "details: at most 30 associated entries" "$(nrows 2)" "30"
check "details: newest first, file name when there is no title" "$(cell 2 1 1)|$(cell 2 1 2)" \
    "${T}-rel-32.bin|$(link_of "${T}-rel-32.bin")"
check "details: the title when there is one" "$(cell 2 2 1)" "${T} related 31"
check "details: the 30 newest others of the product" "$(column 2 2)" \
    "$(sql "SELECT link FROM files WHERE product = $(q "${T}prodA") AND id <> $ID1
            ORDER BY mtime DESC, id DESC LIMIT 30" | tr '\n' ' ' | sed 's/ $//')"
run "CALL p_web_get_finfo($(q "$U1"), $(q "$LAST_REL"))"
check "details of another entry leave that one out" \
    "$(has "$(column 2 2)" "$(link_of "${T}-rel-32.bin")")" "no"
check "details of another entry: the first one is the next newest" "$(cell 2 1 2)" \
    "$(link_of "${T}-rel-31.bin")"

while IFS=';' read -r label signed id; do
    run "CALL p_web_get_finfo($(q "$signed"), $(q "$id"))"
    check "details: $label gives no row" "$(shape):$(nrows 1):$(nrows 2)" "12 2:0:0"
done <<EOF
unknown id;$U1;999999999999999
id not a number;$U1;1 OR 1=1
empty id;$U1;
unknown signed-in account;$NOBODY;$ID1
disabled signed-in account;$U3;$ID1
EOF
run "CALL p_web_get_finfo($(q "$U1"), $(q "00$ID1"))"
check "details: leading zeros in the id" "$(nrows 1)" "1"

# ---------------------------------------------------------------------------
echo "== p_web_change_file"

# change_file SIGNED ID NAME TITLE TYPE PRODUCT PTYPE VERSION SVNPATH TEXT
change_file() {
    run "CALL p_web_change_file($(q "$1"), $(q "$2"), $(q "$3"), $(q "$4"), $(q "$5"), $(q "$6"),
        $(q "$7"), $(q "$8"), $(q "$9"), $(q "${10}"))"
}
full_row() {
    sql "SELECT name, title, \`type\`, product, ptype, version, svnpath, tester, \`text\`, uploader
         FROM files WHERE id = $1" | tr '\t' '|'
}

upload "$U1" "${T}-edit.txt" "Edit me" "doc" "${T}prodE" "client" "1.0" "svn://e" "tester-e" "body"
IDE=$(cell 1 1 2)
change_file "$U1" "$IDE" "" "${T}renamed title" "" "" "" "2.0" "" ""
check "owner edits: one set of one column, code 0" "$(shape):$(code)" "1:0"
check "edit: given values set, empty texts keep the old ones" "$(full_row "$IDE")" \
    "${T}-edit.txt|${T}renamed title|doc|${T}prodE|client|2.0|svn://e|tester-e|body|$U1"
change_file "$U2" "$IDE" "" "stolen" "" "" "" "" "" ""
check "another user's edit is refused and changes nothing" "$(code):$(full_row "$IDE" | cut -d'|' -f2)" \
    "1:${T}renamed title"
change_file "$ADM" "$IDE" "${T}-new-name.txt" "" "img" "" "" "" "" "${T}adminnote"
check "admin edits" "$(code):$(full_row "$IDE")" \
    "0:${T}-new-name.txt|${T}renamed title|img|${T}prodE|client|2.0|svn://e|tester-e|${T}adminnote|$U1"
check "edit keeps the link" "$(sql "SELECT link FROM files WHERE id = $IDE")" "$(link_of "${T}-edit.txt")"

while IFS=';' read -r label signed id expected; do
    change_file "$signed" "$id" "" "x" "" "" "" "" "" ""
    check "edit: $label" "$(shape):$(code)" "1:$expected"
done <<EOF
unknown id;$ADM;999999999999999;2
id not a number;$ADM;abc;2
unknown signed-in account;$NOBODY;$IDE;1
disabled signed-in account;$U3;$IDE;1
EOF

# ---------------------------------------------------------------------------
echo "== p_web_page"

# search SIGNED QUERY PAGE SIZE
search() { run "CALL p_web_page($(q "$1"), $(q "$2"), $3, $4)"; }
# Totals and the ids of the hits of the last search, e.g. "3:12 11 10".
hits() { printf '%s:%s' "$(cell 1 1 4)" "$(column 2 1)"; }
upload_id() { upload "$@" && cell 1 1 2; }

search "$U1" "${T}renamed" 1 15
check "search: sets of 4 and 9 columns" "$(shape)" "4 9"
check "search finds an edited title (the search text follows edits)" "$(hits)" "1:$IDE"
check "search row: id, name, fname, product, type" "$(cell 2 1 1)|$(cell 2 1 2)|$(cell 2 1 3)|$(cell 2 1 4)|$(cell 2 1 5)" \
    "$IDE|${T}renamed title|${T}-new-name.txt|${T}prodE|img"
check_match "search row: time" "$(cell 2 1 6)" '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}$'
check "search row: uploader, editable, download" "$(cell 2 1 7)|$(cell 2 1 8)|$(cell 2 1 9)" \
    "$U1|1|$(link_of "${T}-edit.txt")"
search "$U1" "${T}adminnote" 1 15
check "search finds a text set by an edit" "$(hits)" "1:$IDE"
search "$U1" "body" 1 15
check "search no longer finds a replaced text" "$(has "$(column 2 1)" "$IDE")" "no"

# One entry per searchable field, each holding the word "<T>f<field>" only in
# that field; svnpath and the uploader are not searched.
declare -A FIELD_ID
for field in name title type product ptype version tester text svnpath; do
    v_name="${T}-field-$field.dat" v_title="" v_type="" v_product="" v_ptype="" v_version=""
    v_svnpath="" v_tester="" v_text=""
    word="${T}F${field}X"
    case $field in
        name) v_name="$word.dat" ;;
        title) v_title="A $word title" ;;
        type) v_type=$word ;;
        product) v_product=$word ;;
        ptype) v_ptype=$word ;;
        version) v_version=$word ;;
        tester) v_tester=$word ;;
        text) v_text="some $word words" ;;
        svnpath) v_svnpath="svn://x/$word" ;;
    esac
    FIELD_ID[$field]=$(upload_id "$U2" "$v_name" "$v_title" "$v_type" "$v_product" "$v_ptype" \
        "$v_version" "$v_svnpath" "$v_tester" "$v_text")
done
for field in name title type product ptype version tester text; do
    search "$U1" "${T}f${field}x" 1 15
    check "search matches a word in $field, ignoring case" "$(hits)" "1:${FIELD_ID[$field]}"
done
search "$U1" "${T}fsvnpathx" 1 15
check "search does not look into svnpath" "$(hits)" "0:"
search "$U1" "$U2" 1 15
check "search does not look at the uploader" "$(hits)" "0:"

# Several words: every word must occur, in any field, in any order.
A=$(upload_id "$U1" "${T}-and-a.txt" "${T}alpha ${T}beta" "" "" "" "" "" "" "")
B=$(upload_id "$U2" "${T}-and-b.txt" "${T}alpha" "" "" "" "" "" "" "${T}gamma 中文测试")
C=$(upload_id "$U1" "${T}-and-c.txt" "${T}beta" "" "" "" "" "" "${T}gamma" "")
while IFS=';' read -r label query expected; do
    search "$U1" "$query" 1 15
    check "search words: $label" "$(hits)" "$expected"
done <<EOF
one word;${T}alpha;2:$B $A
two words, both in the title;${T}alpha ${T}beta;1:$A
two words in different fields;${T}alpha ${T}gamma;1:$B
order does not matter;${T}gamma ${T}beta;1:$C
a missing word hides the entry;${T}alpha ${T}beta ${T}gamma;0:
part of a word;${T}alph;2:$B $A
upper case query;${T^^}ALPHA ${T^^}BETA;1:$A
Chinese text;${T}gamma 中文;1:$B
words across two fields do not join;${T}beta${T}gamma;0:
EOF
search "$U1" "  ${T}alpha"$'\t'"${T}beta"$'\n'  1 15
check "search words: tabs, line feeds and blanks separate words" "$(hits)" "1:$A"
search "$U1" "${T}alpha　${T}beta" 1 15
check "search words: the ideographic space separates words" "$(hits)" "1:$A"

# Letters beyond ASCII fold case too; characters of four bytes are stored
# and found.
U=$(upload_id "$U2" "${T}-unicode.txt" "${T}ÄRGER Straße" "" "" "" "" "" "" "${T}报告😀 done")
while IFS=';' read -r label query expected; do
    search "$U1" "$query" 1 15
    check "search characters: $label" "$(hits)" "$expected"
done <<EOF
upper-case umlaut found in lower case;${T}ärger;1:$U
four-byte character;${T}报告😀;1:$U
four-byte character alone with the token;${T}ärger 😀;1:$U
EOF
run "CALL p_web_get_finfo($(q "$U1"), $(q "$U"))"
check "four-byte characters come back unchanged" "$(cell 1 1 3)|$(cell 1 1 12)" "${T}ÄRGER Straße|${T}报告😀 done"
search "$U1" "w1 ${T}alpha w3" 1 15
check "search words: words of other entries do not widen the match" "$(hits)" "0:"

# More than eight words.
MANY="${T}m1 ${T}m2 ${T}m3 ${T}m4 ${T}m5 ${T}m6 ${T}m7 ${T}m8 ${T}m9 ${T}m10"
M=$(upload_id "$U1" "${T}-many.txt" "many words" "" "" "" "" "" "" "$MANY")
search "$U1" "$MANY" 1 15
check "search with ten words" "$(hits)" "1:$M"
search "$U1" "$MANY ${T}m11" 1 15
check "search with eleven words, the last one missing" "$(hits)" "0:"
search "$U1" "${T}m10 ${T}m9 ${T}m8 ${T}m7 ${T}m6 ${T}m5 ${T}m4 ${T}m3 ${T}m2 ${T}m1 ${T}m10" 1 15
check "search with eleven words, repeated and reversed" "$(hits)" "1:$M"

# %, _ and \ are plain characters.
W1=$(upload_id "$U1" "${T}-w1.txt" "${T}w1 50%off a_b back\\slash" "" "" "" "" "" "" "")
upload "$U1" "${T}-w2.txt" "${T}w2 50xoff axb backslash" "" "" "" "" "" "" ""
while IFS=';' read -r label query expected; do
    search "$U1" "$query" 1 15
    check "search wildcards: $label" "$(hits)" "$expected"
done <<EOF
% matches a literal percent;${T}w1 %;1:$W1
% does not match everything;${T}w2 %;0:
_ does not match everything;${T}w2 _;0:
a_b does not match axb;${T}w2 a_b;0:
a_b matches a_b;${T}w1 a_b;1:$W1
50% does not match 50x;${T}w2 50%;0:
backslash is literal;${T}w1 back\\slash;1:$W1
backslash does not escape;${T}w2 back\\slash;0:
EOF
empty_query_total() { search "$U1" "" 1 15 && cell 1 1 4; }
all_files() { sql "SELECT COUNT(*) FROM files"; }
check_settled "the empty query counts every entry" empty_query_total all_files
empty_query_ids() { search "$U1" "" 1 15 && column 2 1; }
newest_ids() { sql "SELECT id FROM files ORDER BY mtime DESC, id DESC LIMIT 15" | tr '\n' ' ' | sed 's/ $//'; }
check_settled "the empty query lists the newest entries first" empty_query_ids newest_ids
search "$U1" "" 1 15
TOTAL_ALL=$(cell 1 1 4)
search "$U1" "%" 1 15
check "a query of % alone matches fewer than all entries" "$(($(cell 1 1 4) < TOTAL_ALL))" "1"
search "$U1" "_" 1 15
check "a query of _ alone matches fewer than all entries" "$(($(cell 1 1 4) < TOTAL_ALL))" "1"

# Editable: the uploader's own entries and, for administrators, all.
search "$U1" "${T}alpha" 1 15
check "editable for a user: own entries 1, others 0" "$(column 2 8)" "0 1"
search "$U2" "${T}alpha" 1 15
check "editable for the other user" "$(column 2 8)" "1 0"
search "$ADM" "${T}alpha" 1 15
check "editable for an administrator" "$(column 2 8)" "1 1"
check "name is the title, or the file name when there is none" \
    "$(search "$U1" "${T}-rel-2.bin" 1 15; cell 2 1 2)|$(search "$U1" "${T}-rel-3.bin" 1 15; cell 2 1 2)" \
    "${T}-rel-2.bin|${T} related 3"

# Paging, on the 32 related entries (newest first: ids descending).
REL_IDS=$(sql "SELECT id FROM files WHERE name LIKE $(q "${T}-rel-%") ORDER BY mtime DESC, id DESC" |
    tr '\n' ' ' | sed 's/ $//')
# Positions FROM to TO of a list of ids, nothing when TO < FROM.
slice() { (($3 >= $2)) && echo "$1" | tr ' ' '\n' | sed -n "$2,$3p" | tr '\n' ' ' | sed 's/ $//'; }
# page size as sent -> row 1 of set 1, ids from position to position
while IFS=';' read -r label page size p s pages total from to; do
    search "$U1" "${T}-rel-" "$page" "$size"
    check "search paging: $label" "$(row1)" "$p|$s|$pages|$total"
    check "search paging: $label, rows" "$(column 2 1)" "$(slice "$REL_IDS" "$from" "$to")"
done <<EOF
first page of 10;1;10;1;10;4;32;1;10
second page of 10;2;10;2;10;4;32;11;20
last page of 10;4;10;4;10;4;32;31;32
past the end;5;10;5;10;4;32;1;0
size 0 means 15;1;0;1;15;3;32;1;15
negative size means 15;2;-7;2;15;3;32;16;30
page 0 means 1;0;10;1;10;4;32;1;10
negative page means 1;-9;10;1;10;4;32;1;10
size above 500 is 500;1;100000;1;500;1;32;1;32
largest page number;9223372036854775807;10;9223372036854775807;10;4;32;1;0
EOF
search "$U1" "${T}-rel-" "-9223372036854775808" "-9223372036854775808"
check "search paging: smallest numbers" "$(row1)" "1|15|3|32"

# Unknown and disabled accounts find nothing.
search "$NOBODY" "${T}alpha" 3 7
check "search by an unknown account" "$(shape):$(row1):$(nrows 2)" "4 9:3|7|0|0:0"
search "$U3" "" 1 15
check "search by a disabled account" "$(row1):$(nrows 2)" "1|15|0|0:0"

# More hits than the first collection holds (1000): exact totals and pages
# across that boundary. Entries are added directly and indexed in one
# transaction, which is much faster than 1010 uploads.
sql "INSERT INTO files (name, path, link, title, uploader, mtime)
     SELECT CONCAT($(q "${T}-bulk-"), seq), 'p', CONCAT($(q "/${T}/bulk/"), seq),
            CONCAT($(q "${T}BULK item "), seq), $(q "$U2"), '2001-02-03 04:05:06' + INTERVAL seq SECOND
     FROM seq_1_to_1010" >/dev/null
sql "START TRANSACTION;
     $(sql "SELECT CONCAT('CALL p_files_reindex(', id, ');') FROM files WHERE link LIKE $(q "/${T}/bulk/%")")
     COMMIT;" >/dev/null
BULK_IDS=$(sql "SELECT id FROM files WHERE link LIKE $(q "/${T}/bulk/%") ORDER BY mtime DESC, id DESC" |
    tr '\n' ' ' | sed 's/ $//')
while IFS=';' read -r label query page size p s pages total from to; do
    search "$U1" "$query" "$page" "$size"
    check "many hits: $label" "$(row1)" "$p|$s|$pages|$total"
    check "many hits: $label, rows" "$(column 2 1)" "$(slice "$BULK_IDS" "$from" "$to")"
done <<EOF
first page;${T}bulk;1;15;1;15;68;1010;1;15
page inside the first thousand;${T}bulk item;66;15;66;15;68;1010;976;990
page across the thousandth hit;${T}bulk;67;15;67;15;68;1010;991;1005
last page;${T}bulk;68;15;68;15;68;1010;1006;1010
large pages;${T}bulk;3;500;3;500;3;1010;1001;1010
two words, more than a thousand hits;item ${T}bulk;2;500;2;500;3;1010;501;1000
EOF
FEW=$(sql "SELECT id FROM files WHERE title LIKE $(q "${T}BULK item 100%") ORDER BY mtime DESC, id DESC" |
    tr '\n' ' ' | sed 's/ $//')
search "$U1" "${T}bulk item 100" 1 50
check "many entries, few hits" "$(hits)" "$(wc -w <<<"$FEW"):$FEW"

# ---------------------------------------------------------------------------
echo "== p_web_delfile"

delete() { run "CALL p_web_delfile($(q "$1"), $(q "$2"))"; }

upload "$U1" "${T}-del.txt" "${T}deleteme" "" "" "" "" "" "" ""
IDD=$(cell 1 1 2)
while IFS=';' read -r label signed id want_code want_path; do
    delete "$signed" "$id"
    check "delete: $label" "$(shape):$(row1)" "2:$want_code|$want_path"
done <<EOF
by another user;$U2;$IDD;1;
unknown id;$U1;999999999999999;2;
id not a number;$U1;x;2;
unknown signed-in account;$NOBODY;$IDD;1;
disabled signed-in account;$U3;$IDD;1;
EOF
check "refused deletions kept the entry" "$(sql "SELECT COUNT(*) FROM files WHERE id = $IDD")" "1"
delete "$U1" "$IDD"
check "owner deletes: code 0 and the stored path" "$(shape):$(row1)" \
    "2:0|./$VARNELO_STORAGE_DIR/$YEAR/$(md5 "${T}-del.txt")"
check "the entry is gone" "$(sql "SELECT COUNT(*) FROM files WHERE id = $IDD")" "0"
check "its search row is gone" "$(sql "SELECT COUNT(*) FROM files_search WHERE id = $IDD")" "0"
search "$U1" "${T}deleteme" 1 15
check "a deleted entry is not found" "$(hits)" "0:"
run "CALL p_web_get_link_file($(q "$(link_of "${T}-del.txt")"))"
check "a deleted link is not found" "$(nrows 1)" "0"
delete "$U1" "$IDD"
check "deleting again: unknown id" "$(row1)" "2|"
delete "$ADM" "$B"
check "admin deletes another user's entry" "$(cell 1 1 1)" "0"

# An SQL error inside the removal rolls it back: code 5, entry kept.
upload "$U1" "${T}-boom.txt" "${T}boom" "" "" "" "" "" "" ""
IDB=$(cell 1 1 2)
TRIGGER="trg_${T}_boom"
# After the row is gone, so the rollback has something to undo.
client <<SQL
DELIMITER //
CREATE TRIGGER $TRIGGER AFTER DELETE ON files FOR EACH ROW
BEGIN
    IF OLD.id = $IDB THEN
        SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'boom';
    END IF;
END//
DELIMITER ;
SQL
delete "$U1" "$IDB"
check "delete failing inside the transaction: code 5, no path" "$(shape):$(row1)" "2:5|"
check "the failed deletion left no transaction open (and no lock held)" \
    "$(sql "SELECT COUNT(*) FROM information_schema.innodb_trx WHERE trx_mysql_thread_id = CONNECTION_ID()")" "0"
sql "DROP TRIGGER IF EXISTS $TRIGGER" >/dev/null
check "the rolled-back deletion kept the entry and its search row" \
    "$(sql "SELECT COUNT(*) FROM files f JOIN files_search s ON s.id = f.id WHERE f.id = $IDB")" "1"
delete "$U1" "$IDB"
check "deleting works again afterwards" "$(cell 1 1 1)" "0"

# ---------------------------------------------------------------------------
echo "== kept search answers follow every change"

# Each search is made twice, so the second answer is the kept one.
search_twice() { search "$@" >/dev/null && search "$@"; }
KW="${T}keptword"
K1=$(upload_id "$U1" "${T}-kept1.txt" "$KW one" "" "" "" "" "" "" "")
search_twice "$U1" "$KW" 1 15
check "a repeated search answers the same" "$(hits)" "1:$K1"
check "the answer is kept" \
    "$(sql "SELECT COUNT(*) FROM search_cache c JOIN search_gen g ON c.gen = g.gen WHERE c.words_key = UNHEX(SHA2('$KW', 256))")" "1"
K2=$(upload_id "$U1" "${T}-kept2.txt" "$KW two" "" "" "" "" "" "" "")
search_twice "$U1" "$KW" 1 15
check "an upload shows in the next search" "$(hits)" "2:$K2 $K1"
change_file "$U1" "$K1" "${T}-kept1.txt" "renamed away" "" "" "" "" "" "" >/dev/null
search_twice "$U1" "$KW" 1 15
check "an edit shows in the next search" "$(hits)" "1:$K2"
delete "$U1" "$K2" >/dev/null
search_twice "$U1" "$KW" 1 15
check "a removal shows in the next search" "$(hits)" "0:"
search_twice "$U1" "${KW^^}" 1 15
check "words in other case share the answer" "$(hits)" "0:"
# Entries written straight into the tables, the way seeds and imports do.
sql "INSERT INTO files (name, path, link, title, uploader) VALUES
         ('${T}-kept3.txt', './seed/${T}k3', '/seed/${T}k3', '$KW three', '$U1');
     INSERT INTO files_search (mtime, id, hay)
         SELECT mtime, id, CAST(LOWER(CONCAT_WS(' ', name, title)) AS BINARY)
         FROM files WHERE link = '/seed/${T}k3'" >/dev/null
K3=$(sql "SELECT id FROM files WHERE link = '/seed/${T}k3'")
search_twice "$U1" "$KW" 1 15
check "a row inserted without the procedures shows in the next search" "$(hits)" "1:$K3"
search_twice "$U1" "" 1 15
TOTAL_BEFORE=$(cell 1 1 4)
sql "DELETE FROM files WHERE id = $K3" >/dev/null
search "$U1" "" 1 15
check "the listing's kept total follows a removal" "$(cell 1 1 4)" "$((TOTAL_BEFORE - 1))"

# ---------------------------------------------------------------------------
echo "== the search table follows the catalogue"
check "every entry has exactly one search row" \
    "$(sql "SELECT (SELECT COUNT(*) FROM files) - (SELECT COUNT(*) FROM files f JOIN files_search s ON s.id = f.id AND s.mtime = f.mtime)")" "0"

echo
echo "$PASSED passed, $FAILED failed"
((FAILED == 0))
