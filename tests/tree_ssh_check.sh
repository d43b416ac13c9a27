#!/usr/bin/env bash
# ileaf2pnm-tree over two logins, this machine (:) and an ssh login to an OpenSSH server that
# this test starts on 127.0.0.1, at a free port, with a host key and a client key made for
# this run in a temporary folder, and stops at the end. File names with spaces, quotes, a
# leading - and non-ASCII bytes must come through ssh's quoting; every output must equal a
# direct conversion, and the joblog must show both logins used.
#   tree_ssh_check.sh TREE_SCRIPT ILEAF2PNM MAKE_SAMPLES
set -euo pipefail
tree_script=$(realpath "$1")
export ILEAF2PNM=$(realpath "$2")
make_samples=$3
sshd=/usr/sbin/sshd
[ -x "$sshd" ] || { echo "FAIL no $sshd (tests/install_deps.sh installs openssh-server)"; exit 1; }
work=$(mktemp -d)
chmod 700 "$work"
sshd_pid=""
cleanup() {
  [ -z "$sshd_pid" ] || kill "$sshd_pid" 2> /dev/null || true
  [ -z "$sshd_pid" ] || wait "$sshd_pid" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
passed=0
fail() { echo "FAIL $*"; echo "$passed passed, 1 failed"; exit 1; }
ok() { echo "ok   $*"; passed=$((passed + 1)); }

# Keys of this run only.
ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/client_key"
cp "$work/client_key.pub" "$work/authorized_keys"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/sshd_config" << END
ListenAddress 127.0.0.1
Port $port
HostKey $work/host_key
AuthorizedKeysFile $work/authorized_keys
PidFile $work/sshd.pid
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin prohibit-password
AllowUsers $(id -un)
StrictModes no
UsePAM no
LogLevel ERROR
END
# As root, sshd wants its privilege-separation folder.
[ "$(id -u)" -ne 0 ] || mkdir -p /run/sshd
"$sshd" -D -e -f "$work/sshd_config" 2> "$work/sshd.log" &
sshd_pid=$!
echo "[127.0.0.1]:$port $(cut -d' ' -f1,2 "$work/host_key.pub")" > "$work/known_hosts"
ssh_command="ssh -F /dev/null -p $port -i $work/client_key -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=$work/known_hosts"
for _ in $(seq 100); do
  $ssh_command 127.0.0.1 true 2> /dev/null && break
  sleep 0.1
done
$ssh_command 127.0.0.1 true || fail "no ssh login to 127.0.0.1:$port: $(cat "$work/sshd.log")"
ok "sshd on 127.0.0.1:$port, logged in with this run's key, host key checked"

src=$work/archive dest=$work/converted
"$make_samples" "$src/plain"
mkdir -p "$src/names" "$src/caf"$'\xc3\xa9'" \$HOME"
cd "$src/plain"
cp rgb-be.img "$src/names/with space.img"
cp gray-le-long-tail.img "$src/names/it's \"quoted\".img"
cp mapped-le-4-colors.img "$src/names/-leading dash.img"
cp bitmap-be-short-tail.img "$src/names/"$'\xe5\x9b\xbe\xe5\x83\x8f'" \$(touch pwned) \`x\`;.img"
cp mapped-be-256-colors.img "$src/names/"$'latin1 \xe9t\xe9'".img"
cp rgb-le-with-colormap.img "$src/caf"$'\xc3\xa9'" \$HOME/*?[a].img"
cd "$work"
images=$(find "$src" -type f | wc -l)

status=0
# One job slot on each login, so that both get work.
"$tree_script" archive converted --ssh "$ssh_command" --sshlogin "1/:,1/127.0.0.1" \
  > "$work/stdout" 2> "$work/stderr" || status=$?
[ "$status" -eq 0 ] || fail "status $status: $(cat "$work/stderr")"
ok "status 0 over $images images"

checked=0
while IFS= read -r -d '' image; do
  relative=${image#"$src"/}
  want="$dest/archive/${relative%.img}.pnm"
  [ -f "$want" ] || fail "no output for '$relative'"
  cmp -s <("$ILEAF2PNM" -- "$image") "$want" || fail "'$relative' differs from a direct conversion"
  checked=$((checked + 1))
done < <(find "$src" -type f -print0)
[ "$checked" -eq "$images" ] || fail "$checked of $images checked"
[ ! -e "$src/names/pwned" ] && [ ! -e "$work/pwned" ] && [ ! -e "$HOME/pwned" ] ||
  fail "a file name ran a command"
ok "$checked outputs, names with spaces, quotes, a leading -, \$(...) and non-ASCII bytes, equal direct conversions"

hosts=$(awk -F'\t' 'NR > 1 { print $2 }' "$dest/ileaf2pnm-tree.joblog" | LC_ALL=C sort -u | paste -sd' ')
[ "$hosts" = "127.0.0.1 :" ] || fail "joblog hosts '$hosts': $(cat "$dest/ileaf2pnm-tree.joblog")"
ok "joblog shows both logins: $hosts"
awk -F'\t' 'NR > 1 { print "     job " $1 " on " $2 ": status " $7 }' "$dest/ileaf2pnm-tree.joblog"
sed 's/^/     /' "$work/stderr"
echo "$passed passed, 0 failed"
