# Building resource modules from resource scripts (tools/wqrc/compiler.h
# describes the script form). Include this file where a module is built.
include_guard(GLOBAL)

# wq_resource_sources(<variable> SCRIPT file.rc [NAME stem] [FILES generated...] [INCLUDE_DIRS dirs...])
# Compiles the script into a C++ source that defines WQ_resource_table and
# sets <variable> to it, for adding to any module. FILES are files the script
# reads that are made during the build (their folders are searched too).
function(wq_resource_sources variable)
  cmake_parse_arguments(A "" "SCRIPT;NAME" "FILES;INCLUDE_DIRS" ${ARGN})
  if(NOT A_SCRIPT)
    message(FATAL_ERROR "wq_resource_sources: SCRIPT is required")
  endif()
  get_filename_component(script ${A_SCRIPT} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT A_NAME)
    get_filename_component(A_NAME ${script} NAME_WE)
  endif()
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}_resources.cpp)
  set(includes)
  foreach(file ${A_FILES})
    get_filename_component(folder ${file} DIRECTORY)
    list(APPEND includes -I ${folder})
  endforeach()
  foreach(folder ${A_INCLUDE_DIRS})
    list(APPEND includes -I ${folder})
  endforeach()
  add_custom_command(
    OUTPUT ${output}
    COMMAND wqrc ${includes} -d ${output}.d -o ${output} ${script}
    DEPENDS wqrc ${script} ${A_FILES}
    DEPFILE ${output}.d
    COMMENT "Compiling resource script ${A_SCRIPT}"
    VERBATIM)
  set(${variable} ${output} PARENT_SCOPE)
endfunction()

# wq_resource_module(<target> SCRIPT file.rc [OUTPUT_NAME name] [OUTPUT_DIRECTORY dir]
#                    [FILES generated...] [INCLUDE_DIRS dirs...])
# A resource module: <OUTPUT_NAME or target>.so holding only the script's
# resources, exporting WQ_resource_table and nothing else.
function(wq_resource_module target)
  cmake_parse_arguments(A "" "SCRIPT;OUTPUT_NAME;OUTPUT_DIRECTORY" "FILES;INCLUDE_DIRS" ${ARGN})
  wq_resource_sources(source SCRIPT ${A_SCRIPT} NAME ${target} FILES ${A_FILES} INCLUDE_DIRS ${A_INCLUDE_DIRS})
  add_library(${target} MODULE ${source})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".so"
                        CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(A_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
  if(A_OUTPUT_DIRECTORY)
    set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${A_OUTPUT_DIRECTORY})
  endif()
  target_link_options(${target} PRIVATE ${WQ_MODULE_LINK_CHECK})
  wq_warnings(${target})
endfunction()

# wq_resource_image(<output> logo|icon): draws one of wqrc-image's pictures
# into <output> (relative to the current binary folder).
function(wq_resource_image output kind)
  get_filename_component(path ${output} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_BINARY_DIR})
  add_custom_command(
    OUTPUT ${path}
    COMMAND wqrc-image ${kind} ${path}
    DEPENDS wqrc-image
    COMMENT "Drawing ${output}"
    VERBATIM)
endfunction()
