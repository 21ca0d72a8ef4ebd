# The rule that lays out the catalog's bundled packages (the package folders beside a make_bundled.py,
# guest/mods/) in a folder beside the executable. A file of its own so that the layout test builds this
# same rule in a small project of its own, through cmake --build, as the real build runs it.

# vm_bundled_mods(<mods folder> <out folder>): runs <mods folder>/make_bundled.py <out folder> when the
# script or a package's manifest changes, and when a package folder is added or removed. Sets
# VM_BUNDLED_MODS_STAMP in the caller's scope: the script's record of what it laid out (<out>/.laid-out),
# the output, so that a removed out folder is laid out again.
function(vm_bundled_mods mods out)
  file(GLOB manifests CONFIGURE_DEPENDS ${mods}/*/manifest.toml)
  # The manifests' dates alone miss a change to the set of packages: a removed package leaves no newer
  # file behind, and one copied in may carry an older date than the last layout. The glob is checked at
  # every build (CONFIGURE_DEPENDS), which then writes this list anew, dated now.
  set(listing ${CMAKE_CURRENT_BINARY_DIR}/bundled_mods_packages.txt)
  string(REPLACE ";" "\n" text "${manifests}")
  file(WRITE ${listing}.new "${text}\n")
  file(COPY_FILE ${listing}.new ${listing} ONLY_IF_DIFFERENT)
  file(REMOVE ${listing}.new)
  add_custom_command(
    OUTPUT ${out}/.laid-out
    COMMAND ${Python3_EXECUTABLE} ${mods}/make_bundled.py ${out}
    DEPENDS ${mods}/make_bundled.py ${manifests} ${listing}
    COMMENT "The sample's bundled mods beside velmorath"
    VERBATIM)
  set(VM_BUNDLED_MODS_STAMP ${out}/.laid-out PARENT_SCOPE)
endfunction()
