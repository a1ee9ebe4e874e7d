# cmake -DFILE=<ELF file> -DRUNPATH=<value> -P SetRunpath.cmake
# Overwrites FILE's RUNPATH in place (the new value must not be longer).
file(RPATH_SET FILE "${FILE}" NEW_RPATH "${RUNPATH}")
