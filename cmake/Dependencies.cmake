# Imported targets for the C libraries we use, found through pkg-config.
# One block per area; add a line per library.

# --- foundation ---
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)


# --- image pipeline ---
pkg_check_modules(JPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(SPNG REQUIRED IMPORTED_TARGET spng)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp)
pkg_check_modules(WEBPDEMUX REQUIRED IMPORTED_TARGET libwebpdemux)
pkg_check_modules(TIFF REQUIRED IMPORTED_TARGET libtiff-4)
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
pkg_check_modules(OPENEXR REQUIRED IMPORTED_TARGET OpenEXR)
# libsquish's pkg-config file names an include folder that does not exist.
find_path(SQUISH_INCLUDE_DIR squish.h REQUIRED)
find_library(SQUISH_LIBRARY squish REQUIRED)
add_library(Squish::squish UNKNOWN IMPORTED)
set_target_properties(Squish::squish PROPERTIES
  IMPORTED_LOCATION "${SQUISH_LIBRARY}" INTERFACE_INCLUDE_DIRECTORIES "${SQUISH_INCLUDE_DIR}")
pkg_check_modules(LCMS2 REQUIRED IMPORTED_TARGET lcms2)


# --- gallery-service client ---
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)


# --- shell ---
if(ORRISDUNE_WITH_SHELL)
  pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  pkg_check_modules(SHELL_GLIB REQUIRED IMPORTED_TARGET glib-2.0 gio-2.0)
  pkg_check_modules(EMBED_BROTLI_ENC REQUIRED IMPORTED_TARGET libbrotlienc)
  pkg_check_modules(EMBED_BROTLI_DEC REQUIRED IMPORTED_TARGET libbrotlidec)
  pkg_check_modules(ICON_SPNG REQUIRED IMPORTED_TARGET spng)
endif()


# --- gallery service ---

