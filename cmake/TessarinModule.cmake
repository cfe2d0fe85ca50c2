# One library per folder of src/. A module's headers are reachable only as "<folder>/<file>.h"
# through an include root of its own: build/module-include/<target>/<folder>/ holds a link to
# each header of that folder (not to its subfolders). A target gets that root only by linking
# the module, so an include of a module that is not a declared dependency does not compile.
# Headers of a module that name another module's headers need that module PUBLIC; the rest of
# its dependencies are PRIVATE.

set(TESSARIN_MODULE_INCLUDE ${CMAKE_BINARY_DIR}/module-include)

# Gives `target` the include root of the headers of the folder it is defined in (src/<rel>).
function(tessarin_include_root target)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${TESSARIN_MODULE_INCLUDE}/${target})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${rel})
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(header ${headers})
    get_filename_component(name ${header} NAME)
    file(CREATE_LINK ${header} ${root}/${rel}/${name} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# tessarin_module(<name> [PUBLIC deps...] [PRIVATE deps...] [EXCLUDE files...]): the static
# library tessarin_<name> of every source in the calling folder but the excluded ones. Module dependencies are given by their
# short names (base, platform, platform_x11 ...), other libraries by their own target names.
function(tessarin_module name)
  cmake_parse_arguments(PARSE_ARGV 1 M "" "" "PUBLIC;PRIVATE;EXCLUDE")
  set(target tessarin_${name})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(file ${M_EXCLUDE})
    list(REMOVE_ITEM sources ${file})
  endforeach()
  add_library(${target} STATIC ${sources})
  tessarin_include_root(${target})
  foreach(scope PUBLIC PRIVATE)
    set(libs)
    foreach(dep ${M_${scope}})
      if(TARGET tessarin_${dep})
        list(APPEND libs tessarin_${dep})
      else()
        list(APPEND libs ${dep})
      endif()
    endforeach()
    target_link_libraries(${target} ${scope} ${libs})
  endforeach()
  target_link_libraries(${target} PUBLIC tessarin_build_flags)
  if(TESSARIN_FUZZ)
    target_compile_options(${target} PRIVATE ${TESSARIN_FUZZ_FLAGS})
  endif()
endfunction()
