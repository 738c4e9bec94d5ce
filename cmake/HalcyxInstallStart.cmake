# Runs first in the install step (install(SCRIPT)): notes which folders this
# install is going to create, before it creates any, for the package receipt
# (cmake/HalcyxReceipt.cmake): a folder that was there before (the prefix
# itself when it existed, /usr/local/bin, /tmp/a above a prefix /tmp/a/b) is
# not the package's and must never be offered for removal. A folder listed
# by the receipt of an earlier install that is still there stays the
# package's, so installing again over an install keeps its folders.
# Input: HALCYX_INSTALL_FOLDERS, the destination folders (relative to the
# prefix or absolute); HALCYX_RECEIPT_RELATIVE. Output:
# HALCYX_CREATED_FOLDERS, absolute paths as installed (without DESTDIR).
cmake_policy(PUSH)
cmake_policy(SET CMP0057 NEW)  # IN_LIST
set(HALCYX_CREATED_FOLDERS "")
foreach(folder IN LISTS HALCYX_INSTALL_FOLDERS)
  if(NOT IS_ABSOLUTE "${folder}")
    set(folder "${CMAKE_INSTALL_PREFIX}/${folder}")
  endif()
  string(REGEX REPLACE "/+" "/" folder "${folder}")
  string(REGEX REPLACE "/$" "" folder "${folder}")
  # From the root down: every folder missing now is one the install makes.
  string(REPLACE "/" ";" parts "${folder}")
  set(path "")
  foreach(part IN LISTS parts)
    if(part STREQUAL "")
      continue()
    endif()
    string(APPEND path "/${part}")
    if(NOT EXISTS "$ENV{DESTDIR}${path}" AND NOT path IN_LIST HALCYX_CREATED_FOLDERS)
      list(APPEND HALCYX_CREATED_FOLDERS "${path}")
    endif()
  endforeach()
endforeach()
set(earlier "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${HALCYX_RECEIPT_RELATIVE}")
if(IS_ABSOLUTE "${HALCYX_RECEIPT_RELATIVE}")
  set(earlier "$ENV{DESTDIR}${HALCYX_RECEIPT_RELATIVE}")
endif()
if(EXISTS "${earlier}" AND NOT IS_DIRECTORY "${earlier}")
  file(STRINGS "${earlier}" lines)
  foreach(line IN LISTS lines)
    if(line MATCHES "^[^/].*/$")
      string(REGEX REPLACE "/$" "" path "/${line}")
      if(IS_DIRECTORY "$ENV{DESTDIR}${path}" AND NOT path IN_LIST HALCYX_CREATED_FOLDERS)
        list(APPEND HALCYX_CREATED_FOLDERS "${path}")
      endif()
    endif()
  endforeach()
endif()
cmake_policy(POP)
