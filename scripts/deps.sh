# Sourced by the set-up scripts: makes sure the Debian packages named in
# ACQDRV_PACKAGES are installed. As root it installs them with apt-get;
# otherwise it prints the one line to run and stops.
acqdrv_need_packages() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "acqdrv: installing ${missing[*]}" >&2
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq >&2 && apt-get install -y -qq "${missing[@]}" >&2
    else
        echo "acqdrv: missing packages; run: sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
}

# acq's live view builds on cpp-httplib and ships dygraphs inside acq; its
# runs reach an MQTT broker through libmosquitto; its experiment files are
# read with toml++, header-only, which the cross builds take from the host too.
ACQDRV_BUILD_PACKAGES=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev pkg-config python3 binutils
                       libcpp-httplib-dev libjs-dygraphs libmosquitto-dev libtomlplusplus-dev)
# What the tests need beyond the build: ser2net bridges the simulator's pty to
# TCP for the network-port tests; pip, setuptools, wheel and venv install the
# Python package with no index in the packaging test; python3-serial's RFC 2217
# example server behind socat serves one client at a time, and its
# clients and socat talk to the simulator's TCP port; chromium, its driver and
# python3-selenium run the live view's page in a real browser; mosquitto and
# its clients are the broker and the subscribers of the publishing tests;
# openssl makes the TLS tests' own certificates.
ACQDRV_TEST_PACKAGES=(ser2net python3-pip python3-setuptools python3-wheel python3-venv python3-serial socat
                      chromium chromium-driver python3-selenium mosquitto mosquitto-clients openssl)

# The ARM cross builds and their tests under qemu-user (scripts/test-arm.sh).
ACQDRV_ARM_PACKAGES=(g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user)
