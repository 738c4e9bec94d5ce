# Writes the uninstaller's polkit right at install time (install(SCRIPT)),
# naming the helper where this install puts it, mode 0644.
# Input: HALCYX_POLICY_TEMPLATE, HALCYX_POLICY_FOLDER and
# HALCYX_HELPER_RELATIVE (relative to the prefix, or absolute),
# HALCYX_EMPTY_FILE, an empty file.
set(HELPER "${HALCYX_HELPER_RELATIVE}")
if(NOT IS_ABSOLUTE "${HELPER}")
  set(HELPER "${CMAKE_INSTALL_PREFIX}/${HELPER}")
endif()
set(folder "${HALCYX_POLICY_FOLDER}")
if(NOT IS_ABSOLUTE "${folder}")
  set(folder "${CMAKE_INSTALL_PREFIX}/${folder}")
endif()
file(READ "${HALCYX_POLICY_TEMPLATE}" text)
string(CONFIGURE "${text}" text @ONLY)
# In place empty with its mode first, then filled (as the receipt).
set(name org.halcyx.uninstall.policy)
file(INSTALL DESTINATION "${folder}" TYPE FILE RENAME "${name}" FILES "${HALCYX_EMPTY_FILE}"
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(WRITE "$ENV{DESTDIR}${folder}/${name}" "${text}")
