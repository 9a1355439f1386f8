#!/usr/bin/env bash
# The compiler checks the arguments of every log and trace call although their
# formats are scrambled literals:
#
#   check_log_calls.sh SOURCE_DIR WORK_DIR COMPILER...
#
# compiles tests/frame/logformat/LogCallCases.cpp twice with each compiler
# given (those not installed are skipped): its well-formed calls, which must
# compile without a warning (-Wformat=2 -Werror) into an object that holds
# none of their texts in clear and no reference to the checking declaration,
# and its ill-formed calls, all in one build, which must fail with a format
# diagnostic at the line of every one of them. Two compiler runs each keep the
# check short on a loaded machine.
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

# The line of each ill-formed call, found by the name in the comment behind it.
fixture_name=$(basename "$fixture")
declare -A case_lines
for case_name in "${ill_formed[@]}"; do
  line=$(grep -nE -- "// refused: $case_name\$" "$fixture" | cut -d: -f1)
  case $line in
    '' | *[!0-9]*) fail "the fixture has no single line for $case_name" ;;
    *) case_lines[$case_name]=$line ;;
  esac
done
[ "$failures" -eq 0 ] || exit 1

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

  log="$work/$name.ill_formed.log"
  if "$compiler" "${flags[@]}" -DILL_FORMED "$fixture" -o "$work/$name.ill_formed.o" 2>"$log"; then
    fail "$name: the ill-formed calls compiled, their arguments were not checked"
  fi
  for case_name in "${ill_formed[@]}"; do
    line=${case_lines[$case_name]}
    if ! grep -qE -- "$fixture_name:$line:[0-9]+: (error|warning): .*-W(error=)?format(=|\]|-insufficient-args)" "$log"; then
      cat "$log" >&2
      fail "$name: $case_name (line $line) was not refused by a format check"
    fi
  done
  echo "-- $name: the well-formed calls compile clean, ${#ill_formed[@]} ill-formed calls refused"
done

[ "$compiled" -gt 0 ] || fail "none of the compilers is installed: $*"
[ "$failures" -eq 0 ] || exit 1
echo "log calls: ok"
