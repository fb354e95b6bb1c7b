# Refuses code that would read differently on another system, so it cannot creep back:
#   cmake -DROOT=<source folder> -P portability.cmake
# Paths meet text only through platform::path_to_utf8 / utf8_to_path (path::string() is the
# ANSI code page on Windows); threads and system macros stay behind src/platform.
if(NOT ROOT)
  message(FATAL_ERROR "ROOT not set")
endif()

# folder | pattern | what to use instead
set(rules
  "src/core|[.>]string\\(\\)|platform::path_to_utf8"
  "src/platform|[.>]string\\(\\)|platform::path_to_utf8 (or .native() for system calls)"
  "src/core|pthread|platform/thread_name.h"
  "src/core|_WIN32|a function of src/platform")

set(found 0)
foreach(rule IN LISTS rules)
  string(REPLACE "|" ";" parts "${rule}")
  list(GET parts 0 folder)
  list(GET parts 1 pattern)
  list(GET parts 2 instead)
  file(GLOB_RECURSE sources "${ROOT}/${folder}/*.h" "${ROOT}/${folder}/*.cpp")
  list(SORT sources)
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" hits REGEX "${pattern}")
    foreach(hit IN LISTS hits)
      file(RELATIVE_PATH name "${ROOT}" "${source}")
      string(STRIP "${hit}" hit)
      message("${name}: '${hit}' - use ${instead}")
      math(EXPR found "${found} + 1")
    endforeach()
  endforeach()
endforeach()

if(found GREATER 0)
  message(FATAL_ERROR "${found} line(s) break the portability rules")
endif()
