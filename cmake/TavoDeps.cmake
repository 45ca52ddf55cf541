# Dependencies. Debian packages come from the system; SDL3, Dear ImGui and the
# VMA header from the prefix that scripts/setup.sh fills.
file(STRINGS ${CMAKE_SOURCE_DIR}/scripts/setup.sh _stamp REGEX "^DEPS_STAMP=")
string(REGEX REPLACE "^DEPS_STAMP=\"?([^\"]*)\"?$" "\\1" _stamp "${_stamp}")
if(DEFINED ENV{TAVO_DEPS_ROOT})
  set(_root $ENV{TAVO_DEPS_ROOT})
else()
  set(_root /opt/tavo-deps)
endif()
set(TAVO_DEPS_PREFIX "${_root}/${_stamp}" CACHE PATH "Prefix of the dependencies built by scripts/setup.sh")
if(NOT EXISTS ${TAVO_DEPS_PREFIX}/.complete)
  message(FATAL_ERROR "dependencies missing in ${TAVO_DEPS_PREFIX}: run scripts/setup.sh first")
endif()
list(PREPEND CMAKE_PREFIX_PATH ${TAVO_DEPS_PREFIX})

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(SDL3 REQUIRED CONFIG)
find_package(Vulkan REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswscale)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(LIBDW REQUIRED IMPORTED_TARGET libdw)

# shaderc on bookworm: the pkg-config file leaves glslang's symbols undefined.
add_library(tavo_shaderc INTERFACE)
target_link_libraries(tavo_shaderc INTERFACE
  shaderc_combined glslang MachineIndependent OSDependent GenericCodeGen OGLCompiler
  SPIRV SPIRV-Tools-opt SPIRV-Tools glslang-default-resource-limits Threads::Threads)

add_library(tavo_stb INTERFACE)
target_include_directories(tavo_stb SYSTEM INTERFACE /usr/include/stb)

add_library(tavo_vma INTERFACE)
target_include_directories(tavo_vma SYSTEM INTERFACE ${TAVO_DEPS_PREFIX}/include)
target_link_libraries(tavo_vma INTERFACE Vulkan::Vulkan)

set(TAVO_IMGUI_DIR ${TAVO_DEPS_PREFIX}/imgui)
add_library(tavo_imgui STATIC
  ${TAVO_IMGUI_DIR}/imgui.cpp ${TAVO_IMGUI_DIR}/imgui_draw.cpp
  ${TAVO_IMGUI_DIR}/imgui_tables.cpp ${TAVO_IMGUI_DIR}/imgui_widgets.cpp
  ${TAVO_IMGUI_DIR}/imgui_demo.cpp
  ${TAVO_IMGUI_DIR}/backends/imgui_impl_sdl3.cpp
  ${TAVO_IMGUI_DIR}/backends/imgui_impl_sdlrenderer3.cpp
  ${TAVO_IMGUI_DIR}/backends/imgui_impl_vulkan.cpp)
target_include_directories(tavo_imgui SYSTEM PUBLIC ${TAVO_IMGUI_DIR} ${TAVO_IMGUI_DIR}/backends)
target_link_libraries(tavo_imgui PUBLIC SDL3::SDL3 Vulkan::Vulkan)
target_compile_options(tavo_imgui PRIVATE -w)
if(TAVO_BUILD_TESTS)
  # Test builds see every widget's rectangle, label and state through ImGui's
  # item hooks (the options menu's tests click through them).
  target_compile_definitions(tavo_imgui PUBLIC IMGUI_ENABLE_TEST_ENGINE)
  target_sources(tavo_imgui PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/imgui_item_hooks.cpp)
  target_include_directories(tavo_imgui PRIVATE ${CMAKE_SOURCE_DIR})
endif()

set(TAVO_SMAA_DIR ${TAVO_DEPS_PREFIX}/smaa)

if(TAVO_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TAVO_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
