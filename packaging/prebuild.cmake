# Run by cpack once every component is staged under CPACK_TEMPORARY_DIRECTORY/<component>,
# before the packages are made; what it sets here is what the DEB generator reads next.
#
# A package holding a public shared library gets a shlibs file, a triggers file (ldconfig
# runs through dpkg's trigger) and its dependencies from dpkg-shlibdeps run here: CPack's own
# run would also write maintainer scripts that call ldconfig. A package whose programs need a
# library of another package depends on exactly this version of it, which dpkg-shlibdeps
# cannot know while that package is not installed. Stripped programs and libraries also lose
# the compilers' notes (.comment, .note), as Debian's own packages do.

cmake_policy(VERSION 3.25)

set(version "${CPACK_PACKAGE_VERSION}")
set(control "${CPACK_TOPLEVEL_DIRECTORY}/ochre-control")
file(REMOVE_RECURSE "${control}")

find_program(READELF readelf REQUIRED)
find_program(SHLIBDEPS dpkg-shlibdeps REQUIRED)

# The dynamic section of an ELF file, empty for anything else.
function(ochre_dynamic file out)
  execute_process(COMMAND env LC_ALL=C ${READELF} -d "${file}"
    OUTPUT_VARIABLE dyn ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    set(dyn "")
  endif()
  set(${out} "${dyn}" PARENT_SCOPE)
endfunction()

# Which component provides each soname, and the folders of the libraries.
set(libdirs)
set(sonames)
foreach(comp IN LISTS CPACK_COMPONENTS_ALL)
  set(root "${CPACK_TEMPORARY_DIRECTORY}/${comp}")
  # The development package: the one with the link libNAME.so that the linker finds.
  file(GLOB links LIST_DIRECTORIES false "${root}/usr/lib/*.so" "${root}/usr/lib/*/*.so")
  foreach(link IN LISTS links)
    get_filename_component(name "${link}" NAME)
    set(devpkg_${name} ${comp})
  endforeach()
  file(GLOB libs LIST_DIRECTORIES false "${root}/usr/lib/*.so.*" "${root}/usr/lib/*/*.so.*")
  foreach(lib IN LISTS libs)
    if(IS_SYMLINK "${lib}")
      continue()
    endif()
    ochre_dynamic("${lib}" dyn)
    if(dyn MATCHES "\\(SONAME\\)[^[]*\\[([^]]+)\\]")
      set(soname "${CMAKE_MATCH_1}")
      list(APPEND sonames ${soname})
      set(provider_${soname} ${comp})
      # libNAME.so.N: "libNAME N" in the shlibs file.
      string(REGEX REPLACE "\\.so\\.([0-9]+)$" " \\1" shlib "${soname}")
      list(APPEND shlibs_${comp} "${shlib}")
      list(APPEND libfiles_${comp} "${lib}")
      get_filename_component(dir "${lib}" DIRECTORY)
      list(APPEND libdirs "${dir}")
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES libdirs)
# The other packages' dpkg-shlibdeps runs find these libraries in the staging folders.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${libdirs})

foreach(comp IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${comp} up)
  set(pkg "${CPACK_DEBIAN_${up}_PACKAGE_NAME}")
  set(depends)
  if(CPACK_DEBIAN_${up}_PACKAGE_DEPENDS)
    list(APPEND depends "${CPACK_DEBIAN_${up}_PACKAGE_DEPENDS}")
  endif()

  # What its ELF files need from the other packages.
  set(elves)
  file(GLOB_RECURSE files LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/${comp}/*")
  foreach(file IN LISTS files)
    if(IS_SYMLINK "${file}")
      continue()
    endif()
    ochre_dynamic("${file}" dyn)
    if(dyn STREQUAL "")
      continue()
    endif()
    list(APPEND elves "${file}")
    file(READ "${file}" magic LIMIT 4 HEX)
    if(CPACK_STRIP_FILES AND magic STREQUAL "7f454c46" AND dyn MATCHES "Dynamic section")
      execute_process(COMMAND ${CPACK_OCHRE_STRIP} --remove-section=.comment
        --remove-section=.note "${file}" COMMAND_ERROR_IS_FATAL ANY)
    endif()
    string(REGEX MATCHALL "\\(NEEDED\\)[^[]*\\[[^]]+\\]" needed "${dyn}")
    foreach(n IN LISTS needed)
      string(REGEX REPLACE ".*\\[([^]]+)\\]" "\\1" n "${n}")
      if(n IN_LIST sonames AND NOT provider_${n} STREQUAL comp)
        string(TOUPPER ${provider_${n}} pup)
        list(APPEND depends "${CPACK_DEBIAN_${pup}_PACKAGE_NAME} (= ${version})")
      endif()
    endforeach()
  endforeach()

  if(libfiles_${comp})
    file(MAKE_DIRECTORY "${control}/${comp}/debian")
    file(WRITE "${control}/${comp}/debian/control" "")
    execute_process(COMMAND ${SHLIBDEPS} --ignore-missing-info -O ${elves}
      WORKING_DIRECTORY "${control}/${comp}"
      OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0 OR NOT out MATCHES "shlibs:Depends=([^\n]*)")
      message(FATAL_ERROR "dpkg-shlibdeps on ${pkg}: ${err}")
    endif()
    list(APPEND depends "${CMAKE_MATCH_1}")
    set(lines)
    foreach(shlib IN LISTS shlibs_${comp})
      string(APPEND lines "${shlib} ${pkg} (>= ${version})\n")
    endforeach()
    file(WRITE "${control}/${comp}/shlibs" "${lines}")
    file(WRITE "${control}/${comp}/triggers" "activate-noawait ldconfig\n")
    # Every symbol as of this version: the same dependency as the shlibs file, symbol by symbol.
    list(TRANSFORM libfiles_${comp} PREPEND "-e" OUTPUT_VARIABLE libargs)
    execute_process(COMMAND dpkg-gensymbols -q -p${pkg} -v${version} ${libargs}
      -O${control}/${comp}/symbols
      WORKING_DIRECTORY "${control}/${comp}" ERROR_VARIABLE err RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "dpkg-gensymbols on ${pkg}: ${err}")
    endif()
    # Each library's entry names the package that programs built against it build-depend on.
    file(READ "${control}/${comp}/symbols" symbols)
    foreach(shlib IN LISTS shlibs_${comp})
      string(REGEX REPLACE " .*" "" name "${shlib}")
      string(TOUPPER "${devpkg_${name}.so}" devup)
      if(devup)
        string(REGEX REPLACE "(^|\n)(${name}\\.so[^\n]*\n)"
          "\\1\\2* Build-Depends-Package: ${CPACK_DEBIAN_${devup}_PACKAGE_NAME}\n"
          symbols "${symbols}")
      endif()
    endforeach()
    if(NOT symbols MATCHES "\n$")
      string(APPEND symbols "\n")
    endif()
    file(WRITE "${control}/${comp}/symbols" "${symbols}")
    set(CPACK_DEBIAN_${up}_PACKAGE_CONTROL_EXTRA
      "${control}/${comp}/shlibs;${control}/${comp}/symbols;${control}/${comp}/triggers")
    set(CPACK_DEBIAN_${up}_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    set(CPACK_DEBIAN_${up}_PACKAGE_SHLIBDEPS OFF)
  elseif(NOT elves AND comp STREQUAL "python3-ochre")
    # A module without compiled code runs on every architecture.
    set(CPACK_DEBIAN_${up}_PACKAGE_ARCHITECTURE all)
  endif()
  list(REMOVE_DUPLICATES depends)
  list(JOIN depends ", " depends)
  set(CPACK_DEBIAN_${up}_PACKAGE_DEPENDS "${depends}")
endforeach()
