#!/usr/bin/env bash
# Builds the two packages and checks what they hold:
#
#   build-pkg/      Linux, with Debian's build flags: the .deb. Its contents
#                   are unpacked into a scratch root and the programs found
#                   there are run and checked for Debian's hardening.
#   build-pkg-debian/  the same package from debian/ by dpkg-buildpackage,
#                   in a copy of the working tree: it must be the same.
#   build-pkg-win32/  32-bit Windows cross build, Release: the .zip. Its
#                   contents are unpacked and quendal-update.exe is run
#                   under 32-bit Wine with a prefix of its own
#                   (build-pkg-win32/wineprefix).
#
# Each package is built a second time from the same commit, in a folder of
# its own (build-pkg-again/, build-pkg-win32-again/) and under umask 077
# where the first is built under 022, and must come out byte for byte the
# same. Then every command of the guide, the manual pages
# and the README runs (tests/docs/, whose own tests run first).
#
# Extra configure arguments for both builds may be given in
# QUENDAL_CMAKE_ARGS.
#
# Prints PASS or FAIL for every check and a summary; the exit status is 0
# only when every check passed.
set -uo pipefail
umask 022
cd "$(dirname "$0")/.."
root="$PWD"

linux_dir="$root/build-pkg"
win_dir="$root/build-pkg-win32"
deb_flags=(-C "$root/packaging/debian-build-flags.cmake")
win_flags=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-i686.cmake")
jobs="$(nproc)"
read -r -a extra_args <<<"${QUENDAL_CMAKE_ARGS:-}"

passed=0
failed=0
failures=()

pass() { passed=$((passed + 1)); echo "PASS  $1"; }
fail() { failed=$((failed + 1)); failures+=("$1"); echo "FAIL  $1"; }
# check NAME COMMAND...: runs the command quietly; passes when it succeeds.
check() {
  local name="$1"
  shift
  if "$@" >/dev/null 2>&1; then pass "$name"; else fail "$name"; fi
}

summary() {
  echo
  echo "---- packages: $passed passed, $failed failed"
  for f in "${failures[@]}"; do echo "     failed: $f"; done
  if [ "$failed" -eq 0 ]; then echo "PASS"; exit 0; fi
  echo "FAIL"
  exit 1
}

# What these checks need besides the build itself; as root, whatever is
# missing is installed with apt-get (scripts/install-deps.sh, which waits
# for another apt or dpkg to finish).
need_packages() {
  bash "$root/scripts/install-deps.sh" "$@"
}

# The one version and its release date, as cmake/version.cmake and the
# top-level project() set them; every package, page and program must show
# these.
version="$(sed -n 's/^project(quendal-update VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)"
release_date="$(sed -n 's/^set(QUENDAL_RELEASE_DATE \([0-9-]*\))$/\1/p' cmake/version.cmake)"
copyright="$(sed -n 's/^Copyright: *//p' debian/copyright)"

# What quendal-update writes when started with no argument: its title and
# the request for the image name, in CP866 with CR LF, and nothing else.
expected="$(mktemp)"
trap 'rm -f "$expected"' EXIT
printf 'Программа обновления ППКОП Quendal 5T16\r\nУкажите имя .dat файла в командной строке \r\n' |
  iconv -f utf-8 -t cp866 >"$expected"

# build_package DIR GENERATOR [CMAKE ARGS...]: configures (the tools, no
# tests; set each time, as the cache would keep an earlier choice), builds
# and runs cpack; the log is DIR/package-build.log.
build_package() {
  local dir="$1" generator="$2"
  shift 2
  local log="$dir/package-build.log"
  mkdir -p "$dir"
  rm -rf "$dir/_CPack_Packages" "$dir"/*.deb "$dir"/*.zip "$dir"/*.sha256
  if ! { cmake -S "$root" -B "$dir" -DQUENDAL_BUILD_TESTS=OFF \
           -DQUENDAL_BUILD_TOOLS=ON -DQUENDAL_SANITIZE=OFF -DQUENDAL_FUZZ=OFF \
           "$@" "${extra_args[@]}" &&
         cmake --build "$dir" -j"$jobs"; } >"$log" 2>&1; then
    tail -n 30 "$log"
    fail "$generator: build ($log)"
    return 1
  fi
  if [ ! -f "$dir/CPackConfig.cmake" ]; then
    fail "$generator: no CPackConfig.cmake: CMakeLists.txt must include cmake/packaging.cmake at its end"
    return 1
  fi
  if ! (cd "$dir" && cpack -G "$generator") >>"$log" 2>&1; then
    tail -n 30 "$log"
    fail "$generator: cpack ($log)"
    return 1
  fi
  pass "$generator: package built"
}

# reproduced NAME PACKAGE GENERATOR [CMAKE ARGS...]: the package built once
# more, from the same sources in a folder of its own and under umask 077
# (the first is built under 022), is the same file.
reproduced() {
  local name="$1" package="$2" generator="$3"
  shift 3
  local again status=0
  again="$(dirname "$package")-again"
  umask 077
  build_package "$again" "$generator" "$@" || status=1
  umask 022
  [ "$status" -eq 0 ] || return
  local other="$again/$(basename "$package")"
  if cmp -s "$package" "$other"; then
    pass "$name: built again in another folder under umask 077, byte for byte the same"
  else
    fail "$name: built again, it differs ($other)"
    cmp "$package" "$other" || true
  fi
}

# The one file matching a pattern, or nothing.
only_file() {
  local files=()
  mapfile -t files < <(compgen -G "$1")
  [ ${#files[@]} -eq 1 ] && echo "${files[0]}"
}

# check_no_argument_run NAME OUTPUT STATUS: the bytes and the exit status
# of a run without argument.
check_no_argument_run() {
  local name="$1" out="$2" status="$3"
  if [ "$status" -eq 1 ]; then pass "$name: exit status 1"; else fail "$name: exit status $status, not 1"; fi
  if cmp -s "$expected" "$out"; then
    pass "$name: title and image-name request, CP866 with CR LF"
  else
    fail "$name: output differs from the expected bytes ($out)"
    cmp "$expected" "$out" || true
  fi
}

# ---------------------------------------------------------------- Linux
linux_half() {
  echo "== Debian package (build-pkg/)"
  need_packages dpkg-dev debhelper libc-bin man-db lintian devscripts locales || { fail "deb: tools to check it"; return; }
  build_package "$linux_dir" DEB "${deb_flags[@]}" || return

  local deb
  deb="$(only_file "$linux_dir/quendal-update_*_amd64.deb")"
  if [ -z "$deb" ]; then fail "deb: exactly one quendal-update_*_amd64.deb"; return; fi
  pass "deb: $(basename "$deb")"

  check "deb: package name quendal-update" test "$(dpkg-deb -f "$deb" Package)" = quendal-update
  check "deb: version $version-1" test "$(dpkg-deb -f "$deb" Version)" = "$version-1"
  check "deb: section utils" test "$(dpkg-deb -f "$deb" Section)" = utils
  check "deb: maintainer field" test -n "$(dpkg-deb -f "$deb" Maintainer)"
  check "deb: depends on the C library" grep -qE '(^|, )libc6( |,|$)' <<<"$(dpkg-deb -f "$deb" Depends)"

  # Debian's own checker: no error, no warning. The tags that stay are
  # overridden in the package, each with its reason in cmake/packaging.cmake.
  local lint="$linux_dir/lintian.out"
  if lintian --fail-on error,warning "$deb" >"$lint" 2>&1 && ! grep -qE '^[EW]: ' "$lint"; then
    pass "deb: lintian: no error, no warning"
  else
    fail "deb: lintian ($lint)"
    grep -E '^[EW]: ' "$lint"
  fi

  local listing page
  listing="$(dpkg-deb -c "$deb" | awk '{print $NF}')"
  for f in ./usr/bin/quendal-update ./usr/bin/quendal-panel-sim ./usr/bin/quendal-image \
           ./usr/share/doc/quendal-update/guide-ru.md.gz ./usr/share/doc/quendal-update/copyright \
           ./usr/share/doc/quendal-update/changelog.Debian.gz; do
    check "deb: holds ${f#.}" grep -qxF "$f" <<<"$listing"
  done
  local pages=(man1/quendal-update man1/quendal-panel-sim man1/quendal-image ru/man1/quendal-update)
  for page in "${pages[@]}"; do
    check "deb: holds the compressed manual page $page.1.gz" grep -qxF "./usr/share/man/$page.1.gz" <<<"$listing"
  done
  if grep -qE '^\./usr/share/man/.*\.[0-9]$' <<<"$listing"; then
    fail "deb: an uncompressed manual page"
  else
    pass "deb: no uncompressed manual page"
  fi
  # Debian's policy: a document of more than 4 kB is compressed.
  check "deb: the guide only compressed" test "$(grep -c '/guide-ru' <<<"$listing")" -eq 1

  local scratch="$linux_dir/unpacked"
  rm -rf "$scratch"
  if ! dpkg -x "$deb" "$scratch"; then fail "deb: dpkg -x"; return; fi
  local th file
  for page in "${pages[@]}"; do
    file="$scratch/usr/share/man/$page.1.gz"
    check "deb: $page.1.gz parses (whatis line)" lexgrog "$file"
    th="$(zcat "$file" | grep -m1 '^\.TH ')"
    check "deb: $page.1.gz: .TH with the date $release_date and the version $version" \
      grep -qF "\"$release_date\" \"quendal\\-update $version\"" <<<"$th"
  done
  readable_pages "$scratch"
  check "deb: changelog.Debian.gz starts with quendal-update ($version-1)" \
    grep -q "^quendal-update ($version-1) " <(zcat "$scratch/usr/share/doc/quendal-update/changelog.Debian.gz")

  # The image tool's text is shown as the updater's: CR LF line ends.
  for page in quendal-panel-sim quendal-image; do
    check "deb: $page --version shows $version" test "$("$scratch/usr/bin/$page" --version | tr -d '\r')" = "$page $version"
  done
  hardened "$scratch/usr/bin"
  check "deb: every file dated with the release date $release_date" \
    test -z "$(dpkg-deb --fsys-tarfile "$deb" | TZ=UTC tar -t -v --full-time | grep -v " $release_date 00:00:00 ")"

  local out="$linux_dir/no-argument.out" status=0
  # The codeset named, as the bytes compared are CP866's.
  LC_ALL=ru_RU.CP866 "$scratch/usr/bin/quendal-update" </dev/null >"$out" 2>"$linux_dir/no-argument.err" || status=$?
  check_no_argument_run "deb: quendal-update" "$out" "$status"

  rehearse "$scratch/usr/bin"
  reproduced "deb" "$deb" DEB "${deb_flags[@]}"
  debian_source_package "$deb"
  doc_commands "linux: every command of the guide and the manual pages" guide_and_manuals --deb "$deb"
}

# readable_pages ROOT: man shows every page without a warning wherever it
# runs; the Russian texts of the updater's pages are there in a UTF-8
# locale, and spelled in Latin letters where the terminal has none (LANG=C,
# no locale at all). Each page is plain ASCII, the letters as groff escapes,
# but its NAME section, which lexgrog reads as written.
readable_pages() {
  local page file out err text
  local -A shown=(
    [C]="Oshibka: COMn zaniat, neispraven ili otsutstvuet."
    [none]="Oshibka: COMn zaniat, neispraven ili otsutstvuet."
    [C.UTF-8]="Ошибка: COMn занят, неисправен или отсутствует."
  )
  for file in "$1"/usr/share/man/man1/*.1.gz "$1"/usr/share/man/ru/man1/*.1.gz; do
    page="${file#"$1"/usr/share/man/}"
    check "deb: $page is plain ASCII but its NAME section" \
      test "$(zcat "$file" | awk '/^\.SH /{n++} n != 1' | LC_ALL=C grep -c '[^ -~]')" = 0
    for locale in C none C.UTF-8; do
      out="$linux_dir/man.out" err="$linux_dir/man.err"
      if [ "$locale" = none ]; then
        env -i PATH=/usr/bin:/bin MANWIDTH=1000 man -l "$file" >"$out" 2>"$err"
      else
        env -i PATH=/usr/bin:/bin MANWIDTH=1000 LANG="$locale" man -l "$file" >"$out" 2>"$err"
      fi
      if [ -s "$err" ] || [ ! -s "$out" ]; then
        fail "deb: man -l $page, locale $locale: warnings or nothing shown"
        head -n 5 "$err"
        continue
      fi
      if [ "${page##*/}" != quendal-update.1.gz ]; then
        pass "deb: man -l $page, locale $locale: no warning"
      elif tr -s ' ' <"$out" | grep -qF "${shown[$locale]}"; then
        pass "deb: man -l $page, locale $locale: no warning, the Russian texts shown"
      else
        fail "deb: man -l $page, locale $locale: no \"${shown[$locale]}\""
      fi
    done
  done
}

# debian_source_package DEB: the package built from debian/ by
# dpkg-buildpackage, in a copy of the working tree (the files git knows or
# would know) in build-pkg-debian/, is the same package as cpack's DEB: the
# same files with the same modes and bytes, the same control fields (but
# Installed-Size, which each counts its own way); lintian finds no error
# and no warning in it nor in its .changes.
debian_source_package() {
  local cpack_deb="$1" dir="$root/build-pkg-debian"
  local tree="$dir/quendal-update-$version" log="$dir/dpkg-buildpackage.log"
  rm -rf "$dir"
  mkdir -p "$tree"
  (cd "$root" && git ls-files -z -co --exclude-standard | tar --null -T - -cf -) | tar -x -C "$tree"
  if ! (
    cd "$tree" || exit 1
    dpkg-buildpackage -us -uc -b
  ) >"$log" 2>&1; then
    tail -n 30 "$log"
    fail "debian/: dpkg-buildpackage -us -uc -b ($log)"
    return
  fi
  pass "debian/: dpkg-buildpackage -us -uc -b builds the package"
  local deb changes
  deb="$(only_file "$dir/quendal-update_${version}-1_amd64.deb")"
  changes="$(only_file "$dir/quendal-update_${version}-1_amd64.changes")"
  if [ -z "$deb" ] || [ -z "$changes" ] || [ -n "$(compgen -G "$dir/*.ddeb")" ]; then
    fail "debian/: one .deb and its .changes, nothing else"
    ls "$dir"
    return
  fi

  local lint="$dir/lintian.out"
  if lintian --fail-on error,warning "$deb" "$changes" >"$lint" 2>&1 && ! grep -qE '^[EW]: ' "$lint"; then
    pass "debian/: lintian on the .deb and the .changes: no error, no warning"
  else
    fail "debian/: lintian ($lint)"
    grep -E '^[EW]: ' "$lint"
  fi

  # What each package holds, but the archive's own "./".
  listing() { dpkg-deb -c "$1" | awk '$NF != "./" {print $1, $2, $NF}'; }
  if diff <(listing "$cpack_deb") <(listing "$deb") >"$dir/listing.diff"; then
    pass "debian/: the same files, modes and owners as cpack's .deb"
  else
    fail "debian/: the files differ from cpack's .deb ($dir/listing.diff)"
  fi
  fields() { dpkg-deb -f "$1" | grep -v -e '^Installed-Size:' -e '^$' | sort; }
  if diff <(fields "$cpack_deb") <(fields "$deb") >"$dir/fields.diff"; then
    pass "debian/: the same control fields as cpack's .deb"
  else
    fail "debian/: the control fields differ from cpack's .deb ($dir/fields.diff)"
  fi
  rm -rf "$dir/unpacked" "$dir/cpack-unpacked"
  if dpkg -x "$deb" "$dir/unpacked" && dpkg -x "$cpack_deb" "$dir/cpack-unpacked" &&
     diff -r "$dir/cpack-unpacked" "$dir/unpacked" >"$dir/contents.diff"; then
    pass "debian/: every file byte for byte as in cpack's .deb"
  else
    fail "debian/: files differ from cpack's .deb ($dir/contents.diff)"
  fi
}

# Debian's hardening, as hardening-check (devscripts) sees it in each
# program: PIE, stack protector, fortified functions, RELRO, BIND_NOW, and
# no stack-clash protection found wanting. Control-flow protection is not
# asked for: the C library's start files on Debian 12 carry no CET marking,
# so that no program linked there has it (nor do the system's own). And
# stripped as dh_strip strips: no .comment section.
hardened() {
  local program report
  for program in "$1"/*; do
    report="$(hardening-check --nocfprotection "$program" 2>&1)"
    if [ $? -eq 0 ] && [ "$(grep -c ': yes' <<<"$report")" -eq 5 ] && ! grep -q 'Stack clash protection: no' <<<"$report"; then
      pass "deb: $(basename "$program"): hardening-check passes"
    else
      fail "deb: $(basename "$program"): hardening-check"
      echo "$report"
    fi
    if readelf -S -W "$program" | grep -qE ' \.comment | \.note '; then
      fail "deb: $(basename "$program") keeps a .comment or .note section"
    else
      pass "deb: $(basename "$program") stripped as dh_strip strips (no .comment)"
    fi
  done
}

# doc_commands WHAT CHECK ARGS...: tests/docs/CHECK.py with the programs
# from the package, in build-pkg/doc-commands-CHECK (its log beside it).
doc_commands() {
  local what="$1" work="$linux_dir/doc-commands-$2"
  local script="$root/tests/docs/$2.py"
  shift 2
  if python3 "$script" --root "$linux_dir/unpacked" --work "$work" "$@" >"$work.log" 2>&1; then
    pass "$what ($(grep -c '^PASS' "$work.log") run)"
  else
    grep -E '^(FAIL|      )' "$work.log" | head -n 60
    fail "$what ($work.log)"
  fi
}

# A whole update of a two-page microcode image, both programs from the
# package: the simulated panel on a pseudo-terminal reached as COM1, the
# updater without a controlling terminal (so that its final "press a key"
# ends at once). The transcript is compared byte for byte.
rehearse() {
  local bin="$1" dir="$linux_dir/rehearsal"
  if [ ! -x "$bin/quendal-panel-sim" ]; then
    fail "deb: rehearsal: no quendal-panel-sim in the package"
    return
  fi
  rm -rf "$dir"
  mkdir -p "$dir"
  { printf '\x03\x05'; head -c 14 /dev/zero; head -c 512 /dev/zero | tr '\0' '\125'; } >"$dir/image.dat"
  printf '%s' \
    $'Программа обновления ППКОП Quendal 5T16\r\n' \
    $'\r\nВыберите COM  порт(1-COM1,2-COM2,3-COM3...,9-COM9) ?' \
    $'\r\nCOM1 открыт. Включите питание прибора или нажмите любую клавишу для выхода.\r\n' \
    $'\r\n--------------------------------------\r\n' \
    $'Серийный номер прибора .... 4321\r\n' \
    $'Дата выпуска............... 1-2-23\r\n' \
    $'Версия ПО ................. 1.04\r\n' \
    $'\r\nВыполняется обновление до версии 3.05\r\n' \
    '..' \
    $'\r\nОбновление микрокода завершенно.\r\nДля завершения программы нажмите любую клавишу.' |
    iconv -f utf-8 -t cp866 >"$dir/expected.out"

  timeout 120 "$bin/quendal-panel-sim" --link "$dir/com1" --serial 4321 --date 1-2-23 --software-version 1.04 \
    >"$dir/panel.out" 2>&1 &
  local panel=$! tries=0
  while [ ! -L "$dir/com1" ] && [ $tries -lt 100 ] && kill -0 "$panel" 2>/dev/null; do
    sleep 0.1
    tries=$((tries + 1))
  done
  local status=0 panel_status=0
  echo 1 | LC_ALL=ru_RU.CP866 QUENDAL_COM1="$dir/com1" timeout 120 setsid -w "$bin/quendal-update" "$dir/image.dat" \
    >"$dir/update.out" 2>"$dir/update.err" || status=$?
  # An updater that never reached the line leaves the panel waiting.
  [ "$status" -eq 1 ] || kill "$panel" 2>/dev/null
  wait "$panel" || panel_status=$?

  if [ "$status" -eq 1 ] && cmp -s "$dir/expected.out" "$dir/update.out"; then
    pass "deb: rehearsal: the updater's transcript of a completed update"
  else
    fail "deb: rehearsal: updater exit $status, transcript in $dir/update.out"
  fi
  if [ "$panel_status" -eq 0 ] && grep -q '^Pages written: 2 (pages 0-1)' "$dir/panel.out"; then
    pass "deb: rehearsal: the simulated panel took both pages and the closing frame"
  else
    fail "deb: rehearsal: simulated panel exit $panel_status, report in $dir/panel.out"
  fi
}

# -------------------------------------------------------------- Windows
wine_loader() {
  local w
  for w in /usr/lib/wine/wine "$(command -v wine)"; do
    [ -n "$w" ] && [ -x "$w" ] && { echo "$w"; return; }
  done
}
wine_server() {
  local w
  for w in /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver "$(command -v wineserver)"; do
    [ -n "$w" ] && [ -x "$w" ] && { echo "$w"; return; }
  done
}

windows_half() {
  echo "== Windows zip (build-pkg-win32/)"
  need_packages g++-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine32:i386 unzip ||
    { fail "zip: tools to build and check it"; return; }
  build_package "$win_dir" ZIP "${win_flags[@]}" || return

  local zip
  zip="$(only_file "$win_dir/quendal-update-*-win32.zip")"
  if [ -z "$zip" ]; then fail "zip: exactly one quendal-update-*-win32.zip"; return; fi
  pass "zip: $(basename "$zip")"

  local top listing
  top="$(basename "$zip" .zip)"
  listing="$(unzip -Z1 "$zip")"
  check "zip: named for version $version" test "$top" = "quendal-update-$version-win32"
  for f in quendal-update.exe quendal-image.exe guide-ru.txt README.txt; do
    check "zip: holds $top/$f" grep -qxF "$top/$f" <<<"$listing"
  done
  if grep -qi panel-sim <<<"$listing"; then fail "zip: holds the simulated panel"; else pass "zip: no simulated panel"; fi

  local scratch="$win_dir/unpacked"
  rm -rf "$scratch"
  if ! unzip -q "$zip" -d "$scratch"; then fail "zip: unzip"; return; fi

  # Each program is one .exe: no runtime DLL of the compiler may be needed.
  local exe
  for exe in "$scratch/$top"/*.exe; do
    [ -f "$exe" ] || continue
    if i686-w64-mingw32-objdump -p "$exe" | grep -qiE 'DLL Name: *(libstdc\+\+|libgcc|libwinpthread)'; then
      fail "zip: $(basename "$exe") needs a compiler runtime DLL"
    else
      pass "zip: $(basename "$exe") needs no compiler runtime DLL"
    fi
    # The one program for every laptop: 32-bit code.
    if i686-w64-mingw32-objdump -f "$exe" | grep -q 'file format pei-i386'; then
      pass "zip: $(basename "$exe") is 32-bit"
    else
      fail "zip: $(basename "$exe") is not a 32-bit program"
    fi
  done

  # The file's properties on Windows: a version resource naming the
  # product, the version and what the program is.
  local rc
  for exe in "$scratch/$top"/*.exe; do
    [ -f "$exe" ] || continue
    rc="$(i686-w64-mingw32-windres -i "$exe" -J coff -O rc 2>/dev/null)"
    if grep -qF "VALUE \"ProductVersion\", \"$version\"" <<<"$rc" &&
       grep -qF "VALUE \"FileVersion\", \"$version\"" <<<"$rc" &&
       grep -qF "FILEVERSION ${version//./, }, 0" <<<"$rc" &&
       grep -qF 'VALUE "ProductName", "quendal-update"' <<<"$rc" &&
       grep -qE 'VALUE "FileDescription", "Quendal 5T16 [a-z ]+"' <<<"$rc" &&
       grep -qF "VALUE \"OriginalFilename\", \"$(basename "$exe")\"" <<<"$rc" &&
       grep -qF "VALUE \"LegalCopyright\", \"Copyright (C) $copyright\"" <<<"$rc"; then
      pass "zip: $(basename "$exe") carries the version resource of $version"
    else
      fail "zip: $(basename "$exe"): version resource"
      echo "$rc"
    fi
  done

  # The application manifest: resource 1 of type 24, run as the invoker,
  # written for Windows 7, 8, 8.1 and 10/11.
  local manifest
  for exe in "$scratch/$top"/*.exe; do
    [ -f "$exe" ] || continue
    manifest="$(i686-w64-mingw32-windres -i "$exe" -J coff -O rc 2>/dev/null | python3 -c "$manifest_reader")"
    if [ "$manifest" = "asInvoker $windows_7_to_11" ]; then
      pass "zip: $(basename "$exe") carries its manifest: asInvoker, Windows 7 to 11"
    else
      fail "zip: $(basename "$exe"): manifest (resource type 24) reads \"$manifest\""
    fi
  done

  # README.txt and the guide as Notepad opens them on any Windows: UTF-8
  # with a byte-order mark, every line ended by CR LF.
  local readme="$scratch/$top/README.txt" text
  for text in README.txt guide-ru.txt; do
    notepad_text "$scratch/$top/$text"
  done
  # The guide for Notepad: the .deb's guide made plain, its Linux parts and
  # Markdown's marks left out.
  zcat "$linux_dir/unpacked/usr/share/doc/quendal-update/guide-ru.md.gz" >"$scratch/guide-ru.md"
  cmake -DIN="$scratch/guide-ru.md" -DOUT="$scratch/guide-plain.txt" -P "$root/cmake/plain-guide.cmake"
  check "zip: guide-ru.txt is the .deb's guide as plain text for Windows" \
    cmp <(tail -c +4 "$scratch/$top/guide-ru.txt" | tr -d '\r') "$scratch/guide-plain.txt"
  # Nothing of Linux: its paths (/dev/, /tmp, /usr/), root and sudo, zless
  # and man, the simulated panel, and the log's record of a signal.
  local linux_words
  linux_words="$(LC_ALL=C.UTF-8 grep -nE '^#|[*][*]|[`]|<!--|Linux|/dev/|/tmp|/usr/|quendal-panel-sim|(^|[^[:alnum:]])(root|sudo|zless|man)([^[:alnum:]]|$)|конец по сигналу' "$scratch/guide-plain.txt")"
  if [ -z "$linux_words" ]; then
    pass "zip: guide-ru.txt has no Markdown marks and nothing of Linux"
  else
    fail "zip: guide-ru.txt holds Markdown marks or Linux words"
    echo "$linux_words"
  fi
  check "zip: README.txt names the version $version" grep -qF "quendal-update $version " "$readme"
  check "zip: README.txt changes into the folder the zip unpacks into, C:\\$top" grep -qF "cd C:\\$top"$'\r' "$readme"
  check "zip: README.txt opens Device Manager by devmgmt.msc" grep -qF "devmgmt.msc" "$readme"

  local wine server
  wine="$(wine_loader)"
  server="$(wine_server)"
  if [ -z "$wine" ]; then fail "zip: 32-bit wine not found"; return; fi
  export WINEPREFIX="$win_dir/wineprefix" WINEDEBUG=-all WINEARCH=win32
  local out="$win_dir/no-argument.out" status=0
  (cd "$scratch/$top" && "$wine" quendal-update.exe </dev/null >"$out" 2>"$win_dir/no-argument.err") || status=$?
  check_no_argument_run "zip: quendal-update.exe under Wine" "$out" "$status"
  check "zip: quendal-image.exe --version shows $version" \
    grep -qx "quendal-image $version"$'\r\\?' <(cd "$scratch/$top" && "$wine" quendal-image.exe --version 2>/dev/null)
  [ -n "$server" ] && "$server" -k 2>/dev/null
  wait_for_wine_server "$server"

  reproduced "zip" "$zip" ZIP "${win_flags[@]}"
  if [ -x "$linux_dir/unpacked/usr/bin/quendal-panel-sim" ]; then
    doc_commands "windows: every command of the zip's guide" windows --wine "$wine" --zip "$zip" --wine-prefix "$WINEPREFIX"
  else
    fail "windows: commands of the guide: no simulated panel from the .deb to run them against"
  fi
}

# The supportedOS entries of Windows 7, 8, 8.1 and 10/11, sorted.
windows_7_to_11="{1f676c76-80e1-4239-95bb-83d0f6d0da78} {35138b9a-5d96-4fbd-8e2d-a2440225f93a} {4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38} {8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
# Reads windres's text of an .exe's resources on its input and prints, from
# the manifest (resource 1 of type 24), the requested execution level and
# the supportedOS entries, sorted; nothing when there is none.
manifest_reader='
import re, sys
import xml.etree.ElementTree as ET
m = re.search(r"^1 24 .*?\nBEGIN\n(.*?)\nEND$", sys.stdin.read(), re.S | re.M)
if m:
    xml = "".join(re.findall(r"\"((?:[^\"]|\"\")*)\"", m.group(1)))
    xml = xml.replace("\"\"", "\"").replace("\\n", "\n").replace("\\r", "\r").replace("\\t", "\t")
    root = ET.fromstring(xml.encode())
    levels = [e.get("level") for e in root.iter() if e.tag.endswith("}requestedExecutionLevel")]
    oses = sorted(e.get("Id") for e in root.iter() if e.tag.endswith("}supportedOS"))
    print(" ".join(levels + oses))
'

# notepad_text FILE: UTF-8 with a byte-order mark, every line ended by CR LF.
notepad_text() {
  local file="$1" name
  name="zip: $(basename "$1")"
  check "$name starts with the UTF-8 byte-order mark" test "$(head -c 3 "$file" | od -An -tx1 | tr -d ' ')" = efbbbf
  check "$name is UTF-8" iconv -f utf-8 -t utf-8 "$file"
  if [ "$(grep -c $'\r$' "$file")" -eq "$(wc -l <"$file")" ] && [ "$(tail -c 2 "$file" | od -An -tx1 | tr -d ' ')" = 0d0a ]; then
    pass "$name has CR LF line ends"
  else
    fail "$name has a line without CR LF"
  fi
}

# Every command that README.md shows, and the documents that took its
# sections (the port on Linux and the stricter points in the reliability
# notes from their heading on), run by tests/docs/readme.py: those
# that CI runs itself are found in what it runs; the others
# run here (the demo, the fault matrix, the benchmark's short run, the
# updater's examples, the packaging by hand in the folders built above, the
# system commands with their stand-ins, the Windows example under Wine).
readme_commands() {
  echo "== README.md"
  local wine zip windows=()
  if [ ! -x "$linux_dir/unpacked/usr/bin/quendal-panel-sim" ]; then
    fail "readme: no unpacked .deb to run its commands with"
    return
  fi
  wine="$(wine_loader)"
  zip="$(only_file "$win_dir/quendal-update-*-win32.zip")"
  if [ -n "$wine" ] && [ -n "$zip" ]; then
    windows=(--wine "$wine" --zip "$zip" --wine-prefix "$win_dir/wineprefix")
  fi
  doc_commands "readme: every command of README.md and the pages that took its sections" readme \
    --readme "$root/README.md" --readme "$root/docs/packaging.md" --readme "$root/docs/windows.md" \
    --readme "$root/tests/drivers/README.md" --readme "$root/docs/reliability.md### The port on Linux" \
    "${windows[@]}"
}

wait_for_wine_server() {
  [ -n "$1" ] && "$1" -w 2>/dev/null
  return 0
}

need_packages cmake g++ make python3 || { fail "build tools"; summary; }
# The document checks' own tests: what they read of a document, and what
# they make of it, on small fixtures.
mkdir -p "$linux_dir"
if python3 -m unittest discover -s tests/docs -q -b >"$linux_dir/docs-tests.log" 2>&1; then
  pass "tests/docs: the document checks' own tests"
else
  cat "$linux_dir/docs-tests.log"
  fail "tests/docs: the document checks' own tests"
fi
linux_half
windows_half
readme_commands
summary
