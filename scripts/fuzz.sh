#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ with clang (ASan + UBSan) and runs each for a
# given number of seconds, starting from the seeds in fuzz/seeds and seeds made from the
# development fixtures. Installs clang and the fuzzer runtime when they are missing.
# The test command builds the same harnesses with g++ and replays their seeds (no libFuzzer).
# Reproducers of faults not yet mended wait in fuzz/pending/<harness>/ (never replayed).
# Usage: [FUZZ_PARALLEL=n] scripts/fuzz.sh [seconds per harness, default 60] [harness ...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true

if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update
  $sudo_cmd apt-get install -y clang libclang-rt-14-dev
fi

build=build-fuzz
# asio does not detect clang's standard coroutines with libstdc++ by itself.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
flags+=" -DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1"
# clang 14 cannot emit UBSan's function-type check for split coroutines ("cannot represent
# a difference across sections"); every other UBSan check stays on.
flags+=" -fno-sanitize=function"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DZV_BUILD_TESTS=OFF -DZV_FUZZ=ON >/dev/null

harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  # Every harness of fuzz/ (fuzz/CMakeLists.txt refuses to configure when one is not listed).
  for source in fuzz/fuzz_*.cpp; do
    harnesses+=("$(basename "$source" .cpp)")
  done
fi
cmake --build "$build" -j"${FUZZ_JOBS:-3}" --target "${harnesses[@]}"

# Seeds: the checked-in ones, plus the fixtures' own JSON files and image addresses.
work="$build/corpus"
for harness in "${harnesses[@]}"; do
  mkdir -p "$work/$harness"
  cp -n fuzz/seeds/"$harness"/* "$work/$harness/" 2>/dev/null || true
done
for file in dev-fixtures/*.json dev-fixtures/games/*.json; do
  [ "$(stat -c %s "$file")" -le 65536 ] || continue
  for harness in fuzz_json fuzz_records; do
    [ -d "$work/$harness" ] && cp -n "$file" "$work/$harness/fixture-$(basename "$file")"
  done
done
if [ -d "$work/fuzz_image_address" ]; then
  n=0
  while IFS= read -r image; do
    printf '\001fixture://%s' "${image#dev-fixtures/}" >"$work/fuzz_image_address/fixture-image-$n"
    n=$((n + 1))
  done < <(find dev-fixtures/images -type f | head -n 20)
fi

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# One harness: its log in $build/<harness>.log, its findings in $build/findings/<harness>/.
run_one() {
  local harness=$1
  mkdir -p "$build/findings/$harness"
  echo running >"$build/$harness.status"
  if ! "$build/fuzz/$harness" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=4096 \
      -artifact_prefix="$build/findings/$harness/" -print_final_stats=1 "$work/$harness" 2>"$build/$harness.log"; then
    echo finding >"$build/$harness.status"
    return 1
  fi
  echo clean >"$build/$harness.status"
}
# FUZZ_PARALLEL harnesses run at once (default 1: one after another).
parallel=${FUZZ_PARALLEL:-1}
for harness in "${harnesses[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  echo "== $harness: $seconds s"
  run_one "$harness" &
done
wait
status=0
for harness in "${harnesses[@]}"; do
  if [ "$(cat "$build/$harness.status")" = clean ]; then
    echo "== $harness: no finding"
  else
    echo "== $harness: FINDING: see $build/$harness.log and $build/findings/$harness/"
    status=1
  fi
  grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$build/$harness.log" | sed 's/^/   /' || true
done
exit "$status"
