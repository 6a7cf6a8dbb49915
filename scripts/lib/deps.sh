# Debian 12 packages the build, the tests and the simulation need.
# Sourced by the scripts; installs only what is missing.
NELVO_PACKAGES=(
  cmake ninja-build pkg-config g++ git
  qtbase5-dev qtmultimedia5-dev qtconnectivity5-dev libqt5multimedia5-plugins libqt5bluetooth5
  libopencv-dev
  libtesseract-dev tesseract-ocr tesseract-ocr-osd tesseract-ocr-eng tesseract-ocr-fra tesseract-ocr-deu
  tesseract-ocr-spa tesseract-ocr-ita tesseract-ocr-ara
  libespeak-ng-dev espeak-ng espeak-ng-data flite1-dev libsoxr-dev libmp3lame-dev mpg123
  libbluetooth-dev libi2c-dev libgpiod-dev libtinyxml2-dev libssl-dev libzbar-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  pulseaudio pulseaudio-utils alsa-utils sox xvfb xauth qrencode fdisk python3
)

nelvo_install_deps() {
  local missing=()
  local p
  for p in "${NELVO_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# nelvo_build DIR [cmake options...]
nelvo_build() {
  local dir=$1; shift
  cmake -S "$NELVO_SRC" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
}
