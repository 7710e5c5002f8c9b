# Writes the settings page's script that names the headings of the Linux never list, from
# never-linux-apps.json: `groups` must hold every id of `exact` and `unverified` once and nothing
# else, or the build stops. Run with -DRULES=<never-linux-apps.json> -DOUTPUT=<file>.
cmake_minimum_required(VERSION 3.25)
file(READ ${RULES} doc)
set(listed "")
foreach(list exact unverified)
  string(JSON n LENGTH "${doc}" ${list})
  math(EXPR last "${n} - 1")
  foreach(i RANGE ${last})
    string(JSON id GET "${doc}" ${list} ${i})
    list(APPEND listed "${id}")
  endforeach()
endforeach()

set(grouped "")
string(JSON groups GET "${doc}" groups)
string(JSON n_groups LENGTH "${doc}" groups)
math(EXPR last_group "${n_groups} - 1")
foreach(g RANGE ${last_group})
  string(JSON title GET "${doc}" groups ${g} title)
  string(JSON n LENGTH "${doc}" groups ${g} ids)
  if(title STREQUAL "" OR n EQUAL 0)
    message(FATAL_ERROR "${RULES}: group ${g} needs a title and ids")
  endif()
  math(EXPR last "${n} - 1")
  foreach(i RANGE ${last})
    string(JSON id GET "${doc}" groups ${g} ids ${i})
    if("${id}" IN_LIST grouped)
      message(FATAL_ERROR "${RULES}: ${id} is in more than one group")
    endif()
    if(NOT "${id}" IN_LIST listed)
      message(FATAL_ERROR "${RULES}: ${id} of group \"${title}\" is in neither exact nor unverified")
    endif()
    list(APPEND grouped "${id}")
  endforeach()
endforeach()
foreach(id IN LISTS listed)
  if(NOT "${id}" IN_LIST grouped)
    message(FATAL_ERROR "${RULES}: ${id} is in no group")
  endif()
endforeach()

file(WRITE ${OUTPUT} "// Generated from never-linux-apps.json; do not edit.
// The headings of the never list on this computer, in order, each with its app ids.
\"use strict\";
window.velmoraNeverGroups = ${groups};
")
