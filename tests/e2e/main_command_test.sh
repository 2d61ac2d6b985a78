#!/usr/bin/env bash
# The README's main command as CI runs it (no terminal, no display): it goes
# unattended, must exit 0, must show both keys as delivered, and must print
# neither a secret nor a password.
set -uo pipefail
bin="$1" sandbox="$2" source_dir="$3"
out=$(env -u DISPLAY WQ_RUN_BIN="$bin" bash "$source_dir/scripts/run.sh" --sandbox "$sandbox" </dev/null 2>&1)
status=$?
printf '%s\n' "$out"
fail() { echo "main command: $*" >&2; exit 1; }
[ "$status" -eq 0 ] || fail "exited $status"
delivered=$(printf '%s\n' "$out" | grep -cE '^\{[0-9A-F-]{36}\} .* delivered$' || true)
[ "$delivered" -eq 2 ] || fail "showed $delivered delivered keys, not 2"
printf '%s\n' "$out" | grep -qi '<secret>[^*<]' && fail "printed a secret"
printf '%s\n' "$out" | grep -qE 'Profile-demo1|Stick-demo2' && fail "printed a password"
exit 0
