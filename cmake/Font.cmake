# The watermark font is built into the program. Only the exact file the layout was
# designed against is accepted: a different build of the font would move every glyph.
set(ORRISDUNE_FONT_FILE "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
    CACHE FILEPATH "DejaVu Sans Bold 2.37 (Debian package fonts-dejavu-core)")
set(_font_size 708920)
set(_font_sha256 0d977336a6d5fba34eab8e3199eb218327161b5143749f802982c2bc34df0c96)

if(NOT EXISTS "${ORRISDUNE_FONT_FILE}")
  message(FATAL_ERROR "Watermark font not found at ${ORRISDUNE_FONT_FILE}: install fonts-dejavu-core")
endif()
file(SIZE "${ORRISDUNE_FONT_FILE}" _size)
file(SHA256 "${ORRISDUNE_FONT_FILE}" _sha256)
if(NOT _size EQUAL _font_size OR NOT _sha256 STREQUAL _font_sha256)
  message(FATAL_ERROR "${ORRISDUNE_FONT_FILE} is not DejaVu Sans Bold 2.37 "
                      "(${_size} bytes, SHA-256 ${_sha256}; expected ${_font_size} bytes, ${_font_sha256})")
endif()

set(ORRISDUNE_FONT_SOURCE "${CMAKE_CURRENT_BINARY_DIR}/font_data.cpp")
configure_file("${CMAKE_CURRENT_LIST_DIR}/font_data.cpp.in" "${ORRISDUNE_FONT_SOURCE}" @ONLY)
set_source_files_properties("${ORRISDUNE_FONT_SOURCE}" TARGET_DIRECTORY orrisdune_lib PROPERTIES OBJECT_DEPENDS "${ORRISDUNE_FONT_FILE}")
