# Imported targets for the C libraries we use, found through pkg-config.
# One block per area; add a line per library.

# --- foundation ---
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)


# --- image pipeline ---
pkg_check_modules(JPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(SPNG REQUIRED IMPORTED_TARGET spng)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp)
pkg_check_modules(TIFF REQUIRED IMPORTED_TARGET libtiff-4)
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
pkg_check_modules(OPENEXR REQUIRED IMPORTED_TARGET OpenEXR)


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

