# Sourced by the scripts that install what they need: the Debian packages the
# build needs, and one installer of whatever of a list is missing.

# What building the system, its stand-ins and tools takes.
build_packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
                libssl-dev openssl libpugixml-dev
                libx11-dev libxft-dev libfontconfig1-dev libxkbcommon-dev fonts-dejavu-core)

# Installs those of the named packages that are not installed (apt-get, with
# sudo when not root); prints "installing ..." through the command in
# $install_say when it is set.
install_missing_packages() {
  local missing=() p sudo=""
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  [ -n "${install_say:-}" ] && "$install_say" "installing ${missing[*]}"
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
}
