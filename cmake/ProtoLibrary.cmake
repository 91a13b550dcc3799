# Code generation for .proto files.
#
# Every proto root of the repository is mapped onto the import prefix its files are registered under,
# so the descriptor pool holds names like "tarnix.io/api/types/page.proto". Generated code lands in
# ${TARNIX_GEN_DIR} under the same virtual path (base names repeat across packages).

find_program(PROTOC protoc REQUIRED)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
find_file(TARNIX_WKT_EMPTY google/protobuf/empty.proto PATHS /usr/include REQUIRED)
get_filename_component(TARNIX_WKT_ROOT "${TARNIX_WKT_EMPTY}" DIRECTORY)
get_filename_component(TARNIX_WKT_ROOT "${TARNIX_WKT_ROOT}/../.." ABSOLUTE)

set(TARNIX_GEN_DIR ${CMAKE_BINARY_DIR}/gen)
file(MAKE_DIRECTORY ${TARNIX_GEN_DIR})

set(TARNIX_PROTO_PATHS
  --proto_path=tarnix.io/api=${CMAKE_SOURCE_DIR}/api
  --proto_path=vorlan.io/api=${CMAKE_SOURCE_DIR}/vorlan-api
  --proto_path=${CMAKE_SOURCE_DIR}/third_party/googleapis
  --proto_path=${TARNIX_WKT_ROOT})

# tarnix_proto_sources(<out-var> ROOT <dir> [VIRTUAL <prefix>] PROTOS <files...> [EXTRA_PATHS <--proto_path=...>])
# Adds one generation step per file and returns the generated .cc files in <out-var>. Files that
# declare a service also get grpc_cpp_plugin output.
function(tarnix_proto_sources out_var)
  cmake_parse_arguments(P "" "ROOT;VIRTUAL" "PROTOS;EXTRA_PATHS" ${ARGN})
  set(srcs)
  foreach(proto IN LISTS P_PROTOS)
    get_filename_component(proto "${proto}" ABSOLUTE)
    file(RELATIVE_PATH rel "${P_ROOT}" "${proto}")
    if(P_VIRTUAL)
      set(vpath "${P_VIRTUAL}/${rel}")
    else()
      set(vpath "${rel}")
    endif()
    string(REGEX REPLACE "\\.proto$" "" base "${vpath}")
    set(outs ${TARNIX_GEN_DIR}/${base}.pb.cc ${TARNIX_GEN_DIR}/${base}.pb.h)
    set(grpc_args)
    file(STRINGS "${proto}" has_service REGEX "^service ")
    if(has_service)
      list(APPEND outs ${TARNIX_GEN_DIR}/${base}.grpc.pb.cc ${TARNIX_GEN_DIR}/${base}.grpc.pb.h)
      set(grpc_args --grpc_out=${TARNIX_GEN_DIR} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN})
    endif()
    # A nested enum value named "New" becomes a class constant that clashes with the generated
    # New(Arena*) factory; the alias is dropped and code uses the file-scope name instead.
    add_custom_command(
      OUTPUT ${outs}
      COMMAND ${PROTOC} ${TARNIX_PROTO_PATHS} ${P_EXTRA_PATHS} --cpp_out=${TARNIX_GEN_DIR} ${grpc_args} ${vpath}
      COMMAND sed -i -e "/static constexpr [A-Za-z_]* New =/{N;d;}" ${TARNIX_GEN_DIR}/${base}.pb.h
      DEPENDS "${proto}" ${PROTOC} ${GRPC_CPP_PLUGIN}
      COMMENT "protoc ${vpath}"
      VERBATIM)
    list(APPEND srcs ${TARNIX_GEN_DIR}/${base}.pb.cc)
    if(has_service)
      list(APPEND srcs ${TARNIX_GEN_DIR}/${base}.grpc.pb.cc)
    endif()
  endforeach()
  set(${out_var} ${srcs} PARENT_SCOPE)
endfunction()

# Generated code is compiled without the project's warning flags and linked whole into its users,
# so that files holding only descriptors or services still register themselves.
function(tarnix_proto_library target)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT P_SOURCES)
    # Nothing to generate yet: keep the targets so that users link unchanged.
    add_library(${target}_objs INTERFACE)
    target_link_libraries(${target}_objs INTERFACE ${P_DEPS} protobuf::libprotobuf gRPC::grpc++)
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${target}_objs)
    return()
  endif()
  add_library(${target}_objs STATIC ${P_SOURCES})
  target_include_directories(${target}_objs PUBLIC ${TARNIX_GEN_DIR})
  target_link_libraries(${target}_objs PUBLIC ${P_DEPS} protobuf::libprotobuf gRPC::grpc++)
  target_compile_options(${target}_objs PRIVATE -w)
  add_library(${target} INTERFACE)
  target_link_libraries(${target} INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${target}_objs>")
endfunction()
