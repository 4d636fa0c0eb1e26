#!/usr/bin/env bash
# OpenSSH's sshd on a loopback port for the SFTP storage tests: generated host keys (ed25519
# and RSA), a password user and a key user (ed25519, RSA and a passphrase-protected key).
# "start STATE_DIR" prints the export lines the tests read; "stop STATE_DIR" ends the server
# and the sessions it started, removes its data folder and the users it created.
#
# sshd has to switch to the test users, so this needs root; without it no variables are
# printed and the SFTP tests say so.
set -euo pipefail
action=${1:?start or stop}
state=${2:?state directory}
dir="$state/sshd"

# Users of their own per state folder: a second peer on the machine (a test run beside a
# developer's peers) would otherwise reset the first one's password.
tag=$(realpath -m "$state" | sha256sum | cut -c1-8)
pw_user=vm-sftp-pw-$tag
key_user=vm-sftp-key-$tag
# The file-size limit of the server's sessions: an upload beyond it is cut off half-way,
# which is how the tests interrupt an upload. A benchmark that uploads larger files starts
# its own peer with a larger one.
max_file_kib=${VAULTMERE_SFTP_MAX_FILE_KIB:-32768}

# useradd, userdel, chpasswd and usermod give up at once ("cannot lock /etc/passwd") while
# another peer's one holds the user database's lock: they are tried again.
with_user_db() {
  local tries
  for tries in $(seq 50); do
    "$@" && return 0
    sleep 0.2
  done
  echo "sshd peer: $* kept failing" >&2
  return 1
}

stop_sshd() {
  local pid children
  if [ -f "$dir/sshd.pid" ]; then
    pid=$(cat "$dir/sshd.pid")
    if kill -0 "$pid" 2>/dev/null; then
      children=$(ps -o pid= --ppid "$pid" || true)
      kill "$pid" $children 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
    rm -f "$dir/sshd.pid"
  fi
}

# Whether the sshd just started runs (its pid file names a live process) and the port
# answers with this peer's own ed25519 host key, not another server's.
own_sshd_listens() {
  local port=$1 pid ours seen deadline=$((SECONDS + 30))
  ours=$(awk '{print $1, $2}' "$dir/host_ed25519.pub")
  while [ "$SECONDS" -lt "$deadline" ]; do
    if [ -s "$dir/sshd.pid" ]; then
      pid=$(cat "$dir/sshd.pid")
      kill -0 "$pid" 2>/dev/null || return 1
      seen=$(ssh-keyscan -T 5 -t ed25519 -p "$port" 127.0.0.1 2>/dev/null | awk '{print $2, $3}')
      [ "$seen" = "$ours" ] && return 0
      [ -n "$seen" ] && return 1
    elif grep -q "Cannot bind" "$dir/sshd.log" 2>/dev/null; then
      return 1
    fi
    sleep 0.1
  done
  return 1
}

stop() {
  stop_sshd
  if [ -f "$dir/public_dir" ]; then rm -rf "$(cat "$dir/public_dir")"; rm -f "$dir/public_dir"; fi
  # The users this peer created go again (with their home folders); users it found stay.
  if [ -f "$dir/created_users" ]; then
    while read -r user; do
      [ -n "$user" ] && with_user_db del_user "$user" 2>/dev/null || true
    done < "$dir/created_users"
    rm -f "$dir/created_users"
  fi
}

add_user() { id "$1" >/dev/null 2>&1 || useradd --create-home --shell /bin/sh "$1"; }
del_user() { ! id "$1" >/dev/null 2>&1 || userdel --remove "$1"; }

ensure_user() {
  if ! id "$1" >/dev/null 2>&1; then
    with_user_db add_user "$1"
    echo "$1" >> "$dir/created_users"
  fi
}

start() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "sshd peer: needs root to sign in test users; SFTP tests will report the missing variables" >&2
    return 0
  fi
  stop
  mkdir -p "$dir" /run/sshd
  chmod 700 "$dir"
  chmod 755 /run/sshd

  ensure_user "$pw_user"
  ensure_user "$key_user"
  local password
  password=" vm $(od -An -N8 -tx1 /dev/urandom | tr -d ' \n') pass "
  set_password() { printf '%s:%s\n' "$pw_user" "$password" | chpasswd; }
  with_user_db set_password
  # A usable (not locked) account that has no password.
  with_user_db usermod -p '*' "$key_user"

  rm -f "$dir"/host_* "$dir"/user_*
  ssh-keygen -q -t ed25519 -N '' -C vaultmere-host -f "$dir/host_ed25519"
  ssh-keygen -q -t rsa -b 3072 -N '' -C vaultmere-host -f "$dir/host_rsa"
  ssh-keygen -q -t ed25519 -N '' -C vaultmere-user -f "$dir/user_ed25519"
  ssh-keygen -q -t rsa -b 3072 -N '' -C vaultmere-user -f "$dir/user_rsa"
  local passphrase
  passphrase="phrase-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
  ssh-keygen -q -t ed25519 -N "$passphrase" -C vaultmere-user -f "$dir/user_encrypted"
  chmod 600 "$dir"/host_ed25519 "$dir"/host_rsa "$dir"/user_ed25519 "$dir"/user_rsa "$dir"/user_encrypted

  # sshd reads a user's authorised keys as that user, and the users write their objects
  # here: a folder they can reach, unlike the state folder.
  local public data
  public=$(mktemp -d /tmp/vaultmere-sftp-XXXXXX)
  echo "$public" > "$dir/public_dir"
  chmod 755 "$public"
  mkdir -p "$public/authorized" "$public/data"
  cat "$dir"/user_*.pub > "$public/authorized/$key_user"
  chmod 644 "$public/authorized/$key_user"
  data="$public/data"
  chmod 1777 "$data"

  # The free port is only free when picked: another peer's sshd, or a client's local port,
  # may take it before this sshd binds it. sshd forks away before it binds, so a failed bind
  # shows only as a missing pid file, while a connection to the port may well reach the other
  # peer's server. The port counts once our sshd runs and answers with our own host key.
  local port="" attempt
  for attempt in $(seq 10); do
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    cat > "$dir/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $dir/host_ed25519
HostKey $dir/host_rsa
PidFile $dir/sshd.pid
AuthorizedKeysFile $public/authorized/%u
StrictModes no
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication yes
# No SHA-1 signatures: an RSA key signs in only with rsa-sha2-512 or rsa-sha2-256.
PubkeyAcceptedAlgorithms ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256
PermitRootLogin no
AllowUsers $pw_user $key_user
MaxStartups 100
MaxAuthTries 6
LogLevel VERBOSE
Subsystem sftp internal-sftp
EOF
    rm -f "$dir/sshd.pid"
    : > "$dir/sshd.log"
    (ulimit -f "$max_file_kib"; /usr/sbin/sshd -f "$dir/sshd_config" -E "$dir/sshd.log")
    if own_sshd_listens "$port"; then break; fi
    echo "sshd peer: port $port did not become ours, trying another: $(tail -n 2 "$dir/sshd.log" | tr '\n' ' ')" >&2
    stop_sshd
    port=""
  done
  if [ -z "$port" ]; then
    echo "sshd peer: sshd did not start" >&2
    return 1
  fi

  fp() { ssh-keygen -lf "$1" -E sha256 | awk '{print $2}'; }
  q() { printf '%q' "$1"; }
  echo "export SFTP_TEST_HOST=127.0.0.1"
  echo "export SFTP_TEST_PORT=$port"
  echo "export SFTP_TEST_PASSWORD_USER=$pw_user"
  echo "export SFTP_TEST_PASSWORD=$(q "$password")"
  echo "export SFTP_TEST_KEY_USER=$key_user"
  echo "export SFTP_TEST_KEY_ED25519=$dir/user_ed25519"
  echo "export SFTP_TEST_KEY_RSA=$dir/user_rsa"
  echo "export SFTP_TEST_KEY_ENCRYPTED=$dir/user_encrypted"
  echo "export SFTP_TEST_KEY_PASSPHRASE=$(q "$passphrase")"
  echo "export SFTP_TEST_HOST_KEY_ED25519=$(fp "$dir/host_ed25519.pub")"
  echo "export SFTP_TEST_HOST_KEY_RSA=$(fp "$dir/host_rsa.pub")"
  echo "export SFTP_TEST_HOST_KEY_RSA_PUB=$dir/host_rsa.pub"
  echo "export SFTP_TEST_HOST_KEY_ED25519_PUB=$dir/host_ed25519.pub"
  echo "export SFTP_TEST_DATA_DIR=$data"
  echo "export SFTP_TEST_SSHD_LOG=$dir/sshd.log"
  echo "export SFTP_TEST_MAX_FILE_BYTES=$((max_file_kib * 1024))"
}

case "$action" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop STATE_DIR" >&2; exit 2 ;;
esac
