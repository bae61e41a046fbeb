# Shared by the bench scripts that drive a build's client against the
# stand-in service: `tavrin_bench_build DIR` sets `build` (absolute), `url`
# (the service URL the build was configured with) and `probe` (the probe
# window program of its tests or benchmarks).
tavrin_bench_build() {
  build=$(cd "$1" && pwd)
  url=$(sed -n 's/^TAVRIN_SERVICE_URL:[A-Z]*=//p' "$build/CMakeCache.txt")
  probe=""
  local candidate
  for candidate in "$build/tests/insert/tavrin_insert_probe" "$build/bench/tavrin_insert_probe"; do
    [ -x "$candidate" ] && { probe=$candidate; break; }
  done
  [ -n "$probe" ] || { echo "no tavrin_insert_probe in $build" >&2; exit 1; }
}
