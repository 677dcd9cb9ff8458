# The settings page's package.json must carry the project's version, so that a release changes
# both together: configuring fails when they differ. Also run as a script:
#   cmake -DPACKAGE_JSON=web/package.json -DVERSION=0.1.11 -P cmake/web_version.cmake
function(pellora_check_web_version package_json version)
  file(READ "${package_json}" _text)
  string(JSON _web_version ERROR_VARIABLE _error GET "${_text}" version)
  if(_error)
    message(FATAL_ERROR "${package_json} has no version: ${_error}")
  endif()
  if(NOT _web_version STREQUAL version)
    message(FATAL_ERROR
            "the settings page's version ${_web_version} (${package_json}) is not the project's "
            "${version} (CMakeLists.txt): set the same version in both")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  pellora_check_web_version("${PACKAGE_JSON}" "${VERSION}")
endif()
