# cmake -DFILE=<shared object> -P SetOriginRunpath.cmake
# Sets the RUNPATH of FILE to exactly "$ORIGIN", as installation does.
file(RPATH_SET FILE ${FILE} NEW_RPATH "$ORIGIN")
