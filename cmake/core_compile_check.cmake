# Every file of the core compiles for the target system, so no call or header of one system
# slips into code that must read the same on all. The libraries the core uses are not built for
# the target here: their headers are staged from the build machine (they are written for every
# system), and each core file is compiled as far as syntax and types, with no object made.
set(QM_STAGED_INCLUDE ${CMAKE_BINARY_DIR}/staged-include)

# Third-party headers that core files include: a file or a folder under /usr/include. A folder
# found in more than one place (e.g. openssl, whose configuration headers sit in the multiarch
# folder) is merged file by file; one found once is linked whole.
set(QM_CORE_THIRD_PARTY_HEADERS
    nlohmann toml++ sqlite3.h sqlite3ext.h pcre2.h curl openssl httplib.h boost unicode
    expat.h expat_external.h expat_config.h gumbo.h tag_enum.h zip.h zipconf.h poppler
    leptonica tesseract)

file(GLOB QM_MULTIARCH_INCLUDE LIST_DIRECTORIES true /usr/include/*-linux-gnu)
foreach(name ${QM_CORE_THIRD_PARTY_HEADERS})
  set(folders)
  foreach(base /usr/include ${QM_MULTIARCH_INCLUDE})
    if(IS_DIRECTORY ${base}/${name})
      list(APPEND folders ${base})
    elseif(EXISTS ${base}/${name})
      file(MAKE_DIRECTORY ${QM_STAGED_INCLUDE})
      file(CREATE_LINK ${base}/${name} ${QM_STAGED_INCLUDE}/${name} SYMBOLIC)
    endif()
  endforeach()
  list(LENGTH folders count)
  if(count EQUAL 1)
    file(MAKE_DIRECTORY ${QM_STAGED_INCLUDE})
    file(CREATE_LINK ${folders}/${name} ${QM_STAGED_INCLUDE}/${name} SYMBOLIC)
  elseif(count GREATER 1)
    foreach(base ${folders})
      file(GLOB_RECURSE headers RELATIVE ${base}/${name} ${base}/${name}/*)
      foreach(header ${headers})
        get_filename_component(folder ${QM_STAGED_INCLUDE}/${name}/${header} DIRECTORY)
        file(MAKE_DIRECTORY ${folder})
        file(CREATE_LINK ${base}/${name}/${header} ${QM_STAGED_INCLUDE}/${name}/${header} SYMBOLIC)
      endforeach()
    endforeach()
  endif()
endforeach()

file(GLOB_RECURSE QM_CORE_CHECK_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/core/*.cpp)
set(QM_CORE_CHECK_FLAGS
    -std=c++20 -fsyntax-only ${QM_WARNINGS}
    -I${PROJECT_SOURCE_DIR}/src -isystem ${QM_STAGED_INCLUDE}
    -isystem ${QM_STAGED_INCLUDE}/poppler/cpp
    -DPCRE2_CODE_UNIT_WIDTH=8 -DQM_VERSION="${PROJECT_VERSION}" -D_WIN32_WINNT=0x0A00)
set(QM_CORE_CHECK_STAMPS)
foreach(source ${QM_CORE_CHECK_SOURCES})
  file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR}/src ${source})
  string(REPLACE "/" "_" stamp_name ${name})
  set(stamp ${CMAKE_BINARY_DIR}/core-check/${stamp_name}.checked)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_CXX_COMPILER} ${QM_CORE_CHECK_FLAGS} -MMD -MF ${stamp}.d -MT ${stamp} ${source}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${source}
    DEPFILE ${stamp}.d
    COMMENT "Compiling ${name} for ${CMAKE_SYSTEM_NAME} (syntax and types)"
    VERBATIM)
  list(APPEND QM_CORE_CHECK_STAMPS ${stamp})
endforeach()
add_custom_target(qm_core_compile_check ALL DEPENDS ${QM_CORE_CHECK_STAMPS})
