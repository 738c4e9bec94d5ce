# Writes the package receipt at the end of the install step (run through
# install(SCRIPT)): every file this install put in place (the install
# manifest so far), each folder on the way to it that the install created
# (HALCYX_CREATED_FOLDERS, cmake/HalcyxInstallStart.cmake), and the receipt
# itself, one path a line relative to the root, folders before what they hold
# and ending in '/'. The uninstaller reads it in place of a package
# database, and its helper acts on it as root: the receipt is installed with
# mode 0644 (never left to the umask), its folders 0755.
# Input: HALCYX_RECEIPT_RELATIVE, the receipt's path below the install prefix
# (or absolute); HALCYX_CREATED_FOLDERS; HALCYX_EMPTY_FILE, an empty file.
cmake_policy(PUSH)
cmake_policy(SET CMP0057 NEW)  # IN_LIST
set(receipt "${CMAKE_INSTALL_PREFIX}/${HALCYX_RECEIPT_RELATIVE}")
if(IS_ABSOLUTE "${HALCYX_RECEIPT_RELATIVE}")
  set(receipt "${HALCYX_RECEIPT_RELATIVE}")
endif()
string(REGEX REPLACE "/+" "/" receipt "${receipt}")
set(lines "")
set(seen "")
foreach(path IN LISTS CMAKE_INSTALL_MANIFEST_FILES ITEMS "${receipt}")
  string(REGEX REPLACE "/+" "/" path "${path}")
  string(REGEX REPLACE "^/" "" relative "${path}")
  if(relative STREQUAL "" OR relative MATCHES "(^|/)\\.\\.?(/|$)")
    message(FATAL_ERROR "install receipt: cannot list ${path}")
  endif()
  string(REPLACE "/" ";" parts "${relative}")
  list(POP_BACK parts)
  set(folder "")
  foreach(part IN LISTS parts)
    string(APPEND folder "${part}/")
    string(REGEX REPLACE "/$" "" absolute "/${folder}")
    if(absolute IN_LIST HALCYX_CREATED_FOLDERS AND NOT folder IN_LIST seen)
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
get_filename_component(name "${receipt}" NAME)
# Put in place empty with its mode first (file(INSTALL) creates it
# owner-only and sets the mode), then filled: file(WRITE) keeps the mode of
# a file that exists, and nothing is written anywhere else first.
file(INSTALL DESTINATION "${folder}" TYPE FILE RENAME "${name}" FILES "${HALCYX_EMPTY_FILE}"
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(WRITE "$ENV{DESTDIR}${receipt}" "${lines}")
message(STATUS "Receipt: $ENV{DESTDIR}${receipt}")
# The folders the install made are 0755 whatever the umask: CMake makes them
# with the default directory permissions less the umask, and under a strict
# umask (077) no other user could reach the programs.
foreach(path IN LISTS HALCYX_CREATED_FOLDERS)
  if(IS_DIRECTORY "$ENV{DESTDIR}${path}")
    file(CHMOD "$ENV{DESTDIR}${path}" PERMISSIONS
      OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
cmake_policy(POP)
