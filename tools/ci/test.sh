#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit tests (also under ASan + UBSan),
# the start page in a real browser, and the real client end to end under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
export NO_AT_BRIDGE=1  # no accessibility bus in headless runs

bash tools/ci/install-deps.sh

# Sanitizer build: the unit tests under AddressSanitizer and UndefinedBehaviorSanitizer.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVARA_SANITIZE=ON \
  -DKELVARA_BUILD_BENCH=OFF >/dev/null
ninja -C build-asan
ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
  tools/ci/with-display.sh ctest --test-dir build-asan -L unit --output-on-failure -j"$(nproc)"

# The e2e build: the service origin is the fake service's, whose certificate that build trusts.
cert_dir=$root/build-e2e/cert
bash tools/ci/make-test-cert.sh "$cert_dir"
cmake -S . -B build-e2e -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELVARA_SERVICE_ORIGIN=https://kelvara.test -DKELVARA_TEST_CERTIFICATE="$cert_dir/cert.pem" \
  -DKELVARA_BUILD_BENCH=OFF >/dev/null
ninja -C build-e2e
ctest --test-dir build-e2e -L e2e --output-on-failure

# The release build: unit tests, page tests, benchmarks built.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build
tools/ci/with-display.sh ctest --test-dir build -L 'unit|gtk|page' --output-on-failure -j"$(nproc)"
