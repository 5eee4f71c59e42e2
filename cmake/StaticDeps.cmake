# Static linking of the third-party C++ libraries (OMRA_STATIC_DEPS).
#
# The agent is a small long-running process, and most of its resident set used
# to be pages of shared libraries: their symbol tables and relocations, read
# while loading, and code pages brought in around the few functions used.
# Linked from the static archives Debian ships (gRPC, upb, c-ares, address
# sorting, protobuf, abseil, RE2), only the objects the agent calls end up in
# the binary, packed together, and none needs symbol lookup at start-up.
# toml++ is compiled in from its headers. Libraries that only come as shared
# objects on Debian, whose shared copy is loaded anyway by another library, or
# that measured smaller shared (libc, libstdc++, zlib, cpp-httplib, simdjson,
# PCRE2) stay shared.
#
# The switch is made on the imported targets themselves, so every program of
# the build (agent, tools, tests, benchmarks) links the same way and the
# component CMakeLists files need no knowledge of it.

set(OMRA_STATIC_ARCHIVES grpc++_unsecure grpc_unsecure grpc++ grpc gpr upb address_sorting cares
    protobuf protobuf-lite re2)

# The static archive for the library that `item` (a full path to a shared
# object, or -l<name>) names, or "" when it is not one of ours or has no archive.
function(omra_static_archive_for item out)
  set(${out} "" PARENT_SCOPE)
  if(item MATCHES "^-l(.+)$")
    set(name ${CMAKE_MATCH_1})
  elseif(item MATCHES "/lib([^/]+)\\.so(\\.[0-9.]+)?$")
    set(name ${CMAKE_MATCH_1})
  else()
    return()
  endif()
  if(NOT (name IN_LIST OMRA_STATIC_ARCHIVES OR name MATCHES "^absl_"))
    return()
  endif()
  find_library(OMRA_ARCHIVE_${name} NAMES lib${name}.a NO_CACHE)
  if(OMRA_ARCHIVE_${name})
    set(${out} ${OMRA_ARCHIVE_${name}} PARENT_SCOPE)
  endif()
endfunction()

# Points the imported target `target` at static archives: its own location and
# the shared libraries named in its link interface.
function(omra_make_target_static target)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    foreach(prop IMPORTED_LOCATION IMPORTED_LOCATION_NONE IMPORTED_LOCATION_RELEASE
                 IMPORTED_LOCATION_DEBUG IMPORTED_LOCATION_RELWITHDEBINFO)
      get_target_property(location ${target} ${prop})
      if(location)
        omra_static_archive_for("${location}" archive)
        if(archive)
          set_target_properties(${target} PROPERTIES ${prop} ${archive})
        endif()
      endif()
    endforeach()
  endif()
  get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  if(links)
    set(new_links)
    foreach(item IN LISTS links)
      omra_static_archive_for("${item}" archive)
      if(archive)
        list(APPEND new_links ${archive})
      else()
        list(APPEND new_links ${item})
      endif()
    endforeach()
    set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${new_links}")
  endif()
endfunction()

get_directory_property(omra_imported IMPORTED_TARGETS)
foreach(target IN LISTS omra_imported)
  if(target MATCHES "^(absl|gRPC|protobuf|c-ares|re2)::" OR target STREQUAL "PkgConfig::RE2")
    omra_make_target_static(${target})
  endif()
endforeach()

# toml++ from its headers instead of its shared library.
add_library(omra_toml INTERFACE)
target_include_directories(omra_toml SYSTEM INTERFACE
                           $<TARGET_PROPERTY:tomlplusplus::tomlplusplus,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(omra_toml INTERFACE TOML_HEADER_ONLY=1)

# Each function and object in a section of its own, so the linker drops what
# nothing calls; --as-needed keeps shared libraries no symbol comes from out of
# the program's dependencies.
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(LINKER:--gc-sections LINKER:--as-needed LINKER:-O1)
