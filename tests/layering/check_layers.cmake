# Fails when a file includes a project header of a layer above its own. From the bottom:
#   base     the diagnostic log and UTF-8 coding: the standard library only
#   models   the model and device-type tables
#   api      the device API client: base and models (its log lines go to base's log, not
#            to anything of the client layer)
#   client   the rest below the window: api, base, models
#   media    RTP reception and meters, beside client: api, base, models
#   app/tk   the thin layer over Tcl/Tk: base only (its UTF-8 coding too, not api's value text)
# And the windows beyond the main one, each a folder of its own:
#   network, monitor, announced   none includes a header of another window folder, nor of
#            the main window: of src/app only what WindowHost offers them (window_host.h,
#            waits.h, background_runner.h, theme.h) and app/tk; below that api, client,
#            media, base, models
#   app      no file includes a window folder's header except app/windows.cpp, which makes
#            the windows
#   cmake -DSOURCE_DIR=<repo> -P check_layers.cmake
set(layers base models api client media app/tk)
set(allowed_base base)
set(allowed_models models)
set(allowed_api api base models)
set(allowed_client client api base models)
set(allowed_media media api base models)
set(allowed_app/tk app/tk base)
set(problems "")
set(checked 0)

# Checks the project includes of every file of the list named FILES_VAR: each header must
# start with one of the prefixes of the list named PREFIXES_VAR ("base/", "app/theme.h");
# a header without its folder is always a problem. WHY is said with each problem.
function(check_includes files_var prefixes_var why)
  set(found ${problems})
  set(count ${checked})
  foreach(file ${${files_var}})
    math(EXPR count "${count} + 1")
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${includes})
      string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" header "${line}")
      if(NOT header MATCHES "/")
        list(APPEND found "${file}: ${line} (a project header without its folder)")
        continue()
      endif()
      set(ok FALSE)
      foreach(allowed ${${prefixes_var}})
        string(LENGTH "${allowed}" length)
        string(SUBSTRING "${header}" 0 ${length} prefix)
        if(prefix STREQUAL "${allowed}")
          set(ok TRUE)
        endif()
      endforeach()
      if(NOT ok)
        list(APPEND found "${file}: ${line}${why}")
      endif()
    endforeach()
  endforeach()
  set(problems ${found} PARENT_SCOPE)
  set(checked ${count} PARENT_SCOPE)
endfunction()

foreach(layer ${layers})
  file(GLOB files ${SOURCE_DIR}/src/${layer}/*.h ${SOURCE_DIR}/src/${layer}/*.cpp)
  if(NOT files)
    list(APPEND problems "no files in src/${layer}")
  endif()
  set(prefixes "")
  foreach(below ${allowed_${layer}})
    list(APPEND prefixes "${below}/")
  endforeach()
  check_includes(files prefixes "")
endforeach()

set(window_folders network monitor announced)
set(window_may_include api/ client/ media/ base/ models/ app/tk/ app/window_host.h app/waits.h
  app/background_runner.h app/theme.h)
foreach(folder ${window_folders})
  file(GLOB_RECURSE files ${SOURCE_DIR}/src/${folder}/*.h ${SOURCE_DIR}/src/${folder}/*.cpp)
  if(NOT files)
    list(APPEND problems "no files in src/${folder}")
  endif()
  set(prefixes ${folder}/ ${window_may_include})
  check_includes(files prefixes " (a window reaches the main window only through WindowHost)")
endforeach()
file(GLOB_RECURSE app_files ${SOURCE_DIR}/src/app/*.h ${SOURCE_DIR}/src/app/*.cpp)
foreach(file ${app_files})
  math(EXPR checked "${checked} + 1")
  if(file STREQUAL "${SOURCE_DIR}/src/app/windows.cpp")
    continue()
  endif()
  file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${includes})
    foreach(folder ${window_folders})
      if(line MATCHES "\"${folder}/")
        list(APPEND problems "${file}: ${line} (only app/windows.cpp knows the windows)")
      endif()
    endforeach()
  endforeach()
endforeach()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "a layer includes a header of a layer above it:\n  ${text}")
endif()
message(STATUS "${checked} files include only their own layer and those below it")
