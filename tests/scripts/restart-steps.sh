#!/usr/bin/env bash
# What a restart of the local run costs besides the build itself: the set-up
# asks dpkg once for all its packages and leaves node_modules alone while it
# is up to date, and a new build folder right after the set-up leaves the
# packages to that same step instead of running npm ci again. dpkg-query and
# npm are stand-ins on PATH that only record their calls.
#   tests/scripts/restart-steps.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "${1:?usage: restart-steps.sh SOURCE_DIR}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
calls=$work/calls
cat > "$work/bin/dpkg-query" <<STUB
#!/usr/bin/env bash
echo "dpkg-query \$*" >> "$calls"
shift 2
for pkg in "\$@"; do echo "\$pkg install ok installed"; done
STUB
cat > "$work/bin/npm" <<STUB
#!/usr/bin/env bash
echo "npm \$*" >> "$calls"
STUB
chmod +x "$work/bin/dpkg-query" "$work/bin/npm"
export PATH=$work/bin:$PATH
failed=0
fail() { echo "restart-steps: $*" >&2; failed=1; }

# The set-up with every package installed and node_modules up to date.
"$source_dir/scripts/setup" >"$work/setup.log" 2>&1 || fail "the set-up failed: $(cat "$work/setup.log")"
asked=$(grep -c '^dpkg-query' "$calls" || true)
[ "$asked" = 1 ] || fail "the set-up asked dpkg $asked times, expected once"
grep -q '^npm ci' "$calls" && fail "the set-up ran npm ci with node_modules up to date"
: > "$calls"

# A new build folder bundles the front end without installing its packages
# again: the commands of the bundle's build graph, read without running them.
cmake -S "$source_dir" -B "$work/build" -G Ninja -DNPM_EXECUTABLE="$work/bin/npm" >"$work/configure.log" 2>&1 \
  || { cat "$work/configure.log" >&2; fail "configuring a new build folder failed"; }
ninja -C "$work/build" -t commands src/config/frontend.stamp >"$work/plan.log" 2>&1 \
  || { cat "$work/plan.log" >&2; fail "ninja has no plan for the front end's bundle"; }
grep -q 'npm run --silent build' "$work/plan.log" || fail "the plan does not bundle the front end"
grep -q 'scripts/npm-packages' "$work/plan.log" || fail "the plan does not check the front end's packages"
if grep -E -q 'npm ci( |$)' "$work/plan.log"; then
  fail "a new build folder runs npm ci right after the set-up: $(grep -E 'npm ci( |$)' "$work/plan.log")"
fi

[ "$failed" = 0 ] && echo "restart-steps: passed"
exit "$failed"
