# The layers of src/, one level a line, lowest first. A folder includes only its own headers and those of
# folders on lower levels. Each folder is one static library, ombrel_<folder>, that links the level right
# below its own, so code that calls upward does not link. scripts/check_layers.py reads the quoted lines
# below and refuses an include of a folder that is not on a lower level (CTest runs it as `layers`).
set(OMBREL_LAYER_LEVELS
  "core"
  "records crashlog keychain platform"
  "sidecar config awake tray_icon"
  "portal hold_cache browser"
  "api"
  "worker"
  "lockbox update onboarding"
  "app"
  "panel"
  "startup")

# Makes the library of every folder of src/ (main.cpp aside); `top` receives the name of the highest one.
function(ombrel_layers top)
  file(GLOB folders LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/src/*)
  set(placed "")
  set(below "")
  foreach(level ${OMBREL_LAYER_LEVELS})
    string(REPLACE " " ";" level_folders "${level}")
    set(this_level "")
    foreach(folder ${level_folders})
      file(GLOB_RECURSE sources CONFIGURE_DEPENDS
           ${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp ${CMAKE_SOURCE_DIR}/src/${folder}/*.c)
      add_library(ombrel_${folder} STATIC ${sources})
      target_include_directories(ombrel_${folder} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
      target_link_libraries(ombrel_${folder} PUBLIC ombrel_deps ${below})
      ombrel_warnings(ombrel_${folder})
      if(OMBREL_DEVELOPER_BUILD)
        target_compile_definitions(ombrel_${folder} PUBLIC OMBREL_DEVELOPER_BUILD=1
                                   OMBREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
      endif()
      list(APPEND this_level ombrel_${folder})
      list(APPEND placed ${folder})
    endforeach()
    set(below ${this_level})
  endforeach()
  foreach(folder ${folders})
    if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/src/${folder} AND NOT folder IN_LIST placed)
      message(FATAL_ERROR "src/${folder}/ is on no level of cmake/Layers.cmake")
    endif()
  endforeach()
  set(${top} ${below} PARENT_SCOPE)
endfunction()
