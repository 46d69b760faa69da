# SPDX-License-Identifier: Apache-2.0
# Run by cpack after it writes the package (CPACK_POST_BUILD_SCRIPTS): corvane-dbgsym, beside it,
# holds the debugging information of the built binary under /usr/lib/debug/.build-id/, where
# gdb and debuginfod clients find it by the stripped binary's build ID. cpack makes debug
# packages only for component installs, so it is built here, as dh_strip would.
# CORVANE_DEBUG_BINARY (from the project config) names the unstripped binary.
if(NOT EXISTS "${CORVANE_DEBUG_BINARY}")
  message(FATAL_ERROR "dbgsym: no binary at ${CORVANE_DEBUG_BINARY}")
endif()
execute_process(COMMAND readelf --wide --notes --sections "${CORVANE_DEBUG_BINARY}"
  OUTPUT_VARIABLE elf RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT elf MATCHES "Build ID: ([0-9a-f]+)")
  message(FATAL_ERROR "dbgsym: ${CORVANE_DEBUG_BINARY} has no build ID")
endif()
set(build_id "${CMAKE_MATCH_1}")
if(NOT elf MATCHES "\\.debug_info")
  message(STATUS "dbgsym: ${CORVANE_DEBUG_BINARY} has no debugging information; no -dbgsym package")
  return()
endif()

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  # The package itself is still in cpack's work area; the -dbgsym goes where cpack puts it.
  set(out "${CPACK_PACKAGE_DIRECTORY}")
  foreach(field Package Version Architecture Maintainer)
    execute_process(COMMAND dpkg-deb --field "${deb}" ${field}
      OUTPUT_VARIABLE ${field} OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "dbgsym: cannot read ${field} of ${deb}")
    endif()
  endforeach()
  set(root "${out}/${Package}-dbgsym.root")
  file(REMOVE_RECURSE "${root}")
  string(SUBSTRING "${build_id}" 0 2 head)
  string(SUBSTRING "${build_id}" 2 -1 tail)
  set(debug_dir "${root}/usr/lib/debug/.build-id/${head}")
  file(MAKE_DIRECTORY "${debug_dir}" "${root}/DEBIAN" "${root}/usr/share/doc")
  execute_process(COMMAND objcopy --only-keep-debug --compress-debug-sections=zlib
    "${CORVANE_DEBUG_BINARY}" "${debug_dir}/${tail}.debug" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dbgsym: objcopy could not extract the debugging information")
  endif()
  # As Debian's dbgsym packages do: the documentation directory is the main package's.
  file(CREATE_LINK "${Package}" "${root}/usr/share/doc/${Package}-dbgsym" SYMBOLIC)
  file(SIZE "${debug_dir}/${tail}.debug" bytes)
  math(EXPR kib "(${bytes} + 1023) / 1024 + 4")
  file(WRITE "${root}/DEBIAN/control"
    "Package: ${Package}-dbgsym\n"
    "Source: ${Package}\n"
    "Version: ${Version}\n"
    "Auto-Built-Package: debug-symbols\n"
    "Architecture: ${Architecture}\n"
    "Maintainer: ${Maintainer}\n"
    "Installed-Size: ${kib}\n"
    "Depends: ${Package} (= ${Version})\n"
    "Section: debug\n"
    "Priority: optional\n"
    "Description: debug symbols for ${Package}\n"
    "Build-Ids: ${build_id}\n")
  # The same bytes whatever the umask and the clock: fixed modes, and times of the commit.
  execute_process(
    COMMAND sh -c [=[
      find "$1" -type d -exec chmod 0755 {} + && find "$1" -type f -exec chmod 0644 {} + &&
      find "$1" -exec touch -h -d "@${SOURCE_DATE_EPOCH:-0}" {} + &&
      dpkg-deb --root-owner-group -Zxz --build "$1" "$2" >/dev/null]=]
      sh "${root}" "${out}/${Package}-dbgsym_${Version}_${Architecture}.ddeb"
    RESULT_VARIABLE status)
  file(REMOVE_RECURSE "${root}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dbgsym: dpkg-deb could not build ${Package}-dbgsym")
  endif()
endforeach()
