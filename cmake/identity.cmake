# The program's identity, set in one place. The version's numbers come from
# project() in CMakeLists.txt, its pre-release part and release date from
# there too; the code reads all of it from a generated header, and the
# desktop file, metainfo, manual page, changelog and Debian package are
# filled from the same variables.
set(KW_PRODUCT_NAME "Kestrelway AI Desktop")
set(KW_APP_ID "com.kestrelway.ai.desktop")
set(KW_PACKAGE_NAME "${PROJECT_NAME}")
set(KW_PACKAGE_SUMMARY "Desktop companion of the Kestrelway AI local agent service")
if(KW_VERSION_PRERELEASE)
  set(KW_APP_VERSION "${PROJECT_VERSION}-${KW_VERSION_PRERELEASE}")
else()
  set(KW_APP_VERSION "${PROJECT_VERSION}")
endif()

set(KW_GENERATED_DIR "${CMAKE_CURRENT_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/identity.hpp.in" "${KW_GENERATED_DIR}/program_identity.hpp" @ONLY)
