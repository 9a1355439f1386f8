#!/usr/bin/env bash
# The compiler checks the arguments of every log and trace call although their
# formats are scrambled literals:
#
#   check_log_calls.sh SOURCE_DIR WORK_DIR COMPILER...
#
# compiles tests/frame/logformat/LogCallCases.cpp once per case with each
# compiler given (those not installed are skipped). The well-formed case must
# compile without a warning (-Wformat=2 -Werror) and its object must hold none
# of its texts in clear and no reference to the checking declaration; every
# ill-formed case must be refused with a format diagnostic.
set -euo pipefail
source_dir=$1
work=$2
shift 2
fixture="$source_dir/tests/frame/logformat/LogCallCases.cpp"
rm -rf "$work"
mkdir -p "$work"

ill_formed=(TRACE_WRONG_TYPE TRACE_MISSING_ARGUMENT TRACE_TEXT_FOR_NUMBER LOCATED_WRONG_TYPE
  LOCATED_MISSING_ARGUMENT LEVEL3_WRONG_TYPE LEVEL4_WRONG_TYPE LEVEL4_MISSING_ARGUMENT)
# Texts of the well-formed case that must not be in the object in clear.
clear_texts=("trace of %d items" TracedFunctionQx TracedFunctionQy "without arguments Qy"
  LocatedFileQz LocatedFunctionQz "located %d of" "without arguments Qw" "warning %u for"
  "failure %d Qu" "without arguments Qt")

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

compiled=0
for compiler in "$@"; do
  if ! command -v "$compiler" >/dev/null 2>&1; then
    echo "-- $compiler: not installed, skipped"
    continue
  fi
  compiled=$((compiled + 1))
  name=$(basename "$compiler")
  flags=(-std=c++17 -O2 -Wall -Wextra -Wformat=2 -Werror -I"$source_dir/include" -I"$source_dir/src" -c)

  object="$work/$name.well_formed.o"
  if ! "$compiler" "${flags[@]}" -DWELL_FORMED "$fixture" -o "$object" 2>"$work/$name.well_formed.log"; then
    cat "$work/$name.well_formed.log" >&2
    fail "$name: the well-formed log calls do not compile without warnings"
  else
    for text in "${clear_texts[@]}"; do
      if grep -aqF -- "$text" "$object"; then
        fail "$name: '$text' is in the object in clear"
      fi
    done
    if nm -u "$object" | grep -q checkLogArguments; then
      fail "$name: the object calls the checking declaration"
    fi
  fi

  for case_name in "${ill_formed[@]}"; do
    log="$work/$name.$case_name.log"
    if "$compiler" "${flags[@]}" -D"$case_name" "$fixture" -o "$work/$name.$case_name.o" 2>"$log"; then
      fail "$name: $case_name compiled, its arguments were not checked"
    elif ! grep -qE -- "-W(error=)?format(=|\]|-insufficient-args)" "$log"; then
      cat "$log" >&2
      fail "$name: $case_name was refused, but not by a format check"
    fi
  done
  echo "-- $name: the well-formed calls compile clean, ${#ill_formed[@]} ill-formed calls refused"
done

[ "$compiled" -gt 0 ] || fail "none of the compilers is installed: $*"
[ "$failures" -eq 0 ] || exit 1
echo "log calls: ok"
