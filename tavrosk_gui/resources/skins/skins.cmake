# The skins' pictures are drawn by kvskingen at build time and compiled into
# tavrosk_gui as the resource "tavrosk_skins" (kvappstatus.cpp names it).
# The font comes from Debian's fonts-noto-cjk (scripts/install-deps.sh).
find_file(KV_SKIN_FONT_REGULAR NotoSansCJK-Regular.ttc PATHS /usr/share/fonts/opentype/noto NO_DEFAULT_PATH)
find_file(KV_SKIN_FONT_BOLD NotoSansCJK-Bold.ttc PATHS /usr/share/fonts/opentype/noto NO_DEFAULT_PATH)
if(NOT KV_SKIN_FONT_REGULAR OR NOT KV_SKIN_FONT_BOLD)
  message(FATAL_ERROR "The skins need the Noto Sans CJK fonts: run scripts/install-deps.sh (fonts-noto-cjk)")
endif()

add_executable(kvskingen ${CMAKE_CURRENT_LIST_DIR}/kvskingen.cpp)
target_link_libraries(kvskingen PRIVATE Qt5::Gui)
set_target_properties(kvskingen PROPERTIES AUTOMOC OFF AUTORCC OFF)

set(KV_SKIN_DIR ${CMAKE_CURRENT_BINARY_DIR}/skins)
set(KV_SKIN_RESOURCES ${CMAKE_CURRENT_SOURCE_DIR}/resources)
file(GLOB KV_SKIN_TITLES CONFIGURE_DEPENDS ${KV_SKIN_RESOURCES}/images/*/skin*/title.txt)

# One step draws every picture and writes their resource list; rcc then
# compiles them.
add_custom_command(
  OUTPUT ${KV_SKIN_DIR}/tavrosk_skins.qrc
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${KV_SKIN_DIR}/images
  COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0
          $<TARGET_FILE:kvskingen> ${KV_SKIN_DIR} ${KV_SKIN_RESOURCES} ${KV_SKIN_FONT_REGULAR} ${KV_SKIN_FONT_BOLD}
  DEPENDS kvskingen ${KV_SKIN_TITLES}
  COMMENT "Drawing the skins' pictures"
  VERBATIM)
add_custom_command(
  OUTPUT ${KV_SKIN_DIR}/qrc_tavrosk_skins.cpp
  COMMAND Qt5::rcc --name tavrosk_skins -o ${KV_SKIN_DIR}/qrc_tavrosk_skins.cpp ${KV_SKIN_DIR}/tavrosk_skins.qrc
  DEPENDS ${KV_SKIN_DIR}/tavrosk_skins.qrc
  COMMENT "Compiling the skins' pictures"
  VERBATIM)
set_source_files_properties(${KV_SKIN_DIR}/qrc_tavrosk_skins.cpp PROPERTIES SKIP_AUTOGEN ON)
target_sources(tavrosk_gui PRIVATE ${KV_SKIN_DIR}/qrc_tavrosk_skins.cpp)
