# Deployment values: what one installation is built with. scripts/build writes them into deployment.cmake
# of the build folder from the environment or the repository's deployment.env (see deployment.env.example);
# a build configured by hand may give them with -D. Empty means "this installation has none".
set(kelvo_deployment_names
  KELVO_CLOUD_API_URL
  KELVO_KOKORO_LINUX_URL KELVO_KOKORO_LINUX_BYTES KELVO_KOKORO_LINUX_SHA256 KELVO_KOKORO_LINUX_MANIFEST_SHA256
  KELVO_KOKORO_WINDOWS_URL KELVO_KOKORO_WINDOWS_BYTES KELVO_KOKORO_WINDOWS_SHA256 KELVO_KOKORO_WINDOWS_MANIFEST_SHA256)
foreach(name IN LISTS kelvo_deployment_names)
  set(${name} "" CACHE STRING "Deployment value")
endforeach()
set(kelvo_deployment_file ${CMAKE_BINARY_DIR}/deployment.cmake)
if(EXISTS ${kelvo_deployment_file})
  include(${kelvo_deployment_file})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kelvo_deployment_file})
endif()

# The Kokoro runtime archive of the system this build is for.
if(WIN32)
  set(kelvo_system WINDOWS)
else()
  set(kelvo_system LINUX)
endif()
set(KELVO_KOKORO_URL "${KELVO_KOKORO_${kelvo_system}_URL}")
set(KELVO_KOKORO_ARCHIVE_BYTES "${KELVO_KOKORO_${kelvo_system}_BYTES}")
if(NOT KELVO_KOKORO_ARCHIVE_BYTES MATCHES "^[0-9]+$")
  if(NOT KELVO_KOKORO_ARCHIVE_BYTES STREQUAL "")
    message(WARNING "KELVO_KOKORO_${kelvo_system}_BYTES is not a whole number; the Kokoro download stays off")
  endif()
  set(KELVO_KOKORO_ARCHIVE_BYTES 0)
endif()
set(KELVO_KOKORO_ARCHIVE_SHA256 "${KELVO_KOKORO_${kelvo_system}_SHA256}")
set(KELVO_KOKORO_MANIFEST_SHA256 "${KELVO_KOKORO_${kelvo_system}_MANIFEST_SHA256}")
