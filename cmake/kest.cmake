# Shared build settings and helpers: warnings, dependencies, tests and protobuf code generation.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
pkg_check_modules(PROTOBUF REQUIRED IMPORTED_TARGET protobuf)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
find_program(PROTOC protoc REQUIRED)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
include(GoogleTest)

add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
# Line tables in the builds that carry no debug data otherwise, so that a crash report's
# frames (and its "panic.location") name their source lines there too: compressed, and
# the code made is the same.
add_compile_options($<$<CONFIG:Release,MinSizeRel>:-g1> $<$<CONFIG:Release,MinSizeRel>:-gz>)
add_link_options($<$<CONFIG:Release,MinSizeRel>:-gz>)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-Wno-gnu-statement-expression -Wno-gnu-zero-variadic-macro-arguments)
  # Address ranges in the debug data, which libdw needs to find a crash frame's line.
  add_compile_options(-gdwarf-aranges)
endif()

# The sanitizer build: cmake -DKEST_SANITIZE=address,undefined (or thread).
set(KEST_SANITIZE "" CACHE STRING "Sanitizers to build with, comma separated")
if(KEST_SANITIZE)
  add_compile_options(-fsanitize=${KEST_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${KEST_SANITIZE})
endif()

# The thread sanitizer build: every program carries the suppressions of
# cmake/sanitizers/tsan.supp and the options below, so that programs started by tests
# apply them whatever environment they were given.
if(KEST_SANITIZE MATCHES "thread")
  set(KEST_TSAN_OPTIONS "ignore_noninstrumented_modules=1")
  set(kest_tsan_supp ${PROJECT_SOURCE_DIR}/cmake/sanitizers/tsan.supp)
  file(READ ${kest_tsan_supp} KEST_TSAN_SUPPRESSIONS)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kest_tsan_supp})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/sanitizers/tsan_defaults.cpp.in
                 ${PROJECT_BINARY_DIR}/tsan_defaults.cpp @ONLY)
  add_library(kest_tsan_defaults OBJECT ${PROJECT_BINARY_DIR}/tsan_defaults.cpp)
endif()

# kest_link_tsan_defaults(DIR): adds the sanitizer's settings to every program defined in
# DIR and below it (thread sanitizer build only), but a program built without sanitizers
# (target property KEST_UNSANITIZED).
function(kest_link_tsan_defaults dir)
  if(NOT TARGET kest_tsan_defaults)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(unsanitized ${target} KEST_UNSANITIZED)
    if(type STREQUAL "EXECUTABLE" AND NOT unsanitized)
      target_sources(${target} PRIVATE $<TARGET_OBJECTS:kest_tsan_defaults>)
    endif()
  endforeach()
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    kest_link_tsan_defaults(${child})
  endforeach()
endfunction()

# kest_test(NAME SOURCES a_test.cpp ... LIBS lib ...): a GoogleTest program whose
# tests CTest runs one by one.
function(kest_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "KEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    ENVIRONMENT_MODIFICATION "KEST_BINARY_DIR=set:${PROJECT_BINARY_DIR}")
endfunction()

# kest_proto_library(TARGET ROOT dir PROTOS a.proto ... [GRPC] [DEPS target ...]):
# C++ code generated from .proto files named relative to ROOT, as a static library.
function(kest_proto_library target)
  cmake_parse_arguments(P "GRPC" "ROOT" "PROTOS;DEPS;IMPORT_ROOTS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/gen)
  file(MAKE_DIRECTORY ${out})
  set(sources)
  set(includes -I${P_ROOT})
  foreach(root IN LISTS P_IMPORT_ROOTS)
    list(APPEND includes -I${root})
  endforeach()
  foreach(proto IN LISTS P_PROTOS)
    string(REGEX REPLACE "\\.proto$" "" stem ${proto})
    set(generated ${out}/${stem}.pb.cc ${out}/${stem}.pb.h)
    set(args --cpp_out=${out})
    if(P_GRPC)
      list(APPEND generated ${out}/${stem}.grpc.pb.cc ${out}/${stem}.grpc.pb.h)
      list(APPEND args --grpc_out=${out} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN})
    endif()
    add_custom_command(
      OUTPUT ${generated}
      COMMAND ${PROTOC} ${includes} ${args} ${P_ROOT}/${proto}
      DEPENDS ${P_ROOT}/${proto}
      COMMENT "protoc ${proto}")
    list(APPEND sources ${generated})
  endforeach()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${out})
  target_link_libraries(${target} PUBLIC PkgConfig::PROTOBUF ${P_DEPS})
  if(KEST_SANITIZE MATCHES "thread")
    target_compile_options(${target} PUBLIC
      "$<$<COMPILE_LANGUAGE:CXX>:-include${PROJECT_SOURCE_DIR}/cmake/sanitizers/protobuf_tsan.h>")
  endif()
  if(P_GRPC)
    target_link_libraries(${target} PUBLIC PkgConfig::GRPCPP)
  endif()
  target_compile_options(${target} PRIVATE -w)
endfunction()

# kest_bench(NAME SOURCES a_bench.cpp ... LIBS lib ...): a Google Benchmark program,
# built by the `benchmarks` target and run by scripts/bench.
add_custom_target(benchmarks)
function(kest_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  add_dependencies(benchmarks ${name})
endfunction()

# Adds every direct subdirectory of the current source directory that has a CMakeLists.txt.
macro(kest_add_subdirectories)
  file(GLOB kest_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT kest_children)
  foreach(child IN LISTS kest_children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endmacro()
