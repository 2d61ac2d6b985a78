#!/usr/bin/env bash
# The main command: installs what it needs, builds a release build, makes a
# sandbox with a profile drive C: and a removable drive E:, puts a password
# store on each, starts the vault driver, the core service hosting the local
# key provider and the tray, asks the core for two keys, prints what was
# delivered, takes E: away and brings it back, and stops everything it began.
set -euo pipefail
cd "$(dirname "$0")/.."

default_sandbox="${XDG_DATA_HOME:-$HOME/.local/share}/wq-local-provider/sandbox"
sandbox="${WQ_RUN_SANDBOX:-$default_sandbox}"

usage() {
  cat <<EOF
usage: bash scripts/run.sh [--sandbox DIR] [--help]

Runs the local key provider end to end on this machine, in a sandbox:
  - installs the Debian packages the build needs (apt-get, with sudo when not root)
    and builds the release build (build/release)
  - makes the sandbox $sandbox
    (--sandbox DIR or WQ_RUN_SANDBOX choose another; it is made afresh each run)
    with C: (profile drive) and E: (a removable drive), and a password store
    with one key on each, made with ylks
  - starts yl-vault, yl-core hosting the provider module (detached, in the
    background, as the core service runs), and yl-tray
  - asks yl-core for the two keys: each store's password is asked for once,
    in a window when there is a display (DISPLAY), otherwise on this terminal,
    which the request names to the core (the demo passwords are printed first)
  - prints the delivered keys, then takes E: away and plugs it back in and
    shows the provider's notify following each change
  - turns on the policy that asks for a default local key: the provider's
    enforcer signals the tray, which makes one on C: (C:'s password again)
  - stops every process it started
With no terminal and no display (standard input not a terminal, DISPLAY
unset, as CI runs it) it runs unattended: a scripted user types the demo
passwords, and its transcript shows the prompts. Exit status 0 only when
both keys were delivered with their secrets. The demo passwords come from
WQ_DEMO_PROFILE_PASSWORD (C:) and WQ_DEMO_STICK_PASSWORD (E:) when they are set.
EOF
}

while [ $# -gt 0 ]; do
  case "$1" in
    --help|-h) usage; exit 0 ;;
    --sandbox) [ $# -ge 2 ] || { usage >&2; exit 2; }; sandbox="$2"; shift 2 ;;
    *) usage >&2; exit 2 ;;
  esac
done

say() { printf '\n== %s\n' "$*"; }

# --- what the build needs ----------------------------------------------------
# WQ_RUN_BIN names the bin folder of a build made already (CI's tests run the
# script so): nothing is then installed or built.
if [ -n "${WQ_RUN_BIN:-}" ]; then
  B="$WQ_RUN_BIN"
else
  . scripts/packages.sh
  install_say=say install_missing_packages "${build_packages[@]}"

  preset="${WQ_RUN_PRESET:-release}"   # another preset's build serves as well (debug)
  say "building ($preset)"
  targets=(GvdJpLocalProvider GvdResource GvdResource_0407 oem gvdcc64 yl_drivercom
           yl-core yl-vault yl-tray ylks wq-mksandbox wq-reg wq-recovery-key wq-volume-event)
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)" --target "${targets[@]}"
  B="$(pwd)/build/$preset/bin"
fi

# --- how the user is asked ---------------------------------------------------
# The demo stores' passwords: settings, with these defaults.
demo_profile_password="${WQ_DEMO_PROFILE_PASSWORD:-Profile-demo1}"
demo_stick_password="${WQ_DEMO_STICK_PASSWORD:-Stick-demo2}"
if [ -n "${DISPLAY:-}" ]; then
  mode=x11
elif [ -t 0 ] && [ -t 1 ]; then
  mode=terminal
else
  mode=unattended
fi

# --- the sandbox -------------------------------------------------------------
say "sandbox $sandbox"
case "$sandbox" in /*) ;; *) sandbox="$(pwd)/$sandbox" ;; esac
if [ -e "$sandbox" ] && [ ! -f "$sandbox/.wq-run-sandbox" ]; then
  echo "run.sh: $sandbox exists and is not a sandbox of this script; choose another with --sandbox" >&2
  exit 1
fi
rm -rf "$sandbox"
mkdir -p "$(dirname "$sandbox")"
eval "$("$B/wq-mksandbox" "$sandbox")"
touch "$sandbox/.wq-run-sandbox"
export WQ_PLATFORM_ROOT
logs="$sandbox/logs"
mkdir -p "$logs" "$sandbox/core"

pids=()
cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # The daemons remove their pid files as they end; up to ten seconds for that.
  for daemon in yl-core yl-vault; do
    [ -f "$sandbox/run/$daemon.pid" ] && kill -TERM "$(cat "$sandbox/run/$daemon.pid")" 2>/dev/null || true
  done
  for _ in $(seq 100); do
    [ -f "$sandbox/run/yl-core.pid" ] || [ -f "$sandbox/run/yl-vault.pid" ] || break
    sleep 0.1
  done
  exit $status
}
trap cleanup EXIT

# Waits (up to a minute) until a log holds a line with the text.
wait_for_line() {
  local file="$1" text="$2" count="${3:-1}"
  for _ in $(seq 600); do
    [ -f "$file" ] && [ "$(grep -cF -- "$text" "$file" || true)" -ge "$count" ] && return 0
    sleep 0.1
  done
  echo "run.sh: no \"$text\" in $file" >&2
  tail -20 "$file" >&2 || true
  return 1
}

recovery='{00112233-4455-6677-8899-AABBCCDDEEFF}'
write_policies() {   # written aside and renamed, as the core's watch expects
  cat > "$sandbox/core/policies.new" <<EOF
<policies>
  <allow_local_keys>1</allow_local_keys>
  <local_keys_recovery_key>$recovery</local_keys_recovery_key>
  <automatically_create_local_key>$1</automatically_create_local_key>
</policies>
EOF
  mv "$sandbox/core/policies.new" "$sandbox/core/policies.xml"
}
write_policies 0
cat > "$sandbox/core/keys.xml" <<EOF
<keys><key id="$recovery" algorithm="WQ12" strength="256"><name>Recovery key</name></key></keys>
EOF

for clsid in '{5702FC84-F0A9-4D72-9CD7-21DC66903F04}' '{25D2E62F-AEC2-4468-A213-3DE9A4F8FB80}'; do
  "$B/wq-reg" set "HKLM\\Software\\Classes\\CLSID\\$clsid\\InprocServer32" @ "Z:$(echo "$B/GvdJpLocalProvider.so" | tr / '\\')"
done
"$B/wq-reg" set 'HKLM\SOFTWARE\Harlune\Velloria' InstallDir "Z:$(echo "$B" | tr / '\\')"
"$B/wq-recovery-key" register >/dev/null
"$B/wq-recovery-key" add "$recovery" >/dev/null
"$B/ylks" register >/dev/null

# The prompt: the scripted user for unattended runs; the processes that ask
# for passwords (yl-core, yl-tray) inherit the choice.
if [ "$mode" = unattended ]; then
  script="$sandbox/prompt-script"
  : > "$script"
  for p in "$demo_profile_password" "$demo_stick_password" "$demo_profile_password"; do
    printf 'type %s\nkey enter\n' "$p" >> "$script"
  done
  export WQ_UI_BACKEND=scripted WQ_UI_SCRIPT_FILE="$script" WQ_UI_TRANSCRIPT="$logs/prompt-transcript"
elif [ "$mode" = terminal ]; then
  export WQ_UI_BACKEND=terminal
fi

say "starting yl-vault and yl-core (hosting the provider)"
"$B/yl-vault" --daemon --pid-file "$sandbox/run/yl-vault.pid"
# Detached from this terminal, it prompts on the one "yl-core request" names.
"$B/yl-core" --daemon --pid-file "$sandbox/run/yl-core.pid" --register --host-provider \
  --host-log "$logs/host.log" --policies "$sandbox/core/policies.xml" --keys "$sandbox/core/keys.xml" \
  >"$logs/yl-core.out" 2>&1 || { cat "$logs/yl-core.out" >&2; exit 1; }
wait_for_line "$logs/host.log" "start announced"

say "password stores on C: and E: (ylks)"
printf '%s\n' "$demo_profile_password" | "$B/ylks" --password-fd 0 create C: >/dev/null
printf '%s\n' "$demo_stick_password" | "$B/ylks" --password-fd 0 create E: >/dev/null
key_c=$(printf '%s\n' "$demo_profile_password" | "$B/ylks" --password-fd 0 create-key C: 'Profile documents')
key_e=$(printf '%s\n' "$demo_stick_password" | "$B/ylks" --password-fd 0 create-key E: 'Travel stick')
echo "C: key $key_c, E: key $key_e"

"$B/yl-tray" >"$logs/yl-tray.out" 2>&1 &
pids+=($!)
wait_for_line "$logs/yl-tray.out" ready

say "asking yl-core for both keys"
if [ "$mode" = unattended ]; then
  echo "(unattended: the scripted user types the demo passwords)"
else
  echo "the store passwords: C: $demo_profile_password   E: $demo_stick_password"
fi
delivered=0
"$B/yl-core" request "$key_c" "$key_e" || delivered=$?
if [ -f "$logs/prompt-transcript" ]; then
  say "the prompts the scripted user answered"
  awk '/^show dialog/ && prev !~ /^show/ {print} /^end/ {print} {prev = $0}' "$logs/prompt-transcript"
fi

say "E: taken away, then plugged in again"
notifies=$(grep -c 'host: notify' "$logs/host.log" || true)
"$B/wq-mksandbox" unplug E: >/dev/null
"$B/wq-volume-event" change E:gone
wait_for_line "$logs/host.log" "host: notify" $((notifies + 1))
tail -1 "$logs/host.log"
"$B/wq-mksandbox" plug E: >/dev/null
"$B/wq-volume-event" change E:arrived
wait_for_line "$logs/host.log" "host: notify" $((notifies + 2))
tail -1 "$logs/host.log"

say "policy: create a default local key automatically (the tray makes it; C:'s password once more)"
write_policies 1
wait_for_line "$logs/yl-tray.out" "tray: default local key"
tail -1 "$logs/yl-tray.out"

say "host log"
cat "$logs/host.log"
if [ "$delivered" -ne 0 ]; then
  echo "run.sh: the keys were not delivered" >&2
  exit 1
fi
say "done: both keys delivered; stopping everything"
