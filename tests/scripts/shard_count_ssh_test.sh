#!/usr/bin/env bash
# contrib/shard-count across machines, for real: an sshd of its own on
# 127.0.0.1, with a throwaway host key and user key on a high port, and the
# shards sent to it by GNU parallel's --sshlogin.  The merged report must
# be the report of one wordfreq run, and sshd's log must show the logins.
# Exits 77 (skipped) only where sshd or parallel is missing or sshd cannot
# start.
#   usage: shard_count_ssh_test.sh WORDFREQ WORDFREQ_MERGE SHARD_COUNT
set -euo pipefail
# (Absolute names: the shards run in the ssh user's home directory.)
wordfreq=$(realpath "$1")
merge=$(realpath "$2")
shard_count=$(realpath "$3")

skip() {
    echo "skipped: $*"
    exit 77
}
sshd=$(PATH=$PATH:/usr/sbin:/sbin command -v sshd) || skip "sshd is not installed (Debian: openssh-server)"
command -v ssh >/dev/null || skip "ssh is not installed (Debian: openssh-client)"
command -v ssh-keygen >/dev/null || skip "ssh-keygen is not installed (Debian: openssh-client)"
command -v parallel >/dev/null || skip "GNU parallel is not installed (Debian: parallel)"

dir=$(mktemp -d)
sshd_pid=
# sshd started by root wants its privilege-separation directory, which a
# machine that never ran the sshd service may lack: it is made here if
# missing, marked as made by a test, and removed by the last test that
# holds it.  Every sshd that root runs needs it at each connection (one
# that finds it gone refuses the connection, which ssh tells as
# "kex_exchange_identification: Connection reset by peer"), so a test
# holds a shared lock on it while its sshd runs, and only one that gets
# the lock alone removes it; other runs of this test, in other builds on
# the same machine, may be using it.  (The lock is on sshd's program
# file, which no one else locks, so that no lock file is left.)
privsep=/run/sshd
privsep_mark=$privsep/made-by-shard-count-ssh-test
cleanup() {
    [ -z "$sshd_pid" ] || { kill "$sshd_pid" 2>/dev/null && wait "$sshd_pid" 2>/dev/null; } || true
    rm -rf "$dir"
    if [ "$(id -u)" -eq 0 ] && flock -x -n 9 2>/dev/null && [ -e "$privsep_mark" ]; then
        rm -f "$privsep_mark"
        rmdir "$privsep" 2>/dev/null || true
    fi
}
trap cleanup EXIT
if [ "$(id -u)" -eq 0 ]; then
    command -v flock >/dev/null || skip "flock is not installed (Debian: util-linux)"
    exec 9<"$sshd"
    flock -x 9
    if [ ! -d "$privsep" ]; then
        mkdir -m 755 "$privsep"
        : >"$privsep_mark"
    fi
    flock -s 9
fi

ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$dir/user_key"
cp "$dir/user_key.pub" "$dir/authorized_keys"
chmod 600 "$dir/authorized_keys"

# A port from the dynamic range; another one is tried if it is taken.  sshd
# runs in the foreground (-D), as a child of this script, so that it is
# known to be running, or gone, and ended by its id.  Under load it may
# take long to listen: it is waited for as long as it runs, up to a
# minute.  MaxStartups lets many connections wait for their login at once
# (GNU parallel opens one per job slot).
started=
for _ in 1 2 3 4 5; do
    port=$((49152 + (RANDOM * 32768 + RANDOM) % 16000))
    cat >"$dir/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $dir/host_key
PidFile none
MaxStartups 100:30:200
AuthorizedKeysFile $dir/authorized_keys
AuthenticationMethods publickey
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowUsers $(id -un)
StrictModes no
UsePAM no
LogLevel INFO
EOF
    # sshd from OpenSSH 9.8 on holds off a source address that fails or
    # drops its connections, 127.0.0.1 included; older ones know no such
    # option.
    if "$sshd" -t -f "$dir/sshd_config" -o PerSourcePenalties=no 2>/dev/null; then
        echo "PerSourcePenalties no" >>"$dir/sshd_config"
    fi
    "$sshd" -D -f "$dir/sshd_config" -E "$dir/sshd.log" &
    sshd_pid=$!
    cat >"$dir/ssh_config" <<EOF
Host shard-host
    HostName 127.0.0.1
    Port $port
    User $(id -un)
    IdentityFile $dir/user_key
    IdentitiesOnly yes
    UserKnownHostsFile $dir/known_hosts
    StrictHostKeyChecking yes
    BatchMode yes
    LogLevel ERROR
EOF
    echo "[127.0.0.1]:$port $(cat "$dir/host_key.pub")" >"$dir/known_hosts"
    for _ in $(seq 1 600); do
        if ssh -F "$dir/ssh_config" shard-host true 2>/dev/null; then
            started=1
            break 2
        fi
        kill -0 "$sshd_pid" 2>/dev/null || break  # gone: the port was taken
        sleep 0.1
    done
    kill "$sshd_pid" 2>/dev/null || true
    wait "$sshd_pid" 2>/dev/null || true
    sshd_pid=
done
[ -n "$started" ] || skip "sshd could not start: $(tail -n 3 "$dir/sshd.log" 2>/dev/null)"

for i in $(seq 1 3000); do
    printf 'a\0b caf\xc3\xa9 \xff%d x\r\nThe the\tend. \x80\x01 w%d\v\f\n' $((i % 89)) $((i % 997))
done >"$dir/input"
"$wordfreq" <"$dir/input" >"$dir/whole"

# Every shard runs on the ssh host (none on this machine, ':'), four at once.
export WORDFREQ=$wordfreq WORDFREQ_MERGE=$merge
export PARALLEL_SSH="ssh -F $dir/ssh_config"
export PARALLEL="--sshlogin 4/shard-host"
logins_before=$(grep -c 'Accepted publickey' "$dir/sshd.log" || true)
SHARD_SIZE=16k "$shard_count" "$dir/input" >"$dir/parts"
cmp "$dir/whole" "$dir/parts"
SHARD_SIZE=16k "$shard_count" <"$dir/input" >"$dir/sharded"
cmp "$dir/whole" "$dir/sharded"
logins=$(grep -c 'Accepted publickey' "$dir/sshd.log" || true)
if [ $((logins - logins_before)) -lt 2 ]; then
    echo "shard-count: the shards did not go through sshd" >&2
    exit 1
fi

# A shard that fails on the remote host fails the whole count.
if WORDFREQ=/nonexistent/wordfreq "$shard_count" "$dir/input" >"$dir/out" 2>"$dir/err"; then
    echo "shard-count: succeeded with a failing remote shard" >&2
    exit 1
fi
[ ! -s "$dir/out" ] || { echo "shard-count: wrote a report after a remote shard failed" >&2; exit 1; }
echo "shard-count over ssh: $((logins - logins_before)) logins, reports equal one run's"
