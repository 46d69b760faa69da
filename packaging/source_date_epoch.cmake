# SPDX-License-Identifier: Apache-2.0
# Sets CORVANE_SOURCE_DATE_EPOCH, the time that the package gives every file and its changelog,
# CORVANE_CHANGELOG_DATE, that time as the changelog writes it, and CORVANE_MAN_DATE, its day for
# the manual pages, so that one commit always
# gives the same bytes. The time is SOURCE_DATE_EPOCH when the environment has it, else the time
# of the commit checked out, else (outside a git checkout) the time of CMakeLists.txt, which
# `git archive` sets to the commit's.
set(CORVANE_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
if(NOT CORVANE_SOURCE_DATE_EPOCH)
  find_package(Git QUIET)
  if(Git_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel --absolute-git-dir
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE git_dirs RESULT_VARIABLE git_status
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    string(REPLACE "\n" ";" git_dirs "${git_dirs}")
    # Outside any checkout git answers nothing.
    set(git_top "")
    if(git_status EQUAL 0)
      list(GET git_dirs 0 git_top)
    endif()
    # Only a checkout of this tree itself: a tarball unpacked inside another repository is not.
    if(git_status EQUAL 0 AND git_top STREQUAL CMAKE_SOURCE_DIR)
      execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE CORVANE_SOURCE_DATE_EPOCH
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      # A new commit configures again, and so dates the package anew.
      list(GET git_dirs 1 git_dir)
      if(EXISTS "${git_dir}/logs/HEAD")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${git_dir}/logs/HEAD")
      endif()
    endif()
  endif()
endif()
if(NOT CORVANE_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  file(TIMESTAMP ${CMAKE_SOURCE_DIR}/CMakeLists.txt CORVANE_SOURCE_DATE_EPOCH "%s" UTC)
endif()
set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${CORVANE_SOURCE_DATE_EPOCH})  # string(TIMESTAMP) reads it
string(TIMESTAMP CORVANE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP CORVANE_MAN_DATE "%Y-%m-%d" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")
