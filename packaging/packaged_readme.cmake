# SPDX-License-Identifier: Apache-2.0
# The README as the package ships it, beside operations.md.gz, reliability.md.gz and copyright:
# links to those point at the shipped files, links to files the package does not ship become
# plain text, and pictures are left out.
# Usage: cmake -DINPUT=README.md -DOUTPUT=README.md -P packaged_readme.cmake
file(READ "${INPUT}" text)
string(REGEX REPLACE "!\\[[^]\n]*\\]\\([^)\n]*\\)\n?" "" text "${text}")
foreach(doc operations reliability)
  string(REPLACE "[docs/${doc}.md](docs/${doc}.md)" "[${doc}.md.gz](${doc}.md.gz)" text "${text}")
  string(REPLACE "](docs/${doc}.md)" "](${doc}.md.gz)" text "${text}")
endforeach()
string(REPLACE "](LICENSE)" "](copyright)" text "${text}")
# Any other relative link: its text only.
string(REGEX REPLACE "\\[([^]\n]*)\\]\\((docs|bench|examples|src|tests|scripts|packaging|man)/[^)\n]*\\)"
  "\\1" text "${text}")
file(WRITE "${OUTPUT}" "${text}")
