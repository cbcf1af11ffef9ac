# kelvo_write_cloud_config(folder url): cloud-config.json in `folder` naming the cloud service at `url`; with
# an empty `url` no such file (the engine then answers that the cloud service is not configured).
# Also runs as a script: cmake -DFOLDER=<folder> -DURL=<url> -P CloudConfig.cmake.
function(kelvo_write_cloud_config folder url)
  set(file ${folder}/cloud-config.json)
  if(url STREQUAL "")
    file(REMOVE ${file})
    return()
  endif()
  if(url MATCHES "[\"\\\\]")
    message(FATAL_ERROR "KELVO_CLOUD_API_URL holds a quote or a backslash")
  endif()
  file(CONFIGURE OUTPUT ${file} CONTENT "{\n  \"api_url\": \"${url}\"\n}\n" @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED FOLDER)
  kelvo_write_cloud_config("${FOLDER}" "${URL}")
endif()
