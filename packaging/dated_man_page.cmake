# SPDX-License-Identifier: Apache-2.0
# A manual page dated DATE: the third field of its .TH line replaced.
# Usage: cmake -DINPUT=page.1 -DOUTPUT=page.1 -DDATE=YYYY-MM-DD -P dated_man_page.cmake
file(READ "${INPUT}" text)
string(REGEX REPLACE "\n\\.TH ([^ \n]+) ([^ \n]+) [^ \n]+" "\n.TH \\1 \\2 ${DATE}" text "\n${text}")
string(SUBSTRING "${text}" 1 -1 text)
file(WRITE "${OUTPUT}" "${text}")
