# Imported targets for the C libraries we use, found through pkg-config.
# Each area adds the modules it needs here, one line per library.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
if(ORRISDUNE_WITH_SHELL)
  pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
endif()
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
