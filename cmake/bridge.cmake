# The bridge's names (web/src/shared/bridge.json) as a C++ header: the
# dispatcher's table and the native events are checked against them when the
# client is built, the settings take the pages' processing styles, and the
# native tests know the refusal marks the pages read. Written at configure
# time; an edit of the list configures again.
set(_bridge_json ${CMAKE_SOURCE_DIR}/web/src/shared/bridge.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_bridge_json})
file(READ ${_bridge_json} _bridge)

function(_bridge_names member out_list out_count)
  string(JSON _kind TYPE "${_bridge}" ${member})
  string(JSON _n LENGTH "${_bridge}" ${member})
  set(_names "")
  if(_n GREATER 0)
    math(EXPR _last "${_n} - 1")
    foreach(_i RANGE ${_last})
      if(_kind STREQUAL "OBJECT")
        string(JSON _name MEMBER "${_bridge}" ${member} ${_i})
      else()
        string(JSON _name GET "${_bridge}" ${member} ${_i})
      endif()
      string(APPEND _names "    \"${_name}\",\n")
    endforeach()
  endif()
  set(${out_list} "${_names}" PARENT_SCOPE)
  set(${out_count} ${_n} PARENT_SCOPE)
endfunction()

_bridge_names(commands _commands _command_count)
_bridge_names(events _events _event_count)
_bridge_names(styles _styles _style_count)

# Every command's arguments, as {command, key} pairs in the list's order.
set(_arguments "")
set(_argument_count 0)
math(EXPR _last_command "${_command_count} - 1")
foreach(_i RANGE ${_last_command})
  string(JSON _command MEMBER "${_bridge}" commands ${_i})
  string(JSON _n LENGTH "${_bridge}" commands ${_command} args)
  if(_n GREATER 0)
    math(EXPR _last "${_n} - 1")
    foreach(_j RANGE ${_last})
      string(JSON _key MEMBER "${_bridge}" commands ${_command} args ${_j})
      string(APPEND _arguments "    Argument{\"${_command}\", \"${_key}\"},\n")
      math(EXPR _argument_count "${_argument_count} + 1")
    endforeach()
  endif()
endforeach()
# Every kind of refusal with its mark, as {kind, mark} pairs.
set(_refusals "")
string(JSON _refusal_count LENGTH "${_bridge}" refusals kinds)
math(EXPR _last_refusal "${_refusal_count} - 1")
foreach(_i RANGE ${_last_refusal})
  string(JSON _kind MEMBER "${_bridge}" refusals kinds ${_i})
  string(JSON _mark GET "${_bridge}" refusals kinds ${_kind} mark)
  string(APPEND _refusals "    Refusal{\"${_kind}\", \"${_mark}\"},\n")
endforeach()
set(_header "// Generated from web/src/shared/bridge.json by cmake/bridge.cmake.
#pragma once

#include <array>
#include <string_view>

namespace tavrin::bridge {

inline constexpr std::array<std::string_view, ${_command_count}> kCommandNames{
${_commands}};

inline constexpr std::array<std::string_view, ${_event_count}> kEventNames{
${_events}};

inline constexpr std::array<std::string_view, ${_style_count}> kStyleNames{
${_styles}};

struct Argument {
  std::string_view command;
  std::string_view key;
};

inline constexpr std::array<Argument, ${_argument_count}> kArguments{{
${_arguments}}};

struct Refusal {
  std::string_view kind;
  std::string_view mark;
};

inline constexpr std::array<Refusal, ${_refusal_count}> kRefusals{{
${_refusals}}};

}  // namespace tavrin::bridge
")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/bridge_names.h CONTENT "${_header}")
