# SPDX-License-Identifier: Apache-2.0
# Run by cpack after it writes the package (CPACK_POST_BUILD_SCRIPTS). CPack gives each member
# of the .deb's ar archive the file mode its temporary copy had, which follows the packager's
# umask; dpkg-deb writes 0644 for all three, and so does this, so that the bytes do not depend
# on the umask. A member header is 60 bytes: name (16), time (12), owner (6), group (6),
# mode (8, octal), size (10), "`\n"; members start at even offsets after the 8-byte "!<arch>\n".
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  file(SIZE "${deb}" size)
  set(offset 8)
  while(offset LESS size)
    file(READ "${deb}" header OFFSET ${offset} LIMIT 60)
    string(SUBSTRING "${header}" 48 10 member_size)
    string(STRIP "${member_size}" member_size)
    if(NOT header MATCHES "`\n$" OR NOT member_size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${deb}: no ar member header at byte ${offset}")
    endif()
    math(EXPR mode_offset "${offset} + 40")
    execute_process(
      COMMAND sh -c "printf '100644  ' | dd of=\"$0\" bs=1 seek=\"$1\" conv=notrunc status=none"
        "${deb}" ${mode_offset}
      RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${deb}: could not set the mode of the member at byte ${offset}")
    endif()
    math(EXPR offset "${offset} + 60 + ${member_size} + ${member_size} % 2")
  endwhile()
endforeach()
