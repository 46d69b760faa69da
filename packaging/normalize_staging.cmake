# SPDX-License-Identifier: Apache-2.0
# Run by cpack after it installs into its staging tree and before it packs it
# (CPACK_PRE_BUILD_SCRIPTS). cpack makes the staging directories with the packager's umask, so
# that under umask 077 every directory of the package would be 0700. Whatever the umask, the
# package holds directories and programs of mode 0755 and other files of mode 0644.
foreach(dir IN ITEMS "${CPACK_TEMPORARY_DIRECTORY}" "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
  if(dir AND IS_DIRECTORY "${dir}")
    execute_process(
      COMMAND sh -c [=[
        find "$1" -type d -exec chmod 0755 {} + &&
        find "$1" -type f -perm -u+x -exec chmod 0755 {} + &&
        find "$1" -type f ! -perm -u+x -exec chmod 0644 {} +]=] sh "${dir}"
      RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "could not set the modes of the staging tree ${dir}")
    endif()
  endif()
endforeach()
