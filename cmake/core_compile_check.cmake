# Every file of the core compiles for the target system, so no call or header of one system
# slips into code that must read the same on all. The libraries the core uses are not built for
# the target here: their headers are staged from the build machine (they are written for every
# system), and each core file is compiled as far as syntax and types, with no object made.
set(QM_STAGED_INCLUDE ${CMAKE_BINARY_DIR}/staged-include)

# Third-party headers that core files include: a file or a folder under /usr/include. A folder
# also takes the system's configuration headers of that name (e.g. openssl/configuration.h).
set(QM_CORE_THIRD_PARTY_HEADERS
    nlohmann toml++ sqlite3.h sqlite3ext.h pcre2.h curl openssl httplib.h)

file(GLOB QM_MULTIARCH_INCLUDE LIST_DIRECTORIES true /usr/include/*-linux-gnu)
foreach(name ${QM_CORE_THIRD_PARTY_HEADERS})
  foreach(base /usr/include ${QM_MULTIARCH_INCLUDE})
    if(IS_DIRECTORY ${base}/${name})
      file(GLOB_RECURSE headers RELATIVE ${base}/${name} ${base}/${name}/*)
      foreach(header ${headers})
        get_filename_component(folder ${QM_STAGED_INCLUDE}/${name}/${header} DIRECTORY)
        file(MAKE_DIRECTORY ${folder})
        file(CREATE_LINK ${base}/${name}/${header} ${QM_STAGED_INCLUDE}/${name}/${header} SYMBOLIC)
      endforeach()
    elseif(EXISTS ${base}/${name})
      file(MAKE_DIRECTORY ${QM_STAGED_INCLUDE})
      file(CREATE_LINK ${base}/${name} ${QM_STAGED_INCLUDE}/${name} SYMBOLIC)
    endif()
  endforeach()
endforeach()

file(GLOB_RECURSE QM_CORE_CHECK_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/core/*.cpp)
set(QM_CORE_CHECK_FLAGS
    -std=c++20 -fsyntax-only ${QM_WARNINGS}
    -I${PROJECT_SOURCE_DIR}/src -isystem ${QM_STAGED_INCLUDE}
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
