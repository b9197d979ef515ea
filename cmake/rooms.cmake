# Each room's target sees its own headers and those of what it links, no others: its include
# root holds only its own folder, as a link to the source folder
# (${PROJECT_BINARY_DIR}/include/<target>/<folder>), and includes keep their project-relative
# spelling ("launcher/support/text.hpp"). A header of a room the target does not link is then not
# found. On a host that cannot make the link the root is the source tree, and only
# scripts/check-arrows.sh keeps the arrows.
function(skyloom_room_includes target folder)
  get_target_property(type ${target} TYPE)
  set(scope PUBLIC)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  endif()
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  set(link ${root}/${folder})
  if(NOT IS_SYMLINK ${link})
    get_filename_component(parent ${link} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${link} RESULT failed SYMBOLIC)
    if(failed)
      message(STATUS "${target}: no link for its include folder (${failed}); it sees the whole tree")
      set(root ${PROJECT_SOURCE_DIR})
    endif()
  endif()
  target_include_directories(${target} ${scope} ${root})
endfunction()
