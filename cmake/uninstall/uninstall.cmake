# Removes an install of the toolkit: every file its listing names, then the
# folders of those files that are left empty. Run on an installed prefix as
#   cmake -P PREFIX/lib/cmake/gpgpu/uninstall.cmake
# (its listing, installed.txt, is beside it), or with -DLISTING=FILE. Of
# the folders, only the toolkit's own below the prefix go (a path below it
# with a folder named gpgpu...), once empty.
if(NOT LISTING)
  get_filename_component(here "${CMAKE_CURRENT_LIST_FILE}" DIRECTORY)
  set(LISTING "${here}/installed.txt")
endif()
if(NOT EXISTS "${LISTING}")
  message(FATAL_ERROR "no listing of installed files at ${LISTING}: nothing was removed")
endif()
file(STRINGS "${LISTING}" files)
# Its first line names the prefix, below which alone folders are removed.
list(POP_FRONT files first)
if(NOT first MATCHES "^# prefix (.+)$")
  message(FATAL_ERROR "${LISTING} is not a listing of an install: nothing was removed")
endif()
set(prefix "${CMAKE_MATCH_1}")
# Then the folders the install made, which were not there before it.
set(made "")
while(files)
  list(GET files 0 line)
  if(NOT line MATCHES "^# made (.+)$")
    break()
  endif()
  list(APPEND made "${CMAKE_MATCH_1}")
  list(POP_FRONT files line)
endwhile()
set(folders "")
foreach(file ${files})
  if(IS_SYMLINK "${file}" OR EXISTS "${file}")
    file(REMOVE "${file}")
    message(STATUS "Removed: ${file}")
  endif()
  get_filename_component(folder "${file}" DIRECTORY)
  list(APPEND folders "${folder}")
endforeach()
# The toolkit's own folders (include/gpgpu, lib/cmake/gpgpu, the Python
# package and its dist-info ...) once emptied, deepest first; the prefix's
# shared folders (bin, lib, share/man ...) stay, as they were there before.
list(REMOVE_DUPLICATES folders)
set(candidates "")
foreach(folder ${folders})
  file(RELATIVE_PATH below "${prefix}" "${folder}")
  while(below MATCHES "(^|/)gpgpu[^/]*(/|$)")
    list(APPEND candidates "${folder}")
    get_filename_component(folder "${folder}" DIRECTORY)
    get_filename_component(below "${below}" DIRECTORY)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES candidates)
list(SORT candidates ORDER DESCENDING)
function(remove_if_empty folder)
  file(GLOB left "${folder}/*")
  if(IS_DIRECTORY "${folder}" AND NOT left)
    file(REMOVE_RECURSE "${folder}")
    message(STATUS "Removed: ${folder}/")
  endif()
endfunction()
foreach(folder ${candidates})
  # What the interpreter compiled of the package's modules goes with them.
  file(REMOVE_RECURSE "${folder}/__pycache__")
  remove_if_empty("${folder}")
endforeach()
# The shared folders the install made, deepest first, once empty: the
# prefix is left as the install found it.
list(SORT made ORDER DESCENDING)
foreach(folder ${made})
  remove_if_empty("${folder}")
endforeach()
