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
made_privsep=
cleanup() {
    [ -f "$dir/sshd.pid" ] && kill "$(cat "$dir/sshd.pid")" 2>/dev/null
    rm -rf "$dir"
    [ -z "$made_privsep" ] || rmdir /run/sshd 2>/dev/null || true
}
trap cleanup EXIT

# sshd started by root wants its privilege-separation directory, which a
# machine that never ran the sshd service may lack.
if [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ]; then
    mkdir -m 755 /run/sshd && made_privsep=1
fi

ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$dir/user_key"
cp "$dir/user_key.pub" "$dir/authorized_keys"
chmod 600 "$dir/authorized_keys"

# A port from the dynamic range; another one is tried if it is taken.
started=
for try in 1 2 3 4 5; do
    port=$((49152 + (RANDOM * 32768 + RANDOM) % 16000))
    cat >"$dir/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $dir/host_key
PidFile $dir/sshd.pid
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
    "$sshd" -f "$dir/sshd_config" -E "$dir/sshd.log" || continue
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
    for _ in $(seq 1 50); do
        if ssh -F "$dir/ssh_config" shard-host true 2>/dev/null; then
            started=1
            break 2
        fi
        sleep 0.1
    done
    [ -f "$dir/sshd.pid" ] && kill "$(cat "$dir/sshd.pid")" 2>/dev/null
    rm -f "$dir/sshd.pid"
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
