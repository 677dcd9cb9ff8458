# Shared build rules for the project's own targets.

# How many times slower a sanitizer build runs the code under test than a plain one does, with
# room for a busy machine: every test helper that waits stretches its deadline by it
# (tests/support/pellora/testing/slowdown.hpp), and so does ctest's bound on each test.
if(PELLORA_SANITIZE STREQUAL "thread")
  set(PELLORA_TEST_SLOWDOWN 5)
elseif(PELLORA_SANITIZE)
  set(PELLORA_TEST_SLOWDOWN 3)
else()
  set(PELLORA_TEST_SLOWDOWN 1)
endif()
# ctest's bound on one test case.
math(EXPR PELLORA_TEST_TIMEOUT "120 * ${PELLORA_TEST_SLOWDOWN}")

# Warnings as errors and the optional sanitizers, for code we write (never for generated or
# third-party sources).
function(pellora_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  target_compile_definitions(${target} PRIVATE PELLORA_TEST_SLOWDOWN=${PELLORA_TEST_SLOWDOWN})
  # GCC 12 at -O3 (a Release build) takes std::string copies for overlapping ones (its bug
  # 105651); the warning stays, as a warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-error=restrict)
  endif()
  if(PELLORA_SANITIZE STREQUAL "thread")
    # Asio fences its handlers with atomic_thread_fence, which the sanitizer does not model.
    target_compile_options(${target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
    target_link_options(${target} PRIVATE -fsanitize=thread)
  elseif(PELLORA_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
                                             -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# Adds each listed folder that has a CMakeLists.txt, so a subsystem joins the build by existing.
macro(pellora_add_subdirs)
  foreach(_dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_dir}/CMakeLists.txt)
      add_subdirectory(${_dir})
    endif()
  endforeach()
endmacro()

# Adds every direct child folder that has a CMakeLists.txt.
macro(pellora_add_all_subdirs)
  file(GLOB _children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _children)
  foreach(_child ${_children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endmacro()

# pellora_add_gtest(name SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS l1 l2] [OWN_NETWORK])
# One test binary; each gtest case becomes its own CTest test with a time bound. OWN_NETWORK runs
# each in a network namespace of its own (tests/own-network.sh), for binaries that serve the app's
# fixed port.
function(pellora_add_gtest name)
  cmake_parse_arguments(ARG "OWN_NETWORK" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_OWN_NETWORK)
    set_target_properties(${name} PROPERTIES
                          CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/own-network.sh)
  endif()
  pellora_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${PELLORA_TEST_TIMEOUT}
                       LABELS "${ARG_LABELS}")
endfunction()
