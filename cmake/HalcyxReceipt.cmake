# Writes the package receipt at the end of the install step (run through
# install(SCRIPT)): every file this install put in place (the install
# manifest so far), each folder on the way to it, and the receipt itself, one
# path a line relative to the root, folders before what they hold and ending
# in '/'. The uninstaller reads it in place of a package database.
# Input: HALCYX_RECEIPT_RELATIVE, the receipt's path below the install prefix.
cmake_policy(PUSH)
cmake_policy(SET CMP0057 NEW)  # IN_LIST
set(receipt "${CMAKE_INSTALL_PREFIX}/${HALCYX_RECEIPT_RELATIVE}")
set(lines "")
set(seen "")
foreach(path IN LISTS CMAKE_INSTALL_MANIFEST_FILES ITEMS "${receipt}")
  string(REGEX REPLACE "^/+" "" relative "${path}")
  if(relative STREQUAL "" OR relative MATCHES "(^|/)\\.\\.?(/|$)")
    message(FATAL_ERROR "install receipt: cannot list ${path}")
  endif()
  string(REPLACE "/" ";" parts "${relative}")
  list(POP_BACK parts)
  set(folder "")
  foreach(part IN LISTS parts)
    string(APPEND folder "${part}/")
    if(NOT folder IN_LIST seen)
      list(APPEND seen "${folder}")
      string(APPEND lines "${folder}\n")
    endif()
  endforeach()
  if(NOT relative IN_LIST seen)
    list(APPEND seen "${relative}")
    string(APPEND lines "${relative}\n")
  endif()
endforeach()
get_filename_component(folder "${receipt}" DIRECTORY)
file(MAKE_DIRECTORY "$ENV{DESTDIR}${folder}")
file(WRITE "$ENV{DESTDIR}${receipt}" "${lines}")
message(STATUS "Receipt: $ENV{DESTDIR}${receipt}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${receipt}")
cmake_policy(POP)
