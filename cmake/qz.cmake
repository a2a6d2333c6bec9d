# Build helpers shared by every subsystem folder.

if(QZ_SANITIZE STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(QZ_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QZ_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QZ_SANITIZE must be asan, tsan or empty")
endif()

if(QZ_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QZ_FUZZ needs clang (CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# GCC 12's interprocedural constant propagation passes wrong argument values
# through the this-adjusting thunks of second-base interfaces (every channel
# component interface is one); tests/engine/component_interfaces_test.cpp shows it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-fno-ipa-cp)
endif()

set_property(GLOBAL PROPERTY QZ_ENGINE_LIBS "")

# qz_subsystem_library(<name> [DEPS <libs>...])
# One static library per subsystem folder: every .cpp in the folder (not below it).
function(qz_subsystem_library name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)  # a folder whose first file is still to come
  endif()
  add_library(qz_${name} STATIC ${srcs})
  target_include_directories(qz_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(qz_${name} PUBLIC ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY QZ_ENGINE_LIBS qz_${name})
endfunction()

# The library a host loads: every subsystem library, exporting only what the
# version script lists.
function(qz_add_engine_shared_library)
  get_property(libs GLOBAL PROPERTY QZ_ENGINE_LIBS)
  add_library(qelengine SHARED ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  target_link_libraries(qelengine PRIVATE
    -Wl,--whole-archive ${libs} -Wl,--no-whole-archive
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/qelengine.map
    -Wl,--no-undefined)
  target_link_libraries(qelengine PRIVATE qz_platform_log ZLIB::ZLIB Threads::Threads ${CMAKE_DL_LIBS})
  set_target_properties(qelengine PROPERTIES LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/qelengine.map)
endfunction()

# qz_test_folder(<subsystem> LIBS <libs>...)
# Every <name>_test.cpp in the current folder becomes the test binary <subsystem>_<name>,
# linked with GoogleTest's main. A line "// ctest-labels: a b" in the file adds CTest labels
# (tsan: also run under ThreadSanitizer; slow: kept out of quick runs).
function(qz_test_folder sub)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/support/*.cpp)
  if(support)
    add_library(qz_test_support_${sub} STATIC ${support})
    target_link_libraries(qz_test_support_${sub} PUBLIC ${A_LIBS} GTest::gtest GTest::gmock)
    target_include_directories(qz_test_support_${sub} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/platform/include)
    set(support_lib qz_test_support_${sub})
  endif()
  foreach(t IN LISTS tests)
    get_filename_component(base ${t} NAME_WE)
    string(REGEX REPLACE "_test$" "" stem ${base})
    set(target ${sub}_${stem})
    add_executable(${target} ${t})
    target_link_libraries(${target} PRIVATE ${support_lib} ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/platform/include)
    target_compile_definitions(${target} PRIVATE
      QZ_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      QZ_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data"
      QZ_BINARY_DIR="${PROJECT_BINARY_DIR}")
    add_test(NAME ${target} COMMAND ${target})
    file(STRINGS ${t} label_lines REGEX "^// ctest-labels:")
    set(labels ${sub})
    foreach(l IN LISTS label_lines)
      string(REGEX REPLACE "^// ctest-labels:[ ]*" "" l "${l}")
      separate_arguments(l)
      list(APPEND labels ${l})
    endforeach()
    set_tests_properties(${target} PROPERTIES LABELS "${labels}" TIMEOUT 600)
    if("slow" IN_LIST labels)
      # Started first, so a run of minutes goes on beside the rest instead of after it.
      set_tests_properties(${target} PROPERTIES COST 100000)
    endif()
  endforeach()
endfunction()

# qz_fuzz_folder(<subsystem> LIBS <libs>...)
# Every <name>_fuzz.cpp becomes the libFuzzer binary fuzz_<subsystem>_<name>; CTest runs it
# for a short fixed number of runs over its seed folder tests/fuzz/<sub>/corpus/<name>/ if present.
function(qz_fuzz_folder sub)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  file(GLOB targets CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  foreach(t IN LISTS targets)
    get_filename_component(base ${t} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" stem ${base})
    set(target fuzz_${sub}_${stem})
    add_executable(${target} ${t})
    target_link_libraries(${target} PRIVATE ${A_LIBS})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/platform/include)
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${stem})
    # libFuzzer writes new and reduced inputs into its first folder: a scratch one in the
    # build tree, so a test run never changes the committed seeds.
    set(scratch ${CMAKE_CURRENT_BINARY_DIR}/corpus/${stem})
    file(MAKE_DIRECTORY ${scratch})
    set(args -runs=${QZ_FUZZ_RUNS} -seed=1 -max_len=65536 ${scratch})
    if(EXISTS ${corpus})
      list(APPEND args ${corpus})
    endif()
    add_test(NAME ${target} COMMAND ${target} ${args})
    set_tests_properties(${target} PROPERTIES LABELS "fuzz;${sub}" TIMEOUT 900)
  endforeach()
endfunction()
set(QZ_FUZZ_RUNS 20000 CACHE STRING "libFuzzer runs per target in the test run")

# qz_bench(<name> SOURCES ... LIBS ...)
function(qz_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(bench_${name} ${A_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${A_LIBS} benchmark::benchmark)
  target_include_directories(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/platform/include)
  target_compile_definitions(bench_${name} PRIVATE QZ_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QZ_BINARY_DIR="${PROJECT_BINARY_DIR}")
endfunction()
