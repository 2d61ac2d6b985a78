#!/usr/bin/env bash
# Takes the README's two pictures of the password prompt from the real
# dialog code: the prompt program of the tests (the key store's loop around
# YL_credential_dialog) with the X11 backend on an Xvfb server, once on the
# user's desktop (the dialog alone) and once on the private desktop (the
# whole screen). Writes docs/screenshots/credential-dialog.png and
# docs/screenshots/private-desktop.png.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/packages.sh
install_missing_packages "${build_packages[@]}" xvfb xdotool x11-apps x11-xserver-utils netpbm

build=${WQ_BUILD:-build/debug}
[ -d "$build" ] || cmake --preset debug >/dev/null
cmake --build "$build" --target wq_test_prompt >/dev/null
prompt="$build/bin/wq_test_prompt"
out=docs/screenshots
mkdir -p "$out"
work=$(mktemp -d)
trap 'kill "${server:-0}" 2>/dev/null || true; rm -rf "$work"' EXIT

# Xvfb reports the display it took on the descriptor given, once it serves.
mkfifo "$work/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x640x24 3>"$work/display" 2>/dev/null &
server=$!
read -r number <"$work/display"
export DISPLAY=":$number"
export WQ_UI_BACKEND=x11

# The prompt's password, hidden from its command line (each byte xor 0x5A).
hidden=$(printf 'Tr0ub4dor&3' | od -An -tx1 | tr -s ' ' '\n' | grep . |
         while read -r b; do printf '%02x' $((0x$b ^ 0x5A)); done)

shoot() {  # shoot <file> [crop to the dialog]
  xwd -root -silent | xwdtopnm 2>/dev/null >"$work/screen.pnm"
  if [ "${2:-}" = crop ]; then
    eval "$(xdotool getwindowgeometry --shell "$window")"
    pnmcut -left $((X - 12)) -top $((Y - 12)) -width $((WIDTH + 24)) -height $((HEIGHT + 24)) \
      "$work/screen.pnm" >"$work/cut.pnm"
    pnmtopng "$work/cut.pnm" >"$1"
  else
    pnmtopng "$work/screen.pnm" >"$1"
  fi
}

run() {  # run <picture> <crop|full> [prompt options...]
  local picture=$1 how=$2
  shift 2
  "$prompt" --drive E --password-hex "$hidden" "$@" >"$work/report" &
  local pid=$!
  window=$(xdotool search --sync --onlyvisible --name "Key Store Password" | head -1)
  xdotool type --delay 20 'Tr0ub4d'
  shoot "$picture" "$how"
  xdotool key Escape
  wait "$pid" || true
}

# A plain background behind the dialog alone, as a desktop would have.
xsetroot -solid '#3a6ea5' 2>/dev/null || true
run "$out/credential-dialog.png" crop
run "$out/private-desktop.png" full --desktop
echo "wrote $out/credential-dialog.png and $out/private-desktop.png"
