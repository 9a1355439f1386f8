#!/usr/bin/env bash
# Every example program in the public headers compiles and links as it is
# written there:
#
#   check_header_examples.sh SOURCE_DIR WORK_DIR CC CXX LIBSVAPI LIBSVAPIC
#
# An example is the block of a comment that follows a paragraph beginning
# "Example:" and a blank comment line: every line of it is indented four
# spaces beyond the comment's text (blank comment lines may stand between
# them), and it ends at the first line that is not. It is a whole program.
# The examples of SVApi.h are built as C++17 against libSVApi; those of
# SVApiC.h as C11 and as C++17 against libSVApiC, with -Wall -Wextra
# -Wpedantic -Werror. Each header must hold at least the examples its table
# line names. The extraction checks itself first on
# tests/frame/examples/ExamplesFixture.h, whose second example does not
# compile: exactly that one must fail.
set -euo pipefail
source_dir=$1
work=$2
cc=$3
cxx=$4
libsvapi=$5
libsvapic=$6
rm -rf "$work"
mkdir -p "$work"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Writes the examples of HEADER into PREFIX.1, PREFIX.2, ... and prints their
# count.
extract() {
  local header=$1 prefix=$2
  awk -v prefix="$prefix" '
    # The text of a comment line after its marker ("//" or "*" and one
    # space); comment is 0 for a line that is no comment line.
    function split_comment(line) {
      comment = 1
      if (line ~ /^[ \t]*\*\/[ \t]*$/) { comment = 0; return "" }
      if (sub(/^[ \t]*\/\/ ?/, "", line)) return line
      if (sub(/^[ \t]*\/?\* ?/, "", line)) return line
      comment = 0
      return ""
    }
    {
      text = split_comment($0)
      blank = comment && text ~ /^[ \t]*$/
      if (state == "code") {
        if (comment && (blank || text ~ /^    /)) {
          if (blank) { pending++ ; next }
          for (; pending > 0; pending--) print "" > file
          sub(/^    /, "", text)
          print text > file
          next
        }
        close(file)
        state = ""
      }
      if (state == "intro") {
        if (!comment) { state = "" }
        else if (blank) { state = "code"; count++; file = prefix "." count; pending = 0; printf "" > file }
        next
      }
      if (comment && text ~ /^Example: /) state = "intro"
    }
    END { if (state == "code") close(file); print count + 0 }' "$header"
}

# Builds one example: build FILE LANGUAGE OUTPUT LIBRARY...; its messages in
# OUTPUT.log.
build() {
  local file=$1 language=$2 output=$3
  shift 3
  local compiler standard
  case $language in
    c) compiler=$cc standard=-std=c11 ;;
    c++) compiler=$cxx standard=-std=c++17 ;;
  esac
  "$compiler" "$standard" -Wall -Wextra -Wpedantic -Werror -I"$source_dir/include" -x "$language" "$file" \
    -x none -o "$output" "$@" >"$output.log" 2>&1
}

# Builds every example of HEADER in each LANGUAGE; prints "NUMBER LANGUAGE"
# for each one that fails. check HEADER NAME LANGUAGES LIBRARY...
check() {
  local header=$1 name=$2 languages=$3
  shift 3
  local count
  count=$(extract "$header" "$work/$name")
  echo "$count" >"$work/$name.count"
  local i language
  for ((i = 1; i <= count; i++)); do
    for language in $languages; do
      if ! build "$work/$name.$i" "$language" "$work/$name.$i.$language" "$@"; then
        echo "$i $language"
      fi
    done
  done
}

# The extraction itself: the fixture's good example builds, its broken one
# does not, and nothing else is taken for an example.
fixture="$source_dir/tests/frame/examples/ExamplesFixture.h"
failed=$(check "$fixture" fixture "c" "$libsvapic" "$libsvapi")
if [ "$(cat "$work/fixture.count")" != 2 ]; then
  fail "ExamplesFixture.h: $(cat "$work/fixture.count") examples found, not 2"
elif [ "$failed" != "2 c" ]; then
  fail "ExamplesFixture.h: the examples that failed are '${failed//$'\n'/, }', not only the second"
fi
[ "$failures" -eq 0 ] || exit 1

# header                    name    languages  at least  libraries
headers=(
  "include/svapi/SVApi.h    svapi   c++        2         $libsvapi"
  "include/svapi/SVApiC.h   svapic  c,c++      1         $libsvapic $libsvapi"
)
for entry in "${headers[@]}"; do
  read -r header name languages least libraries <<<"$entry"
  # shellcheck disable=SC2086
  failed=$(check "$source_dir/$header" "$name" "${languages//,/ }" $libraries)
  count=$(cat "$work/$name.count")
  if [ "$count" -lt "$least" ]; then
    fail "$header: $count examples found, expected at least $least"
  fi
  while read -r number language; do
    [ -n "$number" ] || continue
    echo "--- $header, example $number as $language:" >&2
    cat -n "$work/$name.$number" >&2
    cat "$work/$name.$number.$language.log" >&2
    fail "$header: example $number does not build as $language"
  done <<<"$failed"
  echo "-- $header: $count examples build as ${languages//,/ and }"
done

[ "$failures" -eq 0 ] || exit 1
echo "header examples: ok"
