#!/usr/bin/env bash
# Usage: early_exit_pipes_test.sh SOURCE_DIR BUILD_DIR TARGET
#
# 1. No script of the project that runs under `set -o pipefail` pipes into a
#    reader that may stop early (grep -q, grep -m, head, sed …q): the writer
#    then dies of SIGPIPE and pipefail makes the whole line false, at random.
# 2. scripts/build-has-target, which the demo asks whether the window is
#    part of the build, says so every time in a row, and says no for a
#    target that is not there.
set -uo pipefail
source_dir=$1 build_dir=$2 target=$3
status=0

while IFS= read -r -d '' script; do
  IFS= read -r first < "$script" || true
  [[ $first =~ ^#!.*(ba)?sh ]] || continue
  grep -q 'pipefail' "$script" || continue
  if offenders=$(grep -nvE '^[[:space:]]*#' "$script" | grep -E '\|[[:space:]]*(grep[[:space:]]+(-[a-zA-Z]*[qm]|--quiet|--max-count)|head([[:space:]]|$)|sed[[:space:]]+-n?[[:space:]]*.?[0-9]+q)'); then
    printf '%s: a pipe into a reader that stops early under pipefail:\n%s\n' "${script#"$source_dir"/}" "$offenders"
    status=1
  fi
done < <(find "$source_dir/scripts" "$source_dir/.ci" "$source_dir/bench" "$source_dir/tests" -type f -print0)

for i in $(seq 20); do
  if ! "$source_dir/scripts/build-has-target" "$build_dir" "$target"; then
    echo "scripts/build-has-target did not find $target in $build_dir (attempt $i of 20)"
    status=1
  fi
done
"$source_dir/scripts/build-has-target" "$build_dir" no-such-target-here
rc=$?
if [ $rc -ne 1 ]; then
  echo "scripts/build-has-target answered $rc for a target that is not there (expected 1)"
  status=1
fi
exit $status
